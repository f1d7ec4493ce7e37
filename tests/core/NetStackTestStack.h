// A socket stack without sockets: its raw calls record what they were given and answer what the test
// set, so the shared logic of TNetStack and TNetStackBSDBase can be checked on its own.
#pragma once

#include <arpa/inet.h>
#include <endian.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "jovNetStackBSDBase.h"

namespace jov::testing {

// One record for each option call. After a set call Value holds the bytes passed in; after a get
// call it holds zeros, and only its size, the length the caller offered, means something.
struct TRecordedOption {
    TNetSocketOptionLevel Level = 0;
    TNetSocketOption Name = 0;
    std::vector<uint8_t> Value;
};

// An override hides the other overloads of its name, so the using lines keep those of the base
// callable. The static members are atomic because racing users construct stacks on several
// threads. The recording fields are plain, so calls that record must come from one thread at a
// time.
class TTestStack : public TNetStackBSDBase {
public:
    using TNetStack::Accept;
    using TNetStack::GetPeerName;
    using TNetStack::GetSocketName;
    using TNetStackBSDBase::GetSocketOption;
    using TNetStackBSDBase::SendTo;
    using TNetStackBSDBase::SetSocketOption;

    // Process-wide counts of stack objects, to see which users made or freed one.
    static inline std::atomic<int> Live{0};
    // Counts finished constructions and never goes down, unlike Live.
    static inline std::atomic<int> Created{0};
    // The next constructions raise while set.
    static inline std::atomic<bool> FailConstruction{false};
    // Each construction sleeps this long, to widen the window for racing users.
    static inline std::atomic<int> ConstructionDelayMS{0};

