/*
 * Exercises the socket-stack base class through a TTestStack, which records what reaches the
 * low-level calls and returns preset answers. Each test sets an answer such as RawResult,
 * LastError or OptionAnswer before the call, then compares the returned value and the recorded
 * arguments. Recordings pile up within a test, so some tests reset Calls or index into Options by
 * call order. Expected constants are mostly plain Winsock numbers, so a wrong symbolic constant
 * shows up as a mismatch.
 */
#include "jovNetStackBSDBase.h"

#include <gtest/gtest.h>

#include <cstring>

#include "NetStackTestStack.h"

using namespace jov;
using jov::testing::TTestStack;

namespace {

// gtest builds a new fixture object for each TEST_F, so answers and recordings set in one test
// cannot reach another.
class NetStackBSDBase : public ::testing::Test {
protected:
    TOwned<TTestStack> FStack = MakeOwned<TTestStack>();
    // Each byte equals its own index, so the content of a sent slice reveals where it began: {2,
    // 3, 4} can only be offset 2, length 3.
    const TNetBytes FTen = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
};

// Reads the bytes in host order, as a socket option integer is stored. The size check is
// non-fatal, so the copy is also capped at the vector's size; with fewer than four bytes the rest
// of the value stays zero.
int32_t AsInt32(const std::vector<uint8_t>& bytes) {
    int32_t value = 0;
    EXPECT_EQ(bytes.size(), 4u);
    std::memcpy(&value, bytes.data(), std::min<size_t>(bytes.size(), 4));
    return value;
}

} // namespace

TEST_F(NetStackBSDBase, NewSocketHandleUsesTheFamilyOfTheVersion) {
    EXPECT_EQ(FStack->NewSocketHandle(Net_SOCK_STREAM, Net_IPPROTO_TCP, Net_IPv4), 7);
    // 2 and 23 are the Winsock values of AF_INET and AF_INET6; the family is derived from the
    // version argument alone.
    EXPECT_EQ(FStack->LastFamily, 2);
    EXPECT_EQ(FStack->LastType, 1);
    EXPECT_EQ(FStack->LastProtocol, 6);
    EXPECT_FALSE(FStack->LastOverlapped);

    FStack->NewSocketHandle(Net_SOCK_DGRAM, Net_IPPROTO_UDP, Net_IPv6, true);
    EXPECT_EQ(FStack->LastFamily, 23);
    EXPECT_EQ(FStack->LastType, 2);
    EXPECT_EQ(FStack->LastProtocol, 17);
    EXPECT_TRUE(FStack->LastOverlapped);

    // An invalid handle must become an exception that carries the stack's last error, so both
    // fields are set before the call.
    FStack->NextSocket = Net_INVALID_SOCKET;
    FStack->LastError = 10047;
    try {
        FStack->NewSocketHandle(Net_SOCK_STREAM, Net_IPPROTO_TCP, Net_IPv6);
        FAIL() << "no error";
    } catch (const ENetSocketError& e) {
        EXPECT_EQ(e.LastError, 10047);
        EXPECT_EQ(e.Message(), "Socket Error # 10047\r\nAddress family not supported by protocol family.");
    }

    // Earlier calls in this test have already been counted, so the check compares with a snapshot
    // rather than with zero.
    int calls = FStack->Calls;
    EXPECT_THROW(FStack->NewSocketHandle(Net_SOCK_STREAM, 0, static_cast<TNetIPVersion>(5)),
                 ENetIPVersionUnsupported);
    EXPECT_EQ(FStack->Calls, calls) << "no socket made for an unknown version";
}

