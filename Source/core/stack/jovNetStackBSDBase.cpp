/*
 * Turns the array-based and typed socket operations into pointer-and-length calls such as
 * SendOnSocket, RecvFrom and the pointer form of SetSocketOption. Sends first clip offset and size
 * to the array, while receives offer the whole array and pass the result through
 * CheckForSocketError. The multicast operations choose level, option name and value width by IP
 * version, and the membership ones pack their request with the text-to-binary address translation
 * found at the end. Nothing here keeps state between calls, so the socket handle and the arguments
 * carry everything.
 */
#include "jovNetStackBSDBase.h"

#include <algorithm>
#include <cstring>

#include "Text.h"

namespace jov {

namespace {

// The pointer to offset in buffer and the count from there, clipped to what the array holds.
int ClippedCount(const TNetBytes& buffer, int offset, int size) {
    // A size of -1 means up to the end: 10 bytes with offset 4 give 6.
    return BytesAvailable(buffer, size, offset);
}

// An offset past the end yields the end pointer. A negative one becomes a huge size_t and is
// clamped the same way, so the pointer never leaves the array.
const uint8_t* DataAt(const TNetBytes& buffer, int offset) {
    if (buffer.empty()) return nullptr;
    return buffer.data() + std::min<size_t>(static_cast<size_t>(offset), buffer.size());
}

// The enum has a fixed underlying type, so a cast can produce values other than 0 and 1; they are
// stopped here before a two-way branch takes them for IPv6.
void CheckIPVersion(TNetIPVersion ipVersion) {
    if (ipVersion != Net_IPv4 && ipVersion != Net_IPv6) RaiseIPVersionUnsupported();
}

// Multicast levels: IPPROTO_IP for IPv4, IPPROTO_IPV6 for IPv6.
TNetSocketOptionLevel MulticastLevel(TNetIPVersion ipVersion) {
    CheckIPVersion(ipVersion);
    return ipVersion == Net_IPv4 ? Net_SOL_IP : Net_SOL_IPV6;
}

} // namespace

TNetStackSocketHandle TNetStackBSDBase::NewSocketHandle(TNetSocketType socketType,
                                                        TNetSocketProtocol protocol, TNetIPVersion ipVersion,
                                                        bool overlapped) {
    // NetIPFamily raises for an unsupported version, so no handle has been opened by then that
    // would need closing.
    TNetStackSocketHandle result = WSSocket(NetIPFamily(ipVersion), socketType, protocol, overlapped);
    // Raise at once: another socket call in between could replace the last error.
    if (result == Net_INVALID_SOCKET) RaiseLastSocketError();
    return result;
}

// The array's size is the limit for one call and stays unchanged, so the caller must use the
// returned count to know which bytes are new.
int TNetStackBSDBase::Receive(TNetStackSocketHandle s, TNetBytes& buffer) {
    return CheckForSocketError(RecvOnSocket(s, buffer.data(), static_cast<int>(buffer.size()), 0));
}

int TNetStackBSDBase::Send(TNetStackSocketHandle s, const TNetBytes& buffer, int offset, int size) {
    int count = ClippedCount(buffer, offset, size);
    // With nothing to send the socket isn't touched, and 0 is returned.
    if (count <= 0) return 0;
    return SendOnSocket(s, DataAt(buffer, offset), count, 0);
}

int TNetStackBSDBase::ReceiveFrom(TNetStackSocketHandle s, TNetBytes& buffer, std::string& ip, uint16_t& port,
                                  TNetIPVersion& ipVersion) {
    return CheckForSocketError(
        RecvFrom(s, buffer.data(), static_cast<int>(buffer.size()), 0, ip, port, ipVersion));
}

int TNetStackBSDBase::SendTo(TNetStackSocketHandle s, const TNetBytes& buffer, int offset, int size,
                             const std::string& ip, uint16_t port, TNetIPVersion ipVersion) {
    // An empty datagram is a datagram too, so a count of 0 is sent as well.
    int count = ClippedCount(buffer, offset, size);
    WSSendTo(s, DataAt(buffer, offset), count, 0, ip, port, ipVersion);
    // The caller gets the clipped count, not the size it asked for.
    return count;
}

void TNetStackBSDBase::GetSocketOption(TNetStackSocketHandle s, TNetSocketOptionLevel level,
                                       TNetSocketOption optName, int32_t& optVal) {
    // Starting at 0 keeps the upper bytes defined if fewer than four are written.
    int32_t value = 0;
    int length = sizeof(value);
    GetSocketOption(s, level, optName, &value, length);
    optVal = value;
}

void TNetStackBSDBase::SetSocketOption(TNetStackSocketHandle s, TNetSocketOptionLevel level,
                                       TNetSocketOption optName, int32_t optVal) {
    SetSocketOption(s, level, optName, &optVal, static_cast<int>(sizeof(optVal)));
}

// IPv4 takes the value as one byte; the IPv6 options (hop limit, loop) take a 32-bit integer, and
// Linux refuses anything shorter for them.
void TNetStackBSDBase::SetMulticastTTL(TNetStackSocketHandle s, uint8_t value, TNetIPVersion ipVersion) {
    // This also rejects unknown versions, so the else branch below can only mean IPv6.
    TNetSocketOptionLevel level = MulticastLevel(ipVersion);
    if (ipVersion == Net_IPv4) {
        SetSocketOption(s, level, Net_IP_MULTICAST_TTL, &value, 1);
    } else {
        int32_t wide = value;
        SetSocketOption(s, level, Net_IPV6_MULTICAST_HOPS, &wide, static_cast<int>(sizeof(wide)));
    }
}

void TNetStackBSDBase::SetLoopBack(TNetStackSocketHandle s, bool value, TNetIPVersion ipVersion) {
    TNetSocketOptionLevel level = MulticastLevel(ipVersion);
    if (ipVersion == Net_IPv4) {
        uint8_t narrow = value ? 1 : 0;
        SetSocketOption(s, level, Net_IP_MULTICAST_LOOP, &narrow, 1);
    } else {
        int32_t wide = value ? 1 : 0;
        SetSocketOption(s, level, Net_IPV6_MULTICAST_LOOP, &wide, static_cast<int>(sizeof(wide)));
    }
}

namespace {

// The membership request of either version: IPv4 group and interface address (8 bytes), IPv6 group
// and interface index 0 (20 bytes). Nothing is set for an address that is no multicast group.
struct TMembershipRequest {
    // Zeroed up front because the IPv6 form fills only the first 16 bytes and relies on the last
    // four, the interface index, being 0.
    uint8_t Bytes[20] = {};
    int Length = 0;
};

} // namespace

static bool BuildMembership(TNetStackBSDBase& stack, const std::string& groupIP, const std::string& localIP,
                            TNetIPVersion ipVersion, TMembershipRequest& request) {
    CheckIPVersion(ipVersion);
    if (ipVersion == Net_IPv4) {
        if (!stack.IsValidIPv4MulticastGroup(groupIP)) return false;
        stack.TranslateStringToTInAddr(groupIP, request.Bytes, Net_IPv4);
        stack.TranslateStringToTInAddr(localIP, request.Bytes + 4, Net_IPv4);
        request.Length = 8;
    } else {
        if (!stack.IsValidIPv6MulticastGroup(groupIP)) return false;
        stack.TranslateStringToTInAddr(groupIP, request.Bytes, Net_IPv6);
        request.Length = 20; // the interface index stays 0
    }
    return true;
}

void TNetStackBSDBase::AddMulticastMembership(TNetStackSocketHandle s, const std::string& groupIP,
                                              const std::string& localIP, TNetIPVersion ipVersion) {
    TMembershipRequest request;
    if (!BuildMembership(*this, groupIP, localIP, ipVersion, request)) return;
    SetSocketOption(s, MulticastLevel(ipVersion),
                    ipVersion == Net_IPv4 ? Net_IP_ADD_MEMBERSHIP : Net_IPV6_ADD_MEMBERSHIP, request.Bytes,
                    request.Length);
}

void TNetStackBSDBase::DropMulticastMembership(TNetStackSocketHandle s, const std::string& groupIP,
                                               const std::string& localIP, TNetIPVersion ipVersion) {
    TMembershipRequest request;
    if (!BuildMembership(*this, groupIP, localIP, ipVersion, request)) return;
    // The request must match the one used to join, so pass the same group and local address as to
    // AddMulticastMembership.
    SetSocketOption(s, MulticastLevel(ipVersion),
                    ipVersion == Net_IPv4 ? Net_IP_DROP_MEMBERSHIP : Net_IPV6_DROP_MEMBERSHIP, request.Bytes,
                    request.Length);
}

TOwned<TStrings> TNetStackBSDBase::WSGetServByPort(uint16_t port) {
    TOwned<TStrings> list(New<TStringList>());
    AddServByPortToList(port, list.get()); // the list goes with the exception
    return list;
}

// Expects 4 or 16 bytes in network order. IPv6 words are written without zero compression or
// padding, so the loopback address reads "0:0:0:0:0:0:0:1".
std::string TNetStackBSDBase::TranslateTInAddrToString(const void* address, TNetIPVersion ipVersion) {
    const auto* bytes = static_cast<const uint8_t*>(address);
    switch (ipVersion) {
    case Net_IPv4:
        return IntToStr(bytes[0]) + "." + IntToStr(bytes[1]) + "." + IntToStr(bytes[2]) + "." +
               IntToStr(bytes[3]);
    case Net_IPv6: {
        std::string result;
        for (int i = 0; i < 8; ++i) {
            uint16_t word;
            // Copied rather than cast, since the address pointer may not be aligned for 16-bit
            // reads.
            std::memcpy(&word, bytes + 2 * i, sizeof(word));
            if (i > 0) result += ':';
            result += IntToHex(static_cast<uint32_t>(NetworkToHost(word)), 1);
        }
        return result;
    }
    }
    RaiseIPVersionUnsupported();
}

// Writes 4 or 16 bytes in network order, so address must have that much room.
void TNetStackBSDBase::TranslateStringToTInAddr(const std::string& ip, void* address,
                                                TNetIPVersion ipVersion) {
    auto* bytes = static_cast<uint8_t*>(address);
    switch (ipVersion) {
    case Net_IPv4: {
        // Each piece must be a decimal number 0..255 and there must be exactly four: a larger piece is
        // refused rather than cut to its low byte, which would name another host.
        uint8_t parsed[4];
        std::string_view rest = ip;
        for (int i = 0; i < 4; ++i) {
            size_t dot = rest.find('.');
            // A dot still left at the fourth piece means a fifth one follows: "1.2.3.4.5" arrives
            // here with "4.5" and is refused.
            if (i == 3 && dot != std::string_view::npos)
                throw EConvertError(FormatEnglish(RSStackInvalidIPv4Address, ip));
            std::string_view piece = rest.substr(0, dot);
            // After the last dot rest becomes empty, so a text with too few pieces hands an empty
            // piece to StrToInt.
            rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
            int value = StrToInt(Trim(piece));
            if (value < 0 || value > 255) throw EConvertError(FormatEnglish(RSStackInvalidIPv4Address, ip));
            parsed[i] = static_cast<uint8_t>(value);
        }
        // Copied only once all four pieces have passed, so a refused text leaves the caller's
        // bytes as they were.
        std::memcpy(bytes, parsed, 4);
        return;
    }
    case Net_IPv6: {
        TIPv6Address words{};
        ParseIPv6Text(ip, words);
        for (int i = 0; i < 8; ++i) {
            // ParseIPv6Text delivers host-order words; 0xFE80 must be stored as the bytes FE 80
            // whatever the machine's byte order.
            uint16_t word = HostToNetwork(words[i]);
            std::memcpy(bytes + 2 * i, &word, sizeof(word));
        }
        return;
    }
    }
    RaiseIPVersionUnsupported();
}

} // namespace jov
