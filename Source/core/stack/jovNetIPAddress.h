// An IPv4 or IPv6 address as numbers, with its texts and its network-order bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "jovNetGlobal.h"
#include "jovNetStack.h"

namespace jov {

class TNetIPAddress : public TObject {
public:
    // Host order.
    uint32_t IPv4 = 0;
    TNetIPVersion AddrType = Net_IPv4;
    // Host order.
    TIPv6Address IPv6{};

    // Tries IPv6 first, then IPv4 (the forms IPv4TextToUInt32 reads; a part above 255, a negative
    // part or a fifth part is no IPv4 address); nullptr when the text is neither.
    static TOwned<TNetIPAddress> MakeAddressObject(std::string_view text);
    // Only the given version; nullptr when the text is no address of it.
    static TOwned<TNetIPAddress> MakeAddressObject(std::string_view text, TNetIPVersion ipVersion);

    // -1, 0 or 1 as this address is below, equal to or above the text's address (unsigned comparison).
    // error is set, and 0 returned, when the text is no address or of the other version.
    int CompareAddress(std::string_view text, bool& error) const;

    // 4 bytes for IPv4, 16 for IPv6, in network order (converted by GSocketStack, which must exist).
    TNetBytes HToNBytes() const;

    // Dotted decimal; '' when the object holds IPv6.
    std::string IPv4AsString() const;
    // Eight groups of 4 upper-case hexadecimal digits joined by ":"; '' when it holds IPv4.
    std::string IPv6AsString() const;
    std::string IPAsString() const;
};

} // namespace jov