TEST_F(NetStackBSDBase, SendClipsTheCountToTheArray) {
    // A negative size means "up to the end", whatever its value: offset 2 with -7 sends 10 - 2 = 8
    // bytes. A size that is too large is cut to what remains, so offset 3 with 100 sends 7. An
    // offset at or past the end gives 0, not a negative length.
    const struct {
        int offset, size, sent;
    } cases[] = {
        {0, -1, 10}, {3, -1, 7},  {3, 4, 4},  {3, 100, 7}, {0, 10, 10},
        {9, -1, 1},  {10, -1, 0}, {20, 5, 0}, {4, 0, 0},   {2, -7, 8},
    };
    for (const auto& c : cases) {
        FStack->Calls = 0;
        FStack->LastSent.clear();
        // The low-level answer equals the expected count, so the return value alone proves little;
        // the recorded length, bytes and call count show the clipping.
        FStack->RawResult = c.sent;
        EXPECT_EQ(FStack->Send(3, FTen, c.offset, c.size), c.sent) << c.offset << "/" << c.size;
        if (c.sent == 0) {
            EXPECT_EQ(FStack->Calls, 0) << "nothing to send: no call";
        } else {
            EXPECT_EQ(FStack->LastLength, c.sent);
            EXPECT_EQ(FStack->LastFlags, 0);
            // Built only for non-empty sends: for offset 20, forming FTen.begin() + 20 would
            // already be undefined behaviour.
            EXPECT_EQ(FStack->LastSent, TNetBytes(FTen.begin() + c.offset, FTen.begin() + c.offset + c.sent));
        }
    }
    FStack->RawResult = 0;
    EXPECT_EQ(FStack->Send(3, TNetBytes{}), 0);
}

TEST_F(NetStackBSDBase, ReceiveFillsTheWholeArrayAndChecksTheResult) {
    TNetBytes buffer(16);
    FStack->RawResult = 5;
    EXPECT_EQ(FStack->Receive(3, buffer), 5);
    EXPECT_EQ(FStack->LastBuffer, buffer.data());
    // The array's size, not its capacity, decides how much is offered. ReceiveFrom below is
    // offered 16 again, so receiving 5 bytes has not shrunk the array; callers must use the
    // returned count to find the valid part.
    EXPECT_EQ(FStack->LastLength, 16);
    EXPECT_EQ(FStack->LastFlags, 0);

    FStack->RawResult = -1;
    FStack->LastError = 10060;
    try {
        FStack->Receive(3, buffer);
        FAIL() << "no error";
    } catch (const ENetSocketError& e) {
        EXPECT_EQ(e.LastError, 10060);
        EXPECT_EQ(e.Message(), "Socket Error # 10060\r\nConnection timed out.");
    }

    std::string ip;
    uint16_t port = 0;
    // Starts as the other version, so reading back Net_IPv4 proves that the output parameter was
    // written.
    TNetIPVersion version = Net_IPv6;
    FStack->RawResult = 9;
    EXPECT_EQ(FStack->ReceiveFrom(3, buffer, ip, port, version), 9);
    EXPECT_EQ(FStack->LastLength, 16);
    EXPECT_EQ(ip, "198.51.100.7");
    EXPECT_EQ(port, 5353);
    EXPECT_EQ(version, Net_IPv4);
    FStack->RawResult = -1;
    FStack->LastError = 10054;
    EXPECT_THROW(FStack->ReceiveFrom(3, buffer, ip, port, version), ENetSocketError);
}

