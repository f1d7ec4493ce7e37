// IPv4 and IPv6 address texts on arbitrary input. Beyond not crashing: an accepted IPv4 text has the
// value inet_aton(3) gives it; an accepted IPv6 text expands to eight hex groups that parse to the same
// words, its words survive IPv6WordsToText and a second parse, and agree with inet_pton(3) when that accepts it too.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "jovNetGlobal.h"

using namespace jov;

namespace {

void CheckIPv4(std::string_view text, const std::string& cText, bool hasNul) {
    bool error = false;
    const uint32_t value = IPv4TextToUInt32(text, error);
    if (error) {
        FUZZ_CHECK(value == 0);
        return;
    }
    // A NUL is no digit: accepting one would mean a parser that stops early.
    FUZZ_CHECK(!hasNul);
    in_addr addr{};
    FUZZ_CHECK(inet_aton(cText.c_str(), &addr) == 1);
    FUZZ_CHECK(ntohl(addr.s_addr) == value);

    bool again = true;
    FUZZ_CHECK(IPv4TextToUInt32(UInt32ToIPv4Text(value), again) == value);
    FUZZ_CHECK(!again);
}

// Eight groups of one to four upper-case hex digits; leading zeros only in the two groups a dotted IPv4
// tail becomes (each written as two 2-digit bytes).
bool IsExpandedForm(std::string_view t, bool dottedTail) {
    int groups = 0;
    size_t i = 0;
    for (;;) {
        const size_t start = i;
        while (i < t.size() && ((t[i] >= '0' && t[i] <= '9') || (t[i] >= 'A' && t[i] <= 'F')))
            ++i;
        const size_t len = i - start;
        if (len == 0 || len > 4) return false;
        if (len > 1 && t[start] == '0' && !(dottedTail && groups >= 6)) return false;
        ++groups;
        if (i == t.size()) break;
        if (t[i] != ':') return false;
        ++i;
    }
    return groups == 8;
}

void CheckIPv6(std::string_view text, const std::string& cText, bool hasNul) {
    const std::string expanded = ExpandIPv6Text(text);
    TIPv6Address words{};
    words.fill(0xA5A5);
    bool error = false;
    TryParseIPv6Text(text, words, error);
    FUZZ_CHECK(error == expanded.empty());

    bool raised = false;
    try {
        TIPv6Address thrown{};
        ParseIPv6Text(text, thrown);
        if (!error) FUZZ_CHECK(thrown == words);
    } catch (const ENetInvalidIPv6Address&) {
        raised = true;
    }
    FUZZ_CHECK(raised == error);

    if (error) {
        // Words are left as they were.
        for (uint16_t w : words)
            FUZZ_CHECK(w == 0xA5A5);
        return;
    }
    FUZZ_CHECK(!hasNul);
    const bool dottedTail = text.find('.') != std::string_view::npos;
    FUZZ_CHECK(IsExpandedForm(expanded, dottedTail));
    TIPv6Address fromExpanded{};
    bool expandedError = true;
    TryParseIPv6Text(expanded, fromExpanded, expandedError);
    FUZZ_CHECK(!expandedError);
    FUZZ_CHECK(fromExpanded == words);

    const std::string formatted = IPv6WordsToText(words);
    if (!dottedTail) FUZZ_CHECK(ExpandIPv6Text(formatted) == expanded);
    TIPv6Address again{};
    bool againError = true;
    TryParseIPv6Text(formatted, again, againError);
    FUZZ_CHECK(!againError);
    FUZZ_CHECK(again == words);

    // Where the C library reads the text as well, it must read the same address.
    in6_addr addr{};
    if (inet_pton(AF_INET6, cText.c_str(), &addr) == 1) {
        for (int i = 0; i < 8; ++i)
            FUZZ_CHECK(words[i] == ((addr.s6_addr[2 * i] << 8) | addr.s6_addr[2 * i + 1]));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string cText(text);
    const bool hasNul = std::memchr(data, 0, size) != nullptr;
    CheckIPv4(text, cText, hasNul);
    CheckIPv6(text, cText, hasNul);
    return 0;
}
