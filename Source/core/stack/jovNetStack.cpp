/*
 * Holds the platform-independent part of the socket layer: the shared stack object and its use
 * count, error raising, address checks, checksums and local address lists. NetStackStartup must
 * have made the lock before IncUsage or DecUsage runs, and a stack class must be set before the
 * first IncUsage, which creates the stack; the last DecUsage frees it. Socket calls report failure
 * through CheckForSocketError, which turns the last error into an exception. Lookups, address
 * enumeration and socket options are left to calls that this code does not define.
 */
#include "jovNetStack.h"

#include <algorithm>
#include <mutex>

#include "Text.h"

namespace jov {

TNetStackPointer GSocketStack;
TNetStackClass GSocketStackClass = nullptr;
// IncUsage and DecUsage change this count under GStackCriticalSection, which is why relaxed access
// is enough there.
std::atomic<int32_t> GSocketStackUsers{0};
std::atomic<TCriticalSection*> GStackCriticalSection{nullptr};
std::atomic<TNetSocketListClass> GSocketListImplClass{nullptr};

int NetIPFamily(TNetIPVersion ipVersion) {
    switch (ipVersion) {
    case Net_IPv4:
        return Net_PF_INET4;
    case Net_IPv6:
        return Net_PF_INET6;
    }
    // Reached only by a value outside the enumeration; the call throws, so the function never ends
    // without a result.
    RaiseIPVersionUnsupported();
}

void RaiseIPVersionUnsupported() {
    throw ENetIPVersionUnsupported();
}

// ---- start-up and the stack's life --------------------------------------------------------------------

void NetStackStartup() {
    // Repeated start-ups end here without allocating; only callers that arrive before the lock is
    // published go on to compete for it.
    if (GStackCriticalSection.load(std::memory_order_acquire) != nullptr) return;
    auto* lock = new TCriticalSection;
    TCriticalSection* expected = nullptr;
    // The lock lives until the process ends; a concurrent start-up that lost keeps the winner's.
    if (!GStackCriticalSection.compare_exchange_strong(expected, lock, std::memory_order_acq_rel))
        delete lock;
    else
        RegisterExpectedLeak(lock);
}

void SetSocketStackClass(TNetStackClass stackClass) {
    // Makes sure the lock exists before it is taken. The new class counts from the next creation;
    // a stack that already exists stays as it is.
    NetStackStartup();
    std::lock_guard<TCriticalSection> guard(*GStackCriticalSection.load(std::memory_order_acquire));
    GSocketStackClass = stackClass;
}

TNetStack* TNetStackPointer::operator->() const {
    TNetStack* stack = Get();
    JOV_ASSERT_MSG(stack != nullptr, "GSocketStack is nil");
    return stack;
}

void TNetStack::IncUsage() {
    TCriticalSection* lock = GStackCriticalSection.load(std::memory_order_acquire);
    if (lock == nullptr) ENetStackError::Toss(std::string(RSStackNilCriticalSectionInc));
    std::lock_guard<TCriticalSection> guard(*lock);
    if (GSocketStackUsers.load(std::memory_order_relaxed) == 0) {
        // A stack that exists while the count is 0 was not created by this method; going on would
        // replace it and lose the pointer.
        if (GSocketStack.Get() != nullptr) ENetStackError::Toss(std::string(RSStackAlreadyCreated));
        if (GSocketStackClass == nullptr) ENetStackError::Toss(std::string(RSStackClassUndefined));
        GSocketStack.Exchange(GSocketStackClass());
    }
    // Counted only after the creation, so a factory that throws leaves the count at 0 and the next
    // call tries again. A second user finds 1 and only raises it to 2.
    GSocketStackUsers.fetch_add(1, std::memory_order_relaxed);
}

void TNetStack::DecUsage() {
    TCriticalSection* lock = GStackCriticalSection.load(std::memory_order_acquire);
    if (lock == nullptr) ENetStackError::Toss(std::string(RSStackNilCriticalSectionDec));
    std::lock_guard<TCriticalSection> guard(*lock);
    // A surplus release is ignored, so the count never drops below 0 and the next IncUsage still
    // sees the first user.
    if (GSocketStackUsers.load(std::memory_order_relaxed) <= 0) return;
    // fetch_sub returns the old value, so 1 means the last user has left. The global pointer is
    // cleared before the object is freed, and both happen under the lock.
    if (GSocketStackUsers.fetch_sub(1, std::memory_order_relaxed) == 1) Free(GSocketStack.Exchange(nullptr));
}

// ---- records ------------------------------------------------------------------------------------------

void TNetPacketInfo::Reset() {
    SourceIP.clear();
    SourcePort = 0;
    SourceIF = 0;
    SourceIPVersion = Net_IPv4;
    DestIP.clear();
    DestPort = 0;
    DestIF = 0;
    DestIPVersion = Net_IPv4;
    TTL = 0;
}

TNetStackLocalAddress::TNetStackLocalAddress(TCollection* collection) : TCollectionItem(collection) {}

TNetStackLocalAddress::TNetStackLocalAddress(TCollection* collection, std::string address,
                                             TNetIPVersion ipVersion)
    : TCollectionItem(collection), IPVersion(ipVersion), IPAddress(std::move(address)) {}

TNetStackLocalAddressIPv4::TNetStackLocalAddressIPv4(TCollection* collection, std::string subNetMask,
                                                     std::string address)
    : TNetStackLocalAddress(collection, std::move(address), Net_IPv4), SubNetMask(std::move(subNetMask)) {}

TNetStackLocalAddressIPv6::TNetStackLocalAddressIPv6(TCollection* collection, std::string address)
    : TNetStackLocalAddress(collection, std::move(address), Net_IPv6) {}

TNetStackLocalAddressList::TNetStackLocalAddressList() : TCollection(ItemClass<TNetStackLocalAddress>()) {}

TNetStackLocalAddress* TNetStackLocalAddressList::Addresses(int index) const {
    return static_cast<TNetStackLocalAddress*>(Items(index));
}

// Compares the texts exactly, without parsing: "::1" does not find an entry stored as
// "0:0:0:0:0:0:0:1". The overload with a version compares in the same way.
int TNetStackLocalAddressList::IndexOfIP(std::string_view ip) const {
    for (int i = 0; i < Count(); ++i)
        if (Addresses(i)->IPAddress == ip) return i;
    return -1;
}

int TNetStackLocalAddressList::IndexOfIP(std::string_view ip, TNetIPVersion ipVersion) const {
    for (int i = 0; i < Count(); ++i) {
        TNetStackLocalAddress* address = Addresses(i);
        if (address->IPVersion == ipVersion && address->IPAddress == ip) return i;
    }
    return -1;
}

// ---- TNetStack ----------------------------------------------------------------------------------------

namespace {

struct TSocketErrorText {
    int Code;
    const char* Text;
};

// Searched from the top by WSTranslateSocketErrorMsg, so the order has no effect on the result as
// long as each code occurs once.
constexpr TSocketErrorText SocketErrorTexts[] = {
    {10004, "Interrupted system call."},
    {10009, "Bad file number."},
    {10013, "Access denied."},
    {10014, "Buffer fault."},
    {10022, "Invalid argument."},
    {10024, "Too many open files."},
    {10035, "Operation would block."},
    {10036, "Operation now in progress."},
    {10037, "Operation already in progress."},
    {10038, "Socket operation on non-socket."},
    {10039, "Destination address required."},
    {10040, "Message too long."},
    {10041, "Protocol wrong type for socket."},
    {10042, "Bad protocol option."},
    {10043, "Protocol not supported."},
    {10044, "Socket type not supported."},
    {10045, "Operation not supported on socket."},
    {10046, "Protocol family not supported."},
    {10047, "Address family not supported by protocol family."},
    {10048, "Address already in use."},
    {10049, "Cannot assign requested address."},
    {10050, "Network is down."},
    {10051, "Network is unreachable."},
    {10052, "Net dropped connection or reset."},
    {10053, "Software caused connection abort."},
    {10054, "Connection reset by peer."},
    {10055, "No buffer space available."},
    {10056, "Socket is already connected."},
    {10057, "Socket is not connected."},
    {10058, "Cannot send or receive after socket is closed."},
    {10059, "Too many references, cannot splice."},
    {10060, "Connection timed out."},
    {10061, "Connection refused."},
    {10062, "Too many levels of symbolic links."},
    {10063, "File name too long."},
    {10064, "Host is down."},
    {10065, "No route to host."},
    {10066, "Directory not empty"},
};

// The text up to the next "." (all of it when there is none); the text keeps what follows.
std::string_view FetchPiece(std::string_view& text) {
    size_t dot = text.find('.');
    std::string_view piece = text.substr(0, dot);
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    return piece;
}

// Text that is no number becomes -1, which the range tests of the callers refuse. Trimming first
// lets spaces around a piece pass.
int PieceValue(std::string_view piece) {
    return ParseIntDef(Trim(piece), -1);
}

} // namespace

TNetStack::TNetStack() = default;

TNetStack::~TNetStack() = default;

std::string TNetStack::ResolveHost(const std::string& host, TNetIPVersion ipVersion) {
    switch (ipVersion) {
    case Net_IPv4:
        // The local name and literal addresses are answered here, so only real names reach
        // LookupHostAddress.
        if (TextEqualsNoCase(host, "LOCALHOST")) return "127.0.0.1";
        if (IsIP(host)) return host;
        return LookupHostAddress(host, Net_IPv4);
    case Net_IPv6: {
        if (TextEqualsNoCase(host, "LOCALHOST")) return "::1";
        // An empty expansion means that the host is no IPv6 literal and has to be looked up. A
        // literal comes back in its expanded form, not as it was written.
        std::string expanded = ExpandIPv6Text(host);
        if (!expanded.empty()) return expanded;
        return LookupHostAddress(host, Net_IPv6);
    }
    }
    RaiseIPVersionUnsupported();
}

// Needs exactly four decimal pieces of 0 to 255. For "1.2.3" the loop uses up all the text, the
// last piece is empty, its value is -1 and the result is False.
bool TNetStack::IsIP(std::string_view text) {
    std::string_view rest = text;
    for (int i = 0; i < 3; ++i) {
        int value = PieceValue(FetchPiece(rest));
        if (value < 0 || value > 255) return false;
    }
    // The fourth piece is everything after the third ".", so "1.2.3.4.5" fails here.
    int value = PieceValue(rest);
    return value >= 0 && value <= 255;
}

int TNetStack::CheckForSocketError(int result) {
    if (result == Net_SOCKET_ERROR) RaiseSocketErrorOf(WSGetLastError());
    return result;
}

int TNetStack::CheckForSocketError(int result, const std::vector<int>& ignore) {
    if (result != Net_SOCKET_ERROR) return result;
    // Read once and kept, so the value tested against the ignore list is the one that is returned
    // or raised.
    int error = WSGetLastError();
    // An ignored error is returned as its own code, not as Net_SOCKET_ERROR, so the caller can
    // tell which of the listed errors occurred.
    if (std::find(ignore.begin(), ignore.end(), error) != ignore.end()) return error;
    RaiseSocketErrorOf(error);
}

void TNetStack::RaiseLastSocketError() {
    RaiseSocketErrorOf(WSGetLastError());
}

void TNetStack::RaiseSocketErrorOf(int error) {
    RaiseSocketError(error);
    // An override that returns still ends the call with the error.
    throw ENetSocketError(error, WSTranslateSocketErrorMsg(error));
}

void TNetStack::RaiseSocketError(int error) {
    // A handle that is no socket gets an exception class of its own, so callers can catch that
    // case apart from other socket errors.
    if (error == Net_WSAENOTSOCK) throw ENetNotASocket(error, WSTranslateSocketErrorMsg(error));
    throw ENetSocketError(error, WSTranslateSocketErrorMsg(error));
}

std::string TNetStack::WSTranslateSocketErrorMsg(int error) {
    // Stays empty for a code that is not in the table; the message then still carries the number.
    std::string_view text;
    for (const TSocketErrorText& entry : SocketErrorTexts)
        if (entry.Code == error) {
            text = entry.Text;
            break;
        }
    return FormatEnglish(RSStackSocketErrorFormat, error, text);
}

TNetStackSocketHandle TNetStack::Accept(TNetStackSocketHandle s, std::string& ip, uint16_t& port) {
    TNetIPVersion ipVersion;
    return Accept(s, ip, port, ipVersion);
}

void TNetStack::GetPeerName(TNetStackSocketHandle s, std::string& ip, uint16_t& port) {
    TNetIPVersion ipVersion;
    GetPeerName(s, ip, port, ipVersion);
}

void TNetStack::GetSocketName(TNetStackSocketHandle s, std::string& ip, uint16_t& port) {
    TNetIPVersion ipVersion;
    GetSocketName(s, ip, port, ipVersion);
}

int TNetStack::SendTo(TNetStackSocketHandle s, const TNetBytes& buffer, int offset, const std::string& ip,
                      uint16_t port, TNetIPVersion ipVersion) {
    return SendTo(s, buffer, offset, -1, ip, port, ipVersion);
}

// Converts each 16-bit word by itself and keeps the order of the words. On a little-endian machine
// 0x2001 becomes 0x0120, so its bytes lie in memory as 20 01.
TIPv6Address TNetStack::HostToNetwork(const TIPv6Address& address) {
    TIPv6Address result;
    for (size_t i = 0; i < result.size(); ++i)
        result[i] = HostToNetwork(address[i]);
    return result;
}

TIPv6Address TNetStack::NetworkToHost(const TIPv6Address& address) {
    TIPv6Address result;
    for (size_t i = 0; i < result.size(); ++i)
        result[i] = NetworkToHost(address[i]);
    return result;
}

void TNetStack::SetKeepAliveValues(TNetStackSocketHandle s, bool enabled, int /*timeMS*/,
                                   int /*intervalMS*/) {
    // Only switches keep-alive on or off; both times are ignored here.
    SetSocketOption(s, Net_SOL_SOCKET, Net_SO_KEEPALIVE, enabled ? 1 : 0);
}

uint16_t TNetStack::CalcCheckSum(const TNetBytes& data) {
    // A 64-bit sum keeps every carry however long the array is; folding then gives the 16-bit
    // one's-complement sum.
    uint64_t sum = 0;
    size_t n = data.size();
    size_t i = 0;
    for (; i + 1 < n; i += 2)
        sum += UInt16AtIndex(data, static_cast<int>(i));
    // An odd last byte is added as a number from 0 to 255, as if its word had a zero high byte.
    if (i < n) sum += data[i];
    // Folding repeats because one pass can carry again: 0x1FFFF gives 0x10000, then 0x0001, and
    // the complement is 0xFFFE. Empty data gives 0xFFFF.
    while (sum >> 16)
        sum = (sum >> 16) + (sum & 0xFFFF);
    return static_cast<uint16_t>(~sum & 0xFFFF);
}

// The stack owns the returned list and refills the same object on each call, so a caller must not
// free it and should copy what it wants to keep.
TStrings* TNetStack::ListLocalIPv4Addresses() {
    if (!FLocalAddresses) FLocalAddresses = MakeOwned<TStringList>();
    TNetStackLocalAddressList addresses;
    // Fetched before the list is touched, so if this throws, the earlier contents remain.
    GetLocalAddressList(&addresses);
    FLocalAddresses->BeginUpdate();
    try {
        FLocalAddresses->Clear();
        for (int i = 0; i < addresses.Count(); ++i)
            if (addresses.Addresses(i)->IPVersion == Net_IPv4)
                FLocalAddresses->Add(addresses.Addresses(i)->IPAddress);
    } catch (...) {
        // BeginUpdate and EndUpdate must pair up on the error path too, or the list would stay in
        // its updating state.
        FLocalAddresses->EndUpdate();
        throw;
    }
    FLocalAddresses->EndUpdate();
    return FLocalAddresses.get();
}

// Appends to the caller's list without clearing it, so existing entries stay and repeated calls
// add the addresses again. With no addresses at all the list gets no update calls.
void TNetStack::AddLocalAddressesToList(TStrings* list) {
    TNetStackLocalAddressList addresses;
    GetLocalAddressList(&addresses);
    if (addresses.Count() == 0) return;
    list->BeginUpdate();
    try {
        for (int i = 0; i < addresses.Count(); ++i)
            if (addresses.Addresses(i)->IPVersion == Net_IPv4) list->Add(addresses.Addresses(i)->IPAddress);
    } catch (...) {
        list->EndUpdate();
        throw;
    }
    list->EndUpdate();
}

// The first in the order that GetLocalAddressList delivers; empty when the machine reports no IPv4
// address.
std::string TNetStack::FirstLocalIPv4Address() {
    TNetStackLocalAddressList addresses;
    GetLocalAddressList(&addresses);
    for (int i = 0; i < addresses.Count(); ++i)
        if (addresses.Addresses(i)->IPVersion == Net_IPv4) return addresses.Addresses(i)->IPAddress;
    return {};
}

bool TNetStack::IsValidIPv4MulticastGroup(std::string_view ip) {
    if (!IsIP(ip)) return false;
    std::string_view rest = ip;
    int first = PieceValue(FetchPiece(rest));
    return first >= 224 && first <= 239;
}

bool TNetStack::IsValidIPv6MulticastGroup(std::string_view ip) {
    // Multicast is ff00::/8: the first word's high byte, not the first two characters of its text
    // ("ff0::1" is 0FF0::1, no multicast group).
    TIPv6Address words{};
    bool error = false;
    TryParseIPv6Text(ip, words, error);
    // For "ff02::1" the first word is 0xFF02 and the mask leaves 0xFF00, a match; for 0x0FF0 it
    // leaves 0x0F00. The error test comes first, as the words mean nothing after a failed parse.
    return !error && (words[0] & 0xFF00) == 0xFF00;
}

// ---- socket lists -------------------------------------------------------------------------------------

TNetSocketList::TNetSocketList() = default;

TNetSocketList::~TNetSocketList() = default;

// The base version waits for nothing and reports nothing ready; the real wait belongs to the
// registered list class.
bool TNetSocketList::Select(TNetSocketList*, TNetSocketList*, TNetSocketList*, int) {
    return false;
}

TNetSocketList* TNetSocketList::CreateSocketList() {
    TNetSocketListClass listClass = GSocketListImplClass.load(std::memory_order_acquire);
    // A list class must be registered before the first list is made; without one this raises and
    // does not return null.
    if (listClass == nullptr) ENetStackError::Toss(std::string(RSStackSocketListClassUndefined));
    return listClass();
}

} // namespace jov
