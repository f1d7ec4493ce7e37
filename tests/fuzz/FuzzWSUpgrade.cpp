// A WebSocket upgrade request as the server parses it, from arbitrary head text. The parse raises nothing
// but a refusal with an HTTP status (400, 426, 505); and it admits exactly the requests that a reading of
// RFC 6455 written here, apart from the library's own parser, calls valid: GET over HTTP/1.1, fields that
// are a token and a colon with no stray CR, LF or NUL, one Host, an Upgrade list naming websocket, a
// Connection list naming Upgrade, one Sec-WebSocket-Key of 16 octets in base64 and version 13. (Without
// a connection the draft-76 key that follows a head never comes, so no draft-76 request is admitted.)
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "jovNetHeaderList.h"
#include "jovWebSocket_Server_Base.h"

using namespace jov;

namespace {

bool NoCaseEquals(const std::string& A, const std::string& B) {
    if (A.size() != B.size()) return false;
    for (size_t i = 0; i < A.size(); ++i) {
        char a = A[i], b = B[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

bool Token(const std::string& A) {
    static const std::string extra = "!#$%&'*+-.^_`|~";
    if (A.empty()) return false;
    for (char c : A)
        if (!std::isalnum(static_cast<unsigned char>(c)) && extra.find(c) == std::string::npos) return false;
    return true;
}

std::string Trimmed(const std::string& A) {
    size_t b = 0, e = A.size();
    while (b < e && (A[b] == ' ' || A[b] == '\t'))
        ++b;
    while (e > b && (A[e - 1] == ' ' || A[e - 1] == '\t'))
        --e;
    return A.substr(b, e - b);
}

bool ListHas(const std::vector<std::string>& AValues, const std::string& AToken) {
    for (const std::string& v : AValues) {
        size_t at = 0;
        for (;;) {
            const size_t comma = v.find(',', at);
            if (NoCaseEquals(Trimmed(v.substr(at, comma == std::string::npos ? comma : comma - at)), AToken))
                return true;
            if (comma == std::string::npos) break;
            at = comma + 1;
        }
    }
    return false;
}

// The lines as the server's intake hands them over: empty lines before the request line dropped, and
// the head ending at its first empty line.
bool Valid(const std::vector<std::string>& ALines) {
    size_t i = 0;
    while (i < ALines.size() && ALines[i].empty())
        ++i;
    if (i == ALines.size()) return false;
    const std::string& rl = ALines[i];
    const size_t s1 = rl.find(' '), s2 = s1 == std::string::npos ? s1 : rl.find(' ', s1 + 1);
    if (s2 == std::string::npos || rl.substr(0, s1) != "GET") return false;
    const std::string target = rl.substr(s1 + 1, s2 - s1 - 1), version = rl.substr(s2 + 1);
    if (target.empty()) return false;
    for (char c : target)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
    if (version.size() != 8 || version.compare(0, 5, "HTTP/") != 0 || version[5] != '1' ||
        version[6] != '.' || version[7] < '1' || version[7] > '9')
        return false;
    std::vector<std::string> host, upgrade, connection, key, wsversion;
    for (++i; i < ALines.size() && !ALines[i].empty(); ++i) {
        const std::string& l = ALines[i];
        if (l.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) return false;
        const size_t colon = l.find(':');
        if (colon == std::string::npos || !Token(l.substr(0, colon))) return false;
        const std::string name = l.substr(0, colon), value = Trimmed(l.substr(colon + 1));
        if (NoCaseEquals(name, "Host")) host.push_back(value);
        if (NoCaseEquals(name, "Upgrade")) upgrade.push_back(value);
        if (NoCaseEquals(name, "Connection")) connection.push_back(value);
        if (NoCaseEquals(name, "Sec-WebSocket-Key")) key.push_back(value);
        if (NoCaseEquals(name, "Sec-WebSocket-Version")) wsversion.push_back(value);
    }
    if (host.size() != 1 || host[0].empty()) return false;
    if (!ListHas(upgrade, "websocket") || !ListHas(connection, "Upgrade")) return false;
    if (key.size() != 1 || key[0].size() != 24 || key[0].compare(22, 2, "==") != 0) return false;
    for (size_t k = 0; k < 22; ++k)
        if (!std::isalnum(static_cast<unsigned char>(key[0][k])) && key[0][k] != '+' && key[0][k] != '/')
            return false;
    std::string joined;
    for (size_t k = 0; k < wsversion.size(); ++k)
        joined += (k ? ", " : "") + wsversion[k];
    return joined == "13";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzStartUp();
    const std::string text(reinterpret_cast<const char*>(data), size);
    // Lines as the intake splits them: at CR LF; a request whose lines end otherwise is refused before.
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find("\r\n", at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    TNetHeaderList headers(QuoteHTTP);
    for (const std::string& l : lines)
        headers.Add(l);
    bool admitted = false;
    try {
        TjovWSHandShakeServer handshake(nullptr, headers, 0);
        admitted = true;
        FUZZ_CHECK(handshake.Specification() == spRFC6455);
        FUZZ_CHECK(handshake.Version == "13");
    } catch (const TjovWSRequestRefused& e) {
        FUZZ_CHECK(e.Status == 400 || e.Status == 426 || e.Status == 505);
        FUZZ_CHECK(e.Status != 426 || e.ExtraLine == "Sec-WebSocket-Version: 13");
    }
    // Content-Length or Transfer-Encoding on an upgrade are left to the parser's framing rules: the
    // reading here admits none, so only an admission without them is compared.
    bool framing = false;
    for (const std::string& l : lines) {
        const size_t colon = l.find(':');
        if (colon == std::string::npos) continue;
        const std::string name = l.substr(0, colon);
        framing |= NoCaseEquals(name, "Content-Length") || NoCaseEquals(name, "Transfer-Encoding");
    }
    // Lines after the first empty one are no part of the head, and the parser ignores them too.
    if (!framing) FUZZ_CHECK(admitted == Valid(lines));
    return 0;
}
