/*
 * Checks how text becomes an IPv4 or IPv6 address object and how that object is printed, compared
 * and turned into bytes. Most tests walk a table of rows, passing each text to MakeAddressObject,
 * which yields an empty owner when it refuses the text. The parsing and comparison tests run
 * without touching the socket stack. Only the byte order test installs a test stack class and
 * brackets its conversions with IncUsage and DecUsage.
 */
#include "jovNetIPAddress.h"

#include <gtest/gtest.h>

#include "NetStackTestStack.h"

using namespace jov;
using jov::testing::TTestStackClassScope;

TEST(NetIPAddress, IPv4Texts) {
    const struct {
        const char* text;
        uint32_t value;
        const char* shown;
    } cases[] = {
        {"127.0.0.1", 0x7F000001, "127.0.0.1"},
        {"0.0.0.0", 0, "0.0.0.0"},
        {"255.255.255.255", 0xFFFFFFFF, "255.255.255.255"},
        {"10.1.2.3", 0x0A010203, "10.1.2.3"},
        {"127.1", 0x7F000001, "127.0.0.1"},
    };
    for (const auto& c : cases) {
        TOwned<TNetIPAddress> address = TNetIPAddress::MakeAddressObject(c.text);
        // Has to be an ASSERT, because the lines below dereference the pointer; a refused text
        // ends the whole test, not just this row.
        ASSERT_TRUE(address) << c.text;
        EXPECT_EQ(address->AddrType, Net_IPv4) << c.text;
        EXPECT_EQ(address->IPv4, c.value) << c.text;
        EXPECT_EQ(address->IPv4AsString(), c.shown);
        EXPECT_EQ(address->IPAsString(), c.shown);
        // Asking for the text of the other family gives an empty string, not a conversion.
        EXPECT_EQ(address->IPv6AsString(), "");
    }
}

TEST(NetIPAddress, IPv6Texts) {
    const struct {
        const char* text;
        TIPv6Address words;
        const char* shown;
    } cases[] = {
        {"::1", {0, 0, 0, 0, 0, 0, 0, 1}, "0000:0000:0000:0000:0000:0000:0000:0001"},
        {"fe80::1", {0xFE80, 0, 0, 0, 0, 0, 0, 1}, "FE80:0000:0000:0000:0000:0000:0000:0001"},
        {"2001:DB8::ab:cd",
         {0x2001, 0xDB8, 0, 0, 0, 0, 0xAB, 0xCD},
         "2001:0DB8:0000:0000:0000:0000:00AB:00CD"},
        {"::", {0, 0, 0, 0, 0, 0, 0, 0}, "0000:0000:0000:0000:0000:0000:0000:0000"},
        {"1:2:3:4:5:6:7:8", {1, 2, 3, 4, 5, 6, 7, 8}, "0001:0002:0003:0004:0005:0006:0007:0008"},
        {"::ffff:1.2.3.4",
         {0, 0, 0, 0, 0, 0xFFFF, 0x0102, 0x0304},
         "0000:0000:0000:0000:0000:FFFF:0102:0304"},
    };
    for (const auto& c : cases) {
        TOwned<TNetIPAddress> address = TNetIPAddress::MakeAddressObject(c.text);
        ASSERT_TRUE(address) << c.text;
        EXPECT_EQ(address->AddrType, Net_IPv6) << c.text;
        EXPECT_EQ(address->IPv6, c.words) << c.text;
        EXPECT_EQ(address->IPv6AsString(), c.shown);
        EXPECT_EQ(address->IPAsString(), c.shown);
        EXPECT_EQ(address->IPv4AsString(), "");
    }
}

TEST(NetIPAddress, TextsThatAreNoAddress) {
    // A part above 255 is refused rather than cut to its low byte; so are negative and extra parts.
    for (const char* text :
         {"127.0.0.256", "256.0.0.1", "1.2.3.-4", "-1.2.3.4", "1.2.3.4.5", "1.2.3.4.", "", " ", "localhost",
          "a.b.c.d", "1:2:3:4:5:6:7:8:9", "12345::", "1::2::3", ":::", "fe80::g"})
        EXPECT_FALSE(TNetIPAddress::MakeAddressObject(text)) << text;
}