TEST_F(NetStackBSDBase, SendToClipsAndPassesTheAddress) {
    EXPECT_EQ(FStack->SendTo(3, FTen, 2, 3, "::1", 53, Net_IPv6), 3);
    EXPECT_EQ(FStack->LastSent, (TNetBytes{2, 3, 4}));
    EXPECT_EQ(FStack->LastFlags, 0);
    EXPECT_EQ(FStack->LastIP, "::1");
    EXPECT_EQ(FStack->LastPort, 53);
    EXPECT_EQ(FStack->LastIPVersion, Net_IPv6);

    // The short form sends from the offset to the end.
    EXPECT_EQ(FStack->SendTo(3, FTen, 6, "127.0.0.1", 9), 4);
    EXPECT_EQ(FStack->LastSent, (TNetBytes{6, 7, 8, 9}));
    // No version was passed in the short form, so this is its default.
    EXPECT_EQ(FStack->LastIPVersion, Net_IPv4);

    // An empty datagram is sent too.
    FStack->Calls = 0;
    // Offset 10 equals the array size, leaving zero bytes. Send makes no call in that case, but a
    // zero-length datagram is a valid message, so SendTo must still make exactly one.
    EXPECT_EQ(FStack->SendTo(3, FTen, 10, -1, "127.0.0.1", 9, Net_IPv4), 0);
    EXPECT_EQ(FStack->Calls, 1);
    EXPECT_EQ(FStack->LastLength, 0);
}

TEST_F(NetStackBSDBase, ShortOptionFormsUseFourBytes) {
    // Four different byte values make a truncated or reordered copy visible.
    FStack->SetSocketOption(3, Net_SOL_TCP, 1, 0x01020304);
    ASSERT_EQ(FStack->Options.size(), 1u);
    EXPECT_EQ(FStack->Options[0].Level, 6);
    EXPECT_EQ(FStack->Options[0].Name, 1);
    EXPECT_EQ(AsInt32(FStack->Options[0].Value), 0x01020304);

    FStack->OptionAnswer = 4711;
    int32_t value = 0;
    FStack->GetSocketOption(3, Net_SOL_SOCKET, 8, value);
    EXPECT_EQ(value, 4711);
    // Reading an option is recorded in the same list as setting one, so the query follows the
    // earlier set at index 1.
    EXPECT_EQ(FStack->Options[1].Level, 0xFFFF);
    EXPECT_EQ(FStack->Options[1].Value.size(), 4u) << "the buffer offered is 4 bytes";
}

TEST_F(NetStackBSDBase, MulticastTTLAndLoopBack) {
    FStack->SetMulticastTTL(3, 32, Net_IPv4);
    FStack->SetLoopBack(3, true, Net_IPv4);
    FStack->SetMulticastTTL(3, 200, Net_IPv6);
    FStack->SetLoopBack(3, false, Net_IPv6);
    ASSERT_EQ(FStack->Options.size(), 4u);
    const auto& o = FStack->Options;
    // Levels 0 and 41 are the IPv4 and IPv6 protocol levels. Both use option names 10 and 11 here,
    // so only the level and the value size tell the requests apart.
    EXPECT_EQ(o[0].Level, 0);
    EXPECT_EQ(o[0].Name, 10);
    // The IPv4 forms carry a single byte, unlike the four-byte IPv6 ones.
    EXPECT_EQ(o[0].Value, std::vector<uint8_t>{32});
    EXPECT_EQ(o[1].Level, 0);
    EXPECT_EQ(o[1].Name, 11);
    EXPECT_EQ(o[1].Value, std::vector<uint8_t>{1});
    // The IPv6 options take a 32-bit integer.
    EXPECT_EQ(o[2].Level, 41);
    EXPECT_EQ(o[2].Name, 10);
    EXPECT_EQ(AsInt32(o[2].Value), 200);
    EXPECT_EQ(o[3].Level, 41);
    EXPECT_EQ(o[3].Name, 11);
    EXPECT_EQ(AsInt32(o[3].Value), 0);

    const auto bad = static_cast<TNetIPVersion>(2);
    EXPECT_THROW(FStack->SetMulticastTTL(3, 1, bad), ENetIPVersionUnsupported);
    EXPECT_THROW(FStack->SetLoopBack(3, true, bad), ENetIPVersionUnsupported);
    // The count is unchanged, so an unknown version is rejected before an option is set.
    EXPECT_EQ(FStack->Options.size(), 4u);
}