    TTestStack() {
        // Thrown before the counters move. No destructor runs for an object whose constructor
        // threw, so an earlier increment of Live would never be undone.
        if (FailConstruction.load()) throw ENetStackInitializationFailed("test stack refused to start");
        if (int delay = ConstructionDelayMS.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        // Counted after the sleep, so Live does not show a stack that is still being built.
        Live.fetch_add(1);
        Created.fetch_add(1);
    }
    ~TTestStack() override { Live.fetch_sub(1); }

    // ---- what the raw calls answer ----
    int LastError = 0;
    int RawResult = 0; // RecvOnSocket, SendOnSocket, RecvFrom (-1 = failure)
    TNetStackSocketHandle NextSocket = 7;
    std::vector<std::string> ServiceNames;
    bool ServiceLookupFails = false;
    std::vector<std::pair<TNetIPVersion, std::string>> LocalAddresses;
    std::string LookupAnswer = "192.0.2.1";
    int32_t OptionAnswer = 0;

    // ---- what the raw calls were given ----
    int Calls = 0;
    // Only the address, for comparing with the caller's buffer. It may dangle once the call is
    // over, so sent bytes are read from LastSent.
    const void* LastBuffer = nullptr;
    // -1 marks that no call has come yet, since 0 is a possible length and a possible flags value.
    int LastLength = -1;
    int LastFlags = -1;
    std::vector<uint8_t> LastSent;
    std::vector<TRecordedOption> Options;
    std::vector<std::pair<std::string, TNetIPVersion>> Lookups;
    int LastFamily = -1, LastType = -1, LastProtocol = -1;
    bool LastOverlapped = false;
    std::string LastIP;
    uint16_t LastPort = 0;
    TNetIPVersion LastIPVersion = Net_IPv4;

    // ---- TNetStack ----
    TNetStackSocketHandle Accept(TNetStackSocketHandle, std::string& ip, uint16_t& port,
                                 TNetIPVersion& ipVersion) override {
        // The peer is fixed, and only the returned handle can be chosen, through NextSocket.
        ip = "192.0.2.9";
        port = 4000;
        ipVersion = Net_IPv4;
        return NextSocket;
    }
    void Bind(TNetStackSocketHandle, const std::string&, uint16_t, TNetIPVersion) override {}
    void Connect(TNetStackSocketHandle, const std::string&, uint16_t, TNetIPVersion) override {}
    void Disconnect(TNetStackSocketHandle) override {}
    int IOControl(TNetStackSocketHandle, uint32_t, uint32_t&) override { return 0; }
    void GetPeerName(TNetStackSocketHandle, std::string& ip, uint16_t& port,
                     TNetIPVersion& ipVersion) override {
        // Differs from the answer of GetSocketName in address, port and version, so a mix-up of
        // the two calls shows.
        ip = "::1";
        port = 80;
        ipVersion = Net_IPv6;
    }
    void GetSocketName(TNetStackSocketHandle, std::string& ip, uint16_t& port,
                       TNetIPVersion& ipVersion) override {
        ip = "127.0.0.1";
        port = 8080;
        ipVersion = Net_IPv4;
    }
    std::string HostByAddress(const std::string&, TNetIPVersion) override { return "host.test"; }
    // The conversions are real ones: on a little-endian host 0x1234 becomes 0x3412, and a
    // big-endian host leaves it as it is.
    uint16_t HostToNetwork(uint16_t value) override { return htons(value); }
    uint32_t HostToNetwork(uint32_t value) override { return htonl(value); }
    uint64_t HostToNetwork(uint64_t value) override { return htobe64(value); }
    using TNetStack::HostToNetwork;
    void Listen(TNetStackSocketHandle, int) override {}
    int WSGetLastError() override { return LastError; }
    void WSSetLastError(int error) override { LastError = error; }
    uint16_t NetworkToHost(uint16_t value) override { return ntohs(value); }
    uint32_t NetworkToHost(uint32_t value) override { return ntohl(value); }
    uint64_t NetworkToHost(uint64_t value) override { return be64toh(value); }
    using TNetStack::NetworkToHost;
    int ReceiveMsg(TNetStackSocketHandle, TNetBytes&, TNetPacketInfo&) override { return 0; }
    bool SupportsIPv4() override { return true; }
    bool SupportsIPv6() override { return true; }
    void WriteChecksum(TNetStackSocketHandle, TNetBytes&, int, const std::string&, uint16_t,
                       TNetIPVersion) override {}
    // Each item enters the list through its constructor argument. Entries keep the order of
    // LocalAddresses and are added after whatever the list already holds.
    void GetLocalAddressList(TNetStackLocalAddressList* addresses) override {
        for (const auto& [version, address] : LocalAddresses) {
            if (version == Net_IPv4)
                New<TNetStackLocalAddressIPv4>(addresses, "255.255.255.0", address);
            else
                New<TNetStackLocalAddressIPv6>(addresses, address);
        }
    }

    // ---- TNetStackBSDBase ----
    int CloseSocketHandle(TNetStackSocketHandle) override { return 0; }
    int RecvOnSocket(TNetStackSocketHandle, void* buffer, int length, int flags) override {
        // Calls counts sending, receiving and socket creation. Options and look-ups are not
        // counted here, as the sizes of their own lists tell their number.
        ++Calls;
        LastBuffer = buffer;
        LastLength = length;
        LastFlags = flags;
        // The buffer is left untouched even when RawResult claims that bytes arrived, so a test
        // must not expect data in it.
        return RawResult;
    }
    int SendOnSocket(TNetStackSocketHandle, const void* buffer, int length, int flags) override {
        ++Calls;
        Record(buffer, length, flags);
        return RawResult;
    }
    int ShutdownSocket(TNetStackSocketHandle, int) override { return 0; }
    // Accepts even values outside the enum, so a refused version in a test comes from the shared
    // code.
    bool CheckIPVersionSupport(TNetIPVersion) override { return true; }
    void GetSocketOption(TNetStackSocketHandle, TNetSocketOptionLevel level, TNetSocketOption optName,
                         void* optVal, int& optLen) override {
        Options.push_back({level, optName, std::vector<uint8_t>(static_cast<size_t>(optLen))});
        // Four bytes are written whatever length came in, so the caller's buffer must hold at
        // least an int32_t. optLen then reports 4.
        std::memcpy(optVal, &OptionAnswer, sizeof(OptionAnswer));
        optLen = sizeof(OptionAnswer);
    }
    void SetSocketOption(TNetStackSocketHandle, TNetSocketOptionLevel level, TNetSocketOption optName,
                         const void* optVal, int optLen) override {
        // The bytes are copied because optVal belongs to the caller and may be gone when the test
        // looks.
        const auto* bytes = static_cast<const uint8_t*>(optVal);
        Options.push_back({level, optName, std::vector<uint8_t>(bytes, bytes + optLen)});
    }
    uint16_t WSGetServByName(const std::string&) override { return 0; }
    void AddServByPortToList(uint16_t, TStrings* list) override {
        for (const std::string& name : ServiceNames)
            list->Add(name);
        // Raised after the names were added, so a test can see what becomes of a partly filled
        // list.
        if (ServiceLookupFails) RaiseSocketError(11004);
    }
    int RecvFrom(TNetStackSocketHandle, void* buffer, int length, int flags, std::string& ip, uint16_t& port,
                 TNetIPVersion& ipVersion) override {
        ++Calls;
        LastBuffer = buffer;
        LastLength = length;
        LastFlags = flags;
        // The sender is filled in even when RawResult is 0 or -1.
        ip = "198.51.100.7";
        port = 5353;
        ipVersion = Net_IPv4;
        return RawResult;
    }
    // There is no result to return, so RawResult has no effect here.
    void WSSendTo(TNetStackSocketHandle, const void* buffer, int length, int flags, const std::string& ip,
                  uint16_t port, TNetIPVersion ipVersion) override {
        ++Calls;
        Record(buffer, length, flags);
        LastIP = ip;
        LastPort = port;
        LastIPVersion = ipVersion;
    }
    TNetStackSocketHandle WSSocket(int family, TNetSocketType socketType, TNetSocketProtocol protocol,
                                   bool overlapped) override {
        ++Calls;
        LastFamily = family;
        LastType = socketType;
        LastProtocol = protocol;
        LastOverlapped = overlapped;
        // The same handle comes back for each call until the test changes NextSocket.
        return NextSocket;
    }
    void SetBlocking(TNetStackSocketHandle, bool) override {}
    // Expects the error code itself, as CheckForSocketError returns it for an ignored error. A
    // plain -1 does not count as blocking.
    bool WouldBlock(int result) override { return result == Net_WSAEWOULDBLOCK; }

protected:
    std::string LookupHostAddress(const std::string& host, TNetIPVersion ipVersion) override {
        // An entry here means that ResolveHost could not answer on its own. The answer is the same
        // for both versions, so an IPv6 look-up gets IPv4 text too unless the test changes
        // LookupAnswer.
        Lookups.emplace_back(host, ipVersion);
        return LookupAnswer;
    }
    std::string ReadLocalHostName() override { return "testhost"; }

private:
    void Record(const void* buffer, int length, int flags) {
        LastBuffer = buffer;
        LastLength = length;
        LastFlags = flags;
        const auto* bytes = static_cast<const uint8_t*>(buffer);
        // A zero or negative length gives an empty copy instead of an invalid range, while
        // LastLength keeps the number as it was passed.
        LastSent.assign(bytes, bytes + (length > 0 ? length : 0));
    }
};

// Installs the test stack as the stack class for one test and puts the previous class back after it.
// The test starts with no stack users; it must leave none either.
class TTestStackClassScope {
public:
    TTestStackClassScope() {
        // Start-up comes before the globals are read, since the pointer to the lock is
        // dereferenced right below.
        NetStackStartup();
        {
            // The inner block ends the guard before SetSocketStackClass is called, so the lock is
            // not held during that call.
            std::lock_guard<TCriticalSection> guard(*GStackCriticalSection.load());
            FPrevious = GSocketStackClass;
        }
        SetSocketStackClass(StackClassOf<TTestStack>());
    }
    // Restores the saved class even if the test set another one or null in the meantime.
    ~TTestStackClassScope() { SetSocketStackClass(FPrevious); }

private:
    TNetStackClass FPrevious = nullptr;
};

} // namespace jov::testing