TEST(NetIPAddress, OnlyTheVersionAskedFor) {
    EXPECT_FALSE(TNetIPAddress::MakeAddressObject("::1", Net_IPv4));
    EXPECT_FALSE(TNetIPAddress::MakeAddressObject("127.0.0.1", Net_IPv6));
    // A version given as a bare 2 is refused even though the text is valid IPv4; it doesn't mean
    // that either version will do.
    EXPECT_FALSE(TNetIPAddress::MakeAddressObject("127.0.0.1", static_cast<TNetIPVersion>(2)));
    TOwned<TNetIPAddress> v4 = TNetIPAddress::MakeAddressObject("192.0.2.1", Net_IPv4);
    ASSERT_TRUE(v4);
    EXPECT_EQ(v4->IPv4, 0xC0000201u);
    TOwned<TNetIPAddress> v6 = TNetIPAddress::MakeAddressObject("::1", Net_IPv6);
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->AddrType, Net_IPv6);
}

TEST(NetIPAddress, CompareAddress) {
    const struct {
        const char* self;
        const char* other;
        int result;
        bool error;
    } cases[] = {
        {"10.0.0.5", "10.0.0.4", 1, false},
        {"10.0.0.5", "10.0.0.5", 0, false},
        {"10.0.0.5", "10.0.0.6", -1, false},
        {"10.0.0.5", "200.0.0.1", -1, false}, // unsigned: 200.x lies above
        {"200.0.0.1", "10.0.0.5", 1, false},
        {"fe80::1", "fe80::2", -1, false},
        {"fe80::2", "fe80::1", 1, false},
        {"fe80::1", "FE80:0:0:0:0:0:0:1", 0, false},
        {"8000::", "7fff:ffff::", 1, false}, // unsigned words
        {"1::ffff", "2::", -1, false},       // the first difference decides
        {"10.0.0.5", "::1", 0, true},
        {"::1", "127.0.0.1", 0, true},
        {"10.0.0.5", "no address", 0, true},
        {"::1", "", 0, true},
    };
    for (const auto& c : cases) {
        TOwned<TNetIPAddress> self = TNetIPAddress::MakeAddressObject(c.self);
        ASSERT_TRUE(self) << c.self;
        // Starts as the opposite of the expected flag, so CompareAddress must write it on success
        // as well as on failure.
        bool error = !c.error;
        // A failed comparison also returns 0, the same as equal addresses, so only the flag tells
        // them apart.
        EXPECT_EQ(self->CompareAddress(c.other, error), c.result) << c.self << " vs " << c.other;
        EXPECT_EQ(error, c.error) << c.self << " vs " << c.other;
    }
}

TEST(NetIPAddressStack, NetworkOrderBytes) {
    TTestStackClassScope stackClass;
    // The count must be zero here so that the IncUsage below is the first use, made while the test
    // stack class is in place.
    ASSERT_EQ(GSocketStackUsers.load(), 0);
    TNetStack::IncUsage();
    TOwned<TNetIPAddress> v4 = TNetIPAddress::MakeAddressObject("10.1.2.3");
    TOwned<TNetIPAddress> v6 = TNetIPAddress::MakeAddressObject("fe80::1:2");
    TNetBytes v4Bytes = v4->HToNBytes();
    TNetBytes v6Bytes = v6->HToNBytes();
    // The bytes are already held in local variables, so the checks can follow the release, and a
    // failing one can't leave the usage count raised.
    TNetStack::DecUsage();
    EXPECT_EQ(v4Bytes, (TNetBytes{10, 1, 2, 3}));
    EXPECT_EQ(v6Bytes, (TNetBytes{0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2}));
}