TEST_F(NetStackBSDBase, MembershipRequests) {
    FStack->AddMulticastMembership(3, "224.1.2.3", "192.168.0.1", Net_IPv4);
    FStack->DropMulticastMembership(3, "239.0.0.9", "0.0.0.0", Net_IPv4);
    FStack->AddMulticastMembership(3, "ff02::1:2", "", Net_IPv6);
    FStack->DropMulticastMembership(3, "ff05::fb", "", Net_IPv6);
    ASSERT_EQ(FStack->Options.size(), 4u);
    const auto& o = FStack->Options;
    EXPECT_EQ(o[0].Level, 0);
    EXPECT_EQ(o[0].Name, 12);
    // The request is the group's four bytes followed by those of the local interface, both in the
    // order they are written.
    EXPECT_EQ(o[0].Value, (std::vector<uint8_t>{224, 1, 2, 3, 192, 168, 0, 1}));
    EXPECT_EQ(o[1].Name, 13);
    EXPECT_EQ(o[1].Value, (std::vector<uint8_t>{239, 0, 0, 9, 0, 0, 0, 0}));
    EXPECT_EQ(o[2].Level, 41);
    EXPECT_EQ(o[2].Name, 12);
    // Sixteen bytes of group address followed by a four-byte interface index, which is zero here:
    // 20 bytes in total.
    EXPECT_EQ(o[2].Value,
              (std::vector<uint8_t>{0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0x02, 0, 0, 0, 0}));
    EXPECT_EQ(o[3].Level, 41);
    EXPECT_EQ(o[3].Name, 13);
    EXPECT_EQ(o[3].Value.size(), 20u);
    EXPECT_EQ(o[3].Value[15], 0xFB);

    // Addresses that are no multicast group of their version are left alone.
    FStack->AddMulticastMembership(3, "10.0.0.1", "0.0.0.0", Net_IPv4);
    FStack->AddMulticastMembership(3, "ff02::1", "0.0.0.0", Net_IPv4);
    FStack->AddMulticastMembership(3, "fe80::1", "", Net_IPv6);
    FStack->DropMulticastMembership(3, "224.0.0.1", "", Net_IPv6);
    // All four mismatches return without an error and without setting an option. An unknown
    // version is different: it raises even though the group itself is a valid one.
    EXPECT_EQ(FStack->Options.size(), 4u);
    EXPECT_THROW(FStack->AddMulticastMembership(3, "224.0.0.1", "", static_cast<TNetIPVersion>(2)),
                 ENetIPVersionUnsupported);
}

TEST_F(NetStackBSDBase, ServiceNamesOfAPort) {
    FStack->ServiceNames = {"http", "www"};
    TOwned<TStrings> names = FStack->WSGetServByPort(80);
    // Fatal on purpose: the next line dereferences the list.
    ASSERT_TRUE(names);
    EXPECT_EQ(names->CommaText(), "http,www");

    // A failing look-up raises; the half-filled list is freed (the sanitizer's leak check sees it).
    FStack->ServiceLookupFails = true;
    EXPECT_THROW(FStack->WSGetServByPort(80), ENetSocketError);
}

TEST_F(NetStackBSDBase, AddressBytesToText) {
    const uint8_t v4[4] = {192, 168, 0, 1};
    EXPECT_EQ(FStack->TranslateTInAddrToString(v4, Net_IPv4), "192.168.0.1");
    const uint8_t zero[16] = {};
    EXPECT_EQ(FStack->TranslateTInAddrToString(zero, Net_IPv4), "0.0.0.0");
    // Eight groups are written out with no "::" shortening. Digits are upper case and leading
    // zeros are dropped within a group, so the bytes 0x0D, 0xB8 below become DB8.
    EXPECT_EQ(FStack->TranslateTInAddrToString(zero, Net_IPv6), "0:0:0:0:0:0:0:0");
    const uint8_t v6[16] = {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xAB, 0xCD};
    EXPECT_EQ(FStack->TranslateTInAddrToString(v6, Net_IPv6), "2001:DB8:0:0:0:0:0:ABCD");
    const uint8_t ll[16] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(FStack->TranslateTInAddrToString(ll, Net_IPv6), "FE80:0:0:0:0:0:0:1");
    EXPECT_THROW(FStack->TranslateTInAddrToString(v4, static_cast<TNetIPVersion>(2)),
                 ENetIPVersionUnsupported);
}

