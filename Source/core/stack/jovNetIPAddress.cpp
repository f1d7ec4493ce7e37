/*
 * Holds one address as host-order numbers and converts it from text, to text and to bytes. Both
 * factories report bad text as a null result, and CompareAddress builds on them to parse its
 * argument. AddrType decides which of the two number fields counts; the other keeps its zero
 * default in objects made here.
 */
#include "jovNetIPAddress.h"

#include <cstring>

namespace jov {

TOwned<TNetIPAddress> TNetIPAddress::MakeAddressObject(std::string_view text) {
    TOwned<TNetIPAddress> result = MakeAddressObject(text, Net_IPv6);
    if (!result) result = MakeAddressObject(text, Net_IPv4);
    return result;
}

TOwned<TNetIPAddress> TNetIPAddress::MakeAddressObject(std::string_view text, TNetIPVersion ipVersion) {
    bool error = true;
    switch (ipVersion) {
    case Net_IPv4: {
        // IPv4TextToUInt32 refuses a part above 255, a negative part and a fifth part instead of keeping
        // low bytes, so "127.0.0.256" is no address rather than 127.0.0.0.
        uint32_t value = IPv4TextToUInt32(text, error);
        if (error) return nullptr;
        TOwned<TNetIPAddress> result = MakeOwned<TNetIPAddress>();
        result->AddrType = Net_IPv4;
        result->IPv4 = value;
        return result;
    }
    case Net_IPv6: {
        TIPv6Address words{};
        TryParseIPv6Text(text, words, error);
        if (error) return nullptr;
        TOwned<TNetIPAddress> result = MakeOwned<TNetIPAddress>();
        result->AddrType = Net_IPv6;
        result->IPv6 = words;
        return result;
    }
    }
    return nullptr;
}

int TNetIPAddress::CompareAddress(std::string_view text, bool& error) const {
    error = true;
    TOwned<TNetIPAddress> other = MakeAddressObject(text);
    if (!other || other->AddrType != AddrType) return 0;
    error = false;
    if (AddrType == Net_IPv4) {
        if (IPv4 == other->IPv4) return 0;
        return IPv4 < other->IPv4 ? -1 : 1;
    }
    // The first differing word decides, from the most significant on: 2001:db8::1 against
    // 2001:db9:: differs at index 1, 0x0DB8 < 0x0DB9, so the result is -1 whatever follows.
    for (size_t i = 0; i < IPv6.size(); ++i)
        if (IPv6[i] != other->IPv6[i]) return IPv6[i] < other->IPv6[i] ? -1 : 1;
    return 0;
}

TNetBytes TNetIPAddress::HToNBytes() const {
    TNetBytes result;
    switch (AddrType) {
    case Net_IPv4:
        result.resize(4);
        LongToBytesAt(GSocketStack->HostToNetwork(IPv4), result, 0);
        break;
    case Net_IPv6:
        result.resize(16);
        IPv6ToBytesAt(GSocketStack->HostToNetwork(IPv6), result, 0);
        break;
    }
    return result;
}

std::string TNetIPAddress::IPv4AsString() const {
    return AddrType == Net_IPv4 ? UInt32ToIPv4Text(IPv4) : std::string();
}

std::string TNetIPAddress::IPv6AsString() const {
    return AddrType == Net_IPv6 ? IPv6WordsToText(IPv6) : std::string();
}

std::string TNetIPAddress::IPAsString() const {
    switch (AddrType) {
    case Net_IPv4:
        return IPv4AsString();
    case Net_IPv6:
        return IPv6AsString();
    }
    return {};
}

} // namespace jov
