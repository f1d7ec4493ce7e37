// IPv4 and IPv6 address texts.
#include <vector>

#include "jovNetGlobal.h"

namespace jov {

namespace {

const char kHexUpper[] = "0123456789ABCDEF";

// Gives -1 for a character that is no hex digit. Callers with a smaller base must also check the
// result against that base, as ReadNumber does.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Reads digits of the given base; false for an empty text, a foreign character or a value above limit.
bool ReadNumber(std::string_view digits, unsigned base, uint64_t limit, uint64_t& value) {
    if (digits.empty()) return false;
    value = 0;
    for (char c : digits) {
        const int d = HexValue(c);
        if (d < 0 || static_cast<unsigned>(d) >= base) return false;
        value = value * base + static_cast<unsigned>(d);
        // Checking after each digit, not once at the end, keeps value from wrapping however long
        // the text is: with limits up to 0xFFFFFFFF, value * base + d always fits in 64 bits.
        if (value > limit) return false;
    }
    return true;
}

// One part of an IPv4 text, read as C reads integer literals: "0x" hexadecimal, a leading "0" octal,
// otherwise decimal.
bool ReadIPv4Part(std::string_view part, uint64_t& value) {
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X'))
        return ReadNumber(part.substr(2), 16, 0xFFFFFFFFu, value);
    // A lone "0" is too short for this branch and is read as decimal. "010" gives 8, while "08"
    // fails because 8 is no octal digit.
    if (part.size() >= 2 && part[0] == '0') return ReadNumber(part.substr(1), 8, 0xFFFFFFFFu, value);
    return ReadNumber(part, 10, 0xFFFFFFFFu, value);
}

// Returns at least one part and keeps empty ones, so "1..2" gives "1", "", "2". The parts are
// views into text, which must outlive them.
std::vector<std::string_view> SplitAt(std::string_view text, char delimiter) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(delimiter, start);
        if (end == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

// Digits come out lowest first, so they are collected in buf and appended in reverse. The do loop
// makes 0 yield one digit. minDigits must not exceed the 8 places of buf.
void AppendHex(std::string& out, unsigned value, int minDigits) {
    char buf[8];
    int n = 0;
    do {
        buf[n++] = kHexUpper[value & 0x0F];
        value >>= 4;
    } while (value != 0 || n < minDigits);
    while (n > 0)
        out += buf[--n];
}

} // namespace

uint32_t IPv4TextToUInt32(std::string_view text, bool& error) {
    error = true;
    if (text.empty()) return 0;
    const auto parts = SplitAt(text, '.');
    if (parts.size() > 4) return 0;
    // The last part fills every byte the earlier parts left: 4, 3, 2 or 1 of them.
    static const uint64_t kLastLimit[4] = {0xFFFFFFFFu, 0xFFFFFFu, 0xFFFFu, 0xFFu};
    uint32_t value = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        uint64_t part = 0;
        if (!ReadIPv4Part(parts[i], part)) return 0;
        if (part > (last ? kLastLimit[i] : 0xFFu)) return 0;
        if (last)
            value |= static_cast<uint32_t>(part);
        else
            value |= static_cast<uint32_t>(part) << (24 - 8 * i);
    }
    error = false;
    return value;
}

std::string UInt32ToIPv4Text(uint32_t value) {
    return std::to_string(value >> 24) + '.' + std::to_string((value >> 16) & 0xFF) + '.' +
           std::to_string((value >> 8) & 0xFF) + '.' + std::to_string(value & 0xFF);
}

// Returns eight upper-case hex groups joined by ':', or an empty string if the text is rejected.
// "::1" becomes "0:0:0:0:0:0:0:1".
std::string ExpandIPv6Text(std::string_view text) {
    if (text.empty()) return {};
    std::string addr(text);
    // Padding the ends leaves "::" as a single empty group wherever it stands. Without it "::1"
    // would split into two empty groups and be refused as a second "::".
    if (addr.front() == ':') addr.insert(addr.begin(), '0');
    if (addr.back() == ':') addr += '0';

    int dots = 0, colons = 0;
    size_t firstDot = std::string::npos, lastColon = std::string::npos;
    for (size_t i = 0; i < addr.size(); ++i) {
        const char c = addr[i];
        if (c >= '0' && c <= '9') continue;
        if (c == ':') {
            if (++colons > 7) return {};
            lastColon = i;
        } else if (c == '.') {
            if (++dots > 3) return {};
            if (firstDot == std::string::npos) firstDot = i;
        } else if (HexValue(c) < 0 || dots > 0) {
            return {};
        }
    }
    if (dots == 0) {
        // The shortest form, "::", already has two colons. A dotted tail replaces two groups, so
        // at most six colons can precede it, and none may follow its first dot.
        if (colons < 2) return {};
    } else if (dots != 3 || colons < 2 || colons > 6 || lastColon > firstDot) {
        return {};
    }

    auto groups = SplitAt(addr, ':');
    std::string_view tail;
    if (dots > 0) {
        tail = groups.back();
        groups.pop_back();
    }
    // Hexadecimal groups the address must have in front of a dotted tail, or in all.
    const size_t needed = dots > 0 ? 6 : 8;

    std::string result;
    bool hadDoubleColon = false;
    size_t written = 0;
    for (const auto group : groups) {
        if (group.empty()) {
            if (hadDoubleColon) return {};
            hadDoubleColon = true;
            // The empty group itself is not counted. "1::2" splits into three, so present is 2 and
            // six zero groups are added. "::" must stand for at least one group.
            const size_t present = groups.size() - 1;
            if (present >= needed) return {};
            for (size_t k = present; k < needed; ++k)
                result += "0:";
            written += needed - present;
            continue;
        }
        uint64_t word = 0;
        if (!ReadNumber(group, 16, 0xFFFF, word)) return {};
        AppendHex(result, static_cast<unsigned>(word), 1);
        result += ':';
        ++written;
    }
    // Without "::" the text must spell every group itself.
    if (written != needed) return {};

    if (dots > 0) {
        // The scan above found exactly three dots, all after the last colon, so there are four
        // parts here.
        const auto bytes = SplitAt(tail, '.');
        uint64_t b[4];
        for (int i = 0; i < 4; ++i)
            if (!ReadNumber(bytes[i], 10, 255, b[i])) return {};
        // Two digits per byte keep the pairs aligned: 10.1 must give "0A01", as "A1" would be
        // another value.
        AppendHex(result, static_cast<unsigned>(b[0]), 2);
        AppendHex(result, static_cast<unsigned>(b[1]), 2);
        result += ':';
        AppendHex(result, static_cast<unsigned>(b[2]), 2);
        AppendHex(result, static_cast<unsigned>(b[3]), 2);
        result += ':';
    }
    // Each group was written with a ':' after it, so the last one is surplus.
    result.pop_back();
    return result;
}

// Parses into a local copy first, so words keeps its old content when error is set.
void TryParseIPv6Text(std::string_view text, TIPv6Address& words, bool& error) {
    error = true;
    const std::string expanded = ExpandIPv6Text(text);
    if (expanded.empty()) return;
    const auto groups = SplitAt(expanded, ':');
    if (groups.size() != words.size()) return;
    TIPv6Address parsed{};
    for (size_t i = 0; i < groups.size(); ++i) {
        uint64_t word = 0;
        if (!ReadNumber(groups[i], 16, 0xFFFF, word)) return;
        parsed[i] = static_cast<uint16_t>(word);
    }
    words = parsed;
    error = false;
}

void ParseIPv6Text(std::string_view text, TIPv6Address& words) {
    bool error = false;
    TryParseIPv6Text(text, words, error);
    if (error) ENetInvalidIPv6Address::Toss(std::string(text) + " is not a valid IPv6 address");
}

// Pads each word to four digits and never shortens zeros to "::", unlike ExpandIPv6Text, which
// drops leading zeros from hex groups.
std::string IPv6WordsToText(const TIPv6Address& words) {
    std::string text;
    for (size_t i = 0; i < words.size(); ++i) {
        if (i > 0) text += ':';
        AppendHex(text, words[i], 4);
    }
    return text;
}

} // namespace jov