TEST_F(NetStackBSDBase, IPv4TextToAddressBytes) {
    const struct {
        const char* text;
        uint8_t bytes[4];
    } good[] = {
        {"192.168.0.1", {192, 168, 0, 1}},
        {"0.0.0.0", {0, 0, 0, 0}},
        {"255.255.255.255", {255, 255, 255, 255}},
        {" 10 . 0 .0. 1 ", {10, 0, 0, 1}},
        {"010.001.0.1", {10, 1, 0, 1}}, // decimal pieces, leading zeros are no octal
    };
    for (const auto& c : good) {
        uint8_t bytes[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        FStack->TranslateStringToTInAddr(c.text, bytes, Net_IPv4);
        EXPECT_EQ(0, std::memcmp(bytes, c.bytes, 4)) << c.text;
    }
    // A piece above 255 would otherwise name another host (127.0.0.256 -> 127.0.0.0).
    for (const char* text : {"127.0.0.256", "1.2.3.-1", "-1.2.3.4", "1.2.3", "1.2.3.4.5", "1.2.3.4.",
                             "a.b.c.d", "", "1.2..4", "300.1.1.1"}) {
        uint8_t bytes[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_THROW(FStack->TranslateStringToTInAddr(text, bytes, Net_IPv4), EConvertError) << text;
        EXPECT_EQ(bytes[0], 0xEE) << text << ": nothing written";
    }
    try {
        uint8_t bytes[4];
        FStack->TranslateStringToTInAddr("127.0.0.256", bytes, Net_IPv4);
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), "127.0.0.256 is not a valid IPv4 address");
    }
}

TEST_F(NetStackBSDBase, IPv6TextToAddressBytes) {
    uint8_t bytes[16];
    FStack->TranslateStringToTInAddr("fe80::1", bytes, Net_IPv6);
    const uint8_t ll[16] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(0, std::memcmp(bytes, ll, 16));
    FStack->TranslateStringToTInAddr("::ffff:192.0.2.33", bytes, Net_IPv6);
    // The dotted tail supplies the last four bytes, right after the FF FF pair at indexes 10 and
    // 11.
    const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, 33};
    EXPECT_EQ(0, std::memcmp(bytes, mapped, 16));

    // Text to bytes and back gives the expanded text.
    for (const char* text : {"2001:db8::abcd", "::", "1:2:3:4:5:6:7:8", "ff02::1:ff00:1"}) {
        FStack->TranslateStringToTInAddr(text, bytes, Net_IPv6);
        // Both functions must agree on letter case and on dropping leading zeros, because the
        // texts are compared exactly.
        EXPECT_EQ(FStack->TranslateTInAddrToString(bytes, Net_IPv6), ExpandIPv6Text(text)) << text;
    }

    try {
        FStack->TranslateStringToTInAddr("fe80:::1", bytes, Net_IPv6);
        FAIL() << "no error";
    } catch (const ENetInvalidIPv6Address& e) {
        EXPECT_EQ(e.Message(), "fe80:::1 is not a valid IPv6 address");
    }
    // The version argument selects the parser: IPv4 text is refused under Net_IPv6 rather than
    // turned into a mapped address.
    EXPECT_THROW(FStack->TranslateStringToTInAddr("1.2.3.4", bytes, Net_IPv6), ENetInvalidIPv6Address);
    EXPECT_THROW(FStack->TranslateStringToTInAddr("::1", bytes, static_cast<TNetIPVersion>(2)),
                 ENetIPVersionUnsupported);
}
