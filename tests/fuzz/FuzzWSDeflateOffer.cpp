// permessage-deflate offers as a server reads them, from an arbitrary Sec-WebSocket-Extensions text. The
// read never raises; and an answer is given only for an offer that a reading of RFC 7692 written here,
// apart from the library's parser, calls acceptable: the name whole, each parameter known and given once,
// window sizes a number from 8 to 15 without a leading zero (server_max_window_bits with one), no value on
// a no-context-takeover parameter. The answer names only what that offer allowed: client_max_window_bits
// only when offered, no window above the one offered.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "StringList.h"
#include "jovWebSocket_Extensions.h"

using namespace jov;

namespace {

std::string Lower(std::string A) {
    for (char& c : A)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return A;
}

std::string Trimmed(const std::string& A) {
    size_t b = 0, e = A.size();
    while (b < e && static_cast<unsigned char>(A[b]) <= ' ')
        ++b;
    while (e > b && static_cast<unsigned char>(A[e - 1]) <= ' ')
        --e;
    return A.substr(b, e - b);
}

std::vector<std::string> Split(const std::string& A, char ADelimiter) {
    std::vector<std::string> parts;
    size_t at = 0;
    for (;;) {
        const size_t p = A.find(ADelimiter, at);
        parts.push_back(A.substr(at, p == std::string::npos ? p : p - at));
        if (p == std::string::npos) return parts;
        at = p + 1;
    }
}

// -1: not a window size; a quoted value is read as its contents.
int Bits(std::string A) {
    A = Trimmed(A);
    if (A.size() >= 2 && A.front() == '"' && A.back() == '"') A = A.substr(1, A.size() - 2);
    if (A.size() == 1 && A[0] >= '8' && A[0] <= '9') return A[0] - '0';
    if (A.size() == 2 && A[0] == '1' && A[1] >= '0' && A[1] <= '5') return 10 + A[1] - '0';
    return -1;
}

// The parameters of an acceptable offer (name -> window size, or 0 without one); false when declined.
bool Acceptable(const std::string& AItem, std::map<std::string, int>& VParams) {
    const std::vector<std::string> parts = Split(AItem, ';');
    if (Lower(Trimmed(parts[0])) != "permessage-deflate") return false;
    for (size_t i = 1; i < parts.size(); ++i) {
        const std::string part = Trimmed(parts[i]);
        const size_t eq = part.find('=');
        const std::string name = Lower(Trimmed(part.substr(0, eq)));
        const bool window = name == "client_max_window_bits" || name == "server_max_window_bits";
        const bool takeover = name == "client_no_context_takeover" || name == "server_no_context_takeover";
        if ((!window && !takeover) || VParams.count(name)) return false;
        int value = 0;
        if (eq != std::string::npos) {
            if (takeover) return false;
            value = Bits(part.substr(eq + 1));
            if (value < 0) return false;
        } else if (name == "server_max_window_bits") {
            return false;
        }
        VParams[name] = value;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzStartUp();
    const std::string offer(reinterpret_cast<const char*>(data), size);
    auto server = MakeOwned<TjovWSExtensions>();
    server->SetMode(appServer);
    server->PerMessage_Deflate()->Enabled = true;
    // Reading an offer never raises: a bad one is declined.
    server->DecodeExtensions(offer);

    std::vector<std::map<std::string, int>> acceptable;
    for (const std::string& item : Split(offer, ',')) {
        std::map<std::string, int> params;
        if (Acceptable(item, params)) acceptable.push_back(params);
    }
    if (!server->ExtensionNegotiated()) {
        // Declined only when no offer could be followed: an 8-bit window is one this side cannot use.
        for (const auto& params : acceptable) {
            const bool eight =
                (params.count("server_max_window_bits") && params.at("server_max_window_bits") == 8) ||
                (params.count("client_max_window_bits") && params.at("client_max_window_bits") == 8);
            FUZZ_CHECK(eight);
        }
        return 0;
    }
    FUZZ_CHECK(!acceptable.empty());
    TStringList lines;
    server->WriteHeader(lines);
    FUZZ_CHECK(lines.Count() == 1);
    const std::string prefix = "Sec-WebSocket-Extensions: ";
    FUZZ_CHECK(lines.Strings(0).rfind(prefix, 0) == 0);
    std::map<std::string, int> answer;
    FUZZ_CHECK(Acceptable(lines.Strings(0).substr(prefix.size()), answer));
    // The first acceptable offer this side can follow is the one answered.
    bool allowed = false;
    for (const auto& params : acceptable) {
        bool fits = true;
        for (const auto& [name, value] : answer) {
            if (name == "client_max_window_bits") {
                fits &= params.count(name) && (params.at(name) == 0 || value <= params.at(name));
            } else if (name == "server_max_window_bits") {
                fits &= !params.count(name) || value <= params.at(name);
            }
        }
        // What the offer asked of the server is in the answer.
        if (params.count("server_no_context_takeover"))
            fits &= answer.count("server_no_context_takeover") > 0;
        if (params.count("server_max_window_bits")) fits &= answer.count("server_max_window_bits") > 0;
        if (fits) {
            allowed = true;
            break;
        }
    }
    FUZZ_CHECK(allowed);
    return 0;
}
