/*
 * Checks the conversions between address texts and numeric values, for IPv4 and IPv6 and in both
 * directions. The IPv4 parser is held against fixed tables and against the system's inet_aton,
 * while the IPv6 output is read back by inet_pton. Bad text is reported in three ways, each tested
 * here: an error flag, an empty string or an exception.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "jovNetGlobal.h"

using namespace jov;

namespace {

// inet_aton's answer as (accepted, value in host order).
std::pair<bool, uint32_t> SystemAton(const std::string& text) {
    in_addr addr{};
    // inet_aton returns 0 for a refused text. The value is then set to 0 because IPv4TextToUInt32
    // also returns 0 on error, which lets both answers be compared without a special case.
    if (inet_aton(text.c_str(), &addr) == 0) return {false, 0};
    // inet_aton stores the address in network order; ntohl brings it to the order of the parser's
    // result.
    return {true, ntohl(addr.s_addr)};
}

} // namespace

TEST(GlobalIPv4, ClassicFormsGiveTheirValues) {
    // The last part fills all bytes the earlier parts leave: in "10.1.2" the 2 is a 16-bit value,
    // giving 0x0A010002. A 0x prefix means hex and a leading 0 means octal, so 010 is 8.
    const struct {
        const char* text;
        uint32_t value;
    } cases[] = {
        {"1.2.3.4", 0x01020304},
        {"0x7F.1", 0x7F000001},
        {"2130706433", 0x7F000001},
        {"010.0.0.1", 0x08000001},
        {"127.1", 0x7F000001},
        {"10.1.2", 0x0A010002},
        {"0", 0},
        {"255.255.255.255", 0xFFFFFFFF},
        {"0xFFFFFFFF", 0xFFFFFFFF},
        {"1.0xFFFFFF", 0x01FFFFFF},
        {"1.2.0xFFFF", 0x0102FFFF},
        {"0X0a.0.0.1", 0x0A000001},
        {"00", 0},
        {"017777777777", 0x7FFFFFFF},
    };
    for (const auto& c : cases) {
        // Starts as the opposite of the expected outcome, so a parser that never writes the flag
        // fails the test.
        bool error = true;
        EXPECT_EQ(IPv4TextToUInt32(c.text, error), c.value) << c.text;
        EXPECT_FALSE(error) << c.text;
    }
}

TEST(GlobalIPv4, RejectsWhatInetAtonRejects) {
    // The limit of the last part depends on how many parts precede it: 65535 after two, 16777215
    // after one, 4294967295 when it stands alone. "08" fails because 8 is not an octal digit.
    const char* cases[] = {
        "",           "1.2.3.4.5",  "256.1.1.1", "1.256.1.1",   "1.2.3.256",   "1.2.65536",
        "1.16777216", "4294967296", "-1.2.3.4",  "1.-2.3.4",    "1..2.3",      "1.2.3.",
        ".1.2.3",     "0x",         "0x.1",      "08.1.1.1",    "09",          "1.2.3.4x",
        "a.b.c.d",    "+1.2.3.4",   " 1.2.3.4",  "1.2.3.0x100", "0xFFFFFFFFF", "99999999999999999999",
        "0x1G",
    };
    for (const char* text : cases) {
        bool error = false;
        EXPECT_EQ(IPv4TextToUInt32(text, error), 0u) << text;
        EXPECT_TRUE(error) << text;
        // Guards the table itself: an entry that the system accepts does not belong here.
        EXPECT_FALSE(SystemAton(text).first) << "inet_aton accepts " << text;
    }
}

TEST(GlobalIPv4, AgreesWithInetAton) {
    // Mixes accepted and refused texts, so both the verdict and the value are compared.
    // "0400.1.1.1" is refused because octal 400 is 256, one above a byte.
    const char* cases[] = {
        "1.2.3.4",    "0x7F.1",    "2130706433",  "010.0.0.1",  "127.1",      "10.1.2",
        "0",          "0x0",       "00000000010", "0x00000001", "1.2.3.0377", "0377.0377.0377.0377",
        "1.2.0xFFFF", "1.2.65535", "1.16777215",  "4294967295", "",           "1.2.3.4.5",
        "256.1.1.1",  "1.2.65536", "-1",          "1..2",       "1.2.3.",     "0x",
        "08",         "1.0x",      "0400.1.1.1",  "1.2.3.0400", "0xG",        "1,2,3,4",
        "1.2.3.4:80", "::1",
    };
    for (const char* text : cases) {
        bool error = false;
        const uint32_t value = IPv4TextToUInt32(text, error);
        const auto expected = SystemAton(text);
        EXPECT_EQ(!error, expected.first) << text;
        EXPECT_EQ(value, expected.second) << text;
    }
}

TEST(GlobalIPv4, TrailingBlankIsNotPartOfAnAddress) {
    // inet_aton stops at a blank and ignores what follows; an address text must be the address alone.
    bool error = false;
    IPv4TextToUInt32("1.2.3.4 junk", error);
    EXPECT_TRUE(error);
    IPv4TextToUInt32("1.2.3.4 ", error);
    EXPECT_TRUE(error);
    // inet_aton would take this as the single number 1 and ignore the rest, giving 0.0.0.1.
    IPv4TextToUInt32("1 .2.3.4", error);
    EXPECT_TRUE(error);
}

TEST(GlobalIPv4, ValueToDottedText) {
    // The highest byte is printed first, whatever the host's byte order.
    EXPECT_EQ(UInt32ToIPv4Text(0x7F000001), "127.0.0.1");
    EXPECT_EQ(UInt32ToIPv4Text(0), "0.0.0.0");
    EXPECT_EQ(UInt32ToIPv4Text(0xFFFFFFFF), "255.255.255.255");
    EXPECT_EQ(UInt32ToIPv4Text(0xC0A80A01), "192.168.10.1");
}

TEST(GlobalIPv6, ExpandsValidTexts) {
    const struct {
        const char* text;
        const char* expanded;
    } cases[] = {
        {"::1", "0:0:0:0:0:0:0:1"},
        {"::", "0:0:0:0:0:0:0:0"},
        {"1::", "1:0:0:0:0:0:0:0"},
        {"fe80::1", "FE80:0:0:0:0:0:0:1"},
        {"2001:db8:0:0:0:0:2:1", "2001:DB8:0:0:0:0:2:1"},
        {"2001:0DB8:0000:0000:0000:0000:0002:0001", "2001:DB8:0:0:0:0:2:1"},
        {"1:2:3:4:5:6:7:", "1:2:3:4:5:6:7:0"},
        {"1:2:3::4:5:6:7", "1:2:3:0:4:5:6:7"},
        {"::ffff:192.168.1.2", "0:0:0:0:0:FFFF:C0A8:0102"},
        {"::1.2.3.4", "0:0:0:0:0:0:0102:0304"},
        {"1:2:3:4:5:6:10.0.0.255", "1:2:3:4:5:6:0A00:00FF"},
        {"1:2:3:4:5::10.0.0.255", "1:2:3:4:5:0:0A00:00FF"},
        {"00001::", "1:0:0:0:0:0:0:0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ExpandIPv6Text(c.text), c.expanded) << c.text;
}

TEST(GlobalIPv6, RejectsBadShapes) {
    const char* cases[] = {
        "",
        "1::2::3",           // two "::"
        ":::",               // three colons in a row
        "1:2:3",             // too few groups without "::"
        "1:2:3:4:5:6:7:8:9", // too many colons
        "1:2:3:4:5:6:7:8::", // "::" with no group left for it
        "1:2:3:4:5:6:7::",   // eight colons once the trailing "::" is closed
        "::2:3:4:5:6:7:8",   // likewise for a leading "::"
        "12345::",           // group above 0xFFFF
        "g::1",              // not a hex digit
        "1:2:3:4:5:6:7:8x",
        "::1.2.3", // dotted tail needs four bytes
        "::1.2.3.4.5",
        "::1.2.3.256", // byte above 255
        "::1..3.4",
        "::a.1.2.3",             // hex in the dotted tail
        "::1.2.3.4:5",           // dotted part not last
        "1:2:3:4:5:6:7:1.2.3.4", // no room for the dotted tail
        "1:2:1.2.3.4",           // too few groups in front of the tail
        "1.2.3.4",               // no colons
        ":",
        " ::1",
        "::1%eth0",
    };
    // The empty string can signal failure because a valid address never expands to it: even "::"
    // gives eight zeros.
    for (const char* text : cases)
        EXPECT_EQ(ExpandIPv6Text(text), "") << text;
}

TEST(GlobalIPv6, ParsesIntoWords) {
    TIPv6Address words{};
    bool error = true;
    TryParseIPv6Text("2001:db8::ff00:42:8329", words, error);
    ASSERT_FALSE(error);
    // The "::" stands for as many zero groups as are missing: two before it and three after it
    // leave three.
    EXPECT_EQ(words, (TIPv6Address{0x2001, 0x0DB8, 0, 0, 0, 0xFF00, 0x0042, 0x8329}));

    // The dotted tail fills the last two words, high byte first: 127.0 is 0x7F00 and 0.1 is
    // 0x0001.
    TryParseIPv6Text("::ffff:127.0.0.1", words, error);
    ASSERT_FALSE(error);
    EXPECT_EQ(words, (TIPv6Address{0, 0, 0, 0, 0, 0xFFFF, 0x7F00, 0x0001}));

    // A bad text leaves the words as they were.
    TryParseIPv6Text("1::2::3", words, error);
    EXPECT_TRUE(error);
    // These are the words of the previous successful call, so a caller has to look at the flag
    // before using them.
    EXPECT_EQ(words, (TIPv6Address{0, 0, 0, 0, 0, 0xFFFF, 0x7F00, 0x0001}));
    TryParseIPv6Text("", words, error);
    EXPECT_TRUE(error);
}

TEST(GlobalIPv6, ParseRaisesNamedErrorForBadText) {
    TIPv6Address words{};
    ParseIPv6Text("::1", words);
    EXPECT_EQ(words[7], 1);
    try {
        // The message begins with the refused text itself.
        ParseIPv6Text("1::2::3", words);
        FAIL() << "no exception";
    } catch (const ENetInvalidIPv6Address& e) {
        EXPECT_EQ(e.Message(), "1::2::3 is not a valid IPv6 address");
    }
    // EXPECT_THROW also accepts a type derived from the one named.
    EXPECT_THROW(ParseIPv6Text("", words), ENetException);
}

TEST(GlobalIPv6, WordsToTextAndBack) {
    const TIPv6Address words{0x2001, 0x0DB8, 0, 0xA, 0xBEEF, 0, 0, 1};
    const std::string text = IPv6WordsToText(words);
    // Every group is padded to four digits and zero runs are not shortened, unlike the
    // ExpandIPv6Text form.
    EXPECT_EQ(text, "2001:0DB8:0000:000A:BEEF:0000:0000:0001");
    TIPv6Address back{};
    ParseIPv6Text(text, back);
    EXPECT_EQ(back, words);
    // Agrees with the system's reading of the same text.
    in6_addr sys{};
    // ASSERT stops the test here, since the loop below needs a filled sys.
    ASSERT_EQ(inet_pton(AF_INET6, text.c_str(), &sys), 1);
    // s6_addr is in network order, so each word is its high byte, then its low one: for i = 1,
    // bytes 0D and B8 make 0x0DB8.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ((sys.s6_addr[2 * i] << 8) | sys.s6_addr[2 * i + 1], words[i]);
}
