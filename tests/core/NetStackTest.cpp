/*
 * Tests the user count of the process-wide socket stack, and the stack's plain logic on a private
 * object. The counting tests install TTestStack as the stack class, call TNetStack::IncUsage and
 * DecUsage from one or eight threads, and compare GSocketStack and GSocketStackUsers with the
 * static counters of TTestStack. The logic tests set fields of their own TTestStack, call shared
 * code on it and read back what its overridden calls recorded. A few tests need no stack object.
 * Globals and static counters outlive a test, so a usage taken must be given back and a replaced
 * class restored before the next test.
 */
#include "jovNetStack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "NetStackTestStack.h"

using namespace jov;
using jov::testing::TTestStack;
using jov::testing::TTestStackClassScope;

namespace {

// Every test here starts and ends without stack users.
class NetStackUsage : public ::testing::Test {
protected:
    void SetUp() override {
        // A leftover user would make the next IncUsage share an old stack instead of creating one.
        // The fatal assertion keeps the test body from running in that state.
        ASSERT_EQ(GSocketStackUsers.load(), 0) << "another test left a stack user behind";
        ASSERT_EQ(GSocketStack.Get(), nullptr);
        TTestStack::FailConstruction = false;
        TTestStack::ConstructionDelayMS = 0;
        // Created only grows over the whole process, so tests work with the difference from this
        // value: 5 here and 7 later means two new stacks.
        FCreatedBefore = TTestStack::Created.load();
    }
    void TearDown() override {
        // The switches are static and would reach into later tests. GoogleTest runs this step even
        // after a fatal failure in the body, so they are cleared in that case too.
        TTestStack::FailConstruction = false;
        TTestStack::ConstructionDelayMS = 0;
        EXPECT_EQ(GSocketStackUsers.load(), 0);
        EXPECT_EQ(GSocketStack.Get(), nullptr);
        EXPECT_EQ(TTestStack::Live.load(), 0);
    }
    int CreatedSinceSetUp() const { return TTestStack::Created.load() - FCreatedBefore; }

    // Being a member, it installs the test class before SetUp runs and restores the previous one
    // after TearDown, so the checks in both see the test class in place.
    TTestStackClassScope FClass;
    int FCreatedBefore = 0;
};

// A test stack that is not the process-wide one, for the logic that needs no users.
class NetStackLogic : public ::testing::Test {
protected:
    // Each test gets a new fixture and so a fresh stack with default fields. Constructing it
    // raises Live and Created as well, so it must be gone before a NetStackUsage test expects Live
    // to be 0.
    TOwned<TTestStack> FStack = MakeOwned<TTestStack>();
};

} // namespace

TEST_F(NetStackUsage, FirstUserCreatesAndLastUserFrees) {
    TNetStack::IncUsage();
    TNetStack* first = GSocketStack;
    ASSERT_NE(first, nullptr);
    // The cast proves that the stack came from the installed class and not from another one.
    EXPECT_NE(dynamic_cast<TTestStack*>(first), nullptr);
    EXPECT_EQ(GSocketStackUsers.load(), 1);

    TNetStack::IncUsage();
    EXPECT_EQ(GSocketStack.Get(), first) << "a second user shares the stack";
    EXPECT_EQ(GSocketStackUsers.load(), 2);
    EXPECT_EQ(CreatedSinceSetUp(), 1);

    TNetStack::DecUsage();
    EXPECT_EQ(GSocketStack.Get(), first);
    EXPECT_EQ(TTestStack::Live.load(), 1);
    TNetStack::DecUsage();
    EXPECT_EQ(GSocketStack.Get(), nullptr);
    EXPECT_EQ(TTestStack::Live.load(), 0);

    // At zero users a further call changes nothing.
    TNetStack::DecUsage();
    // Were the count to fall to -1 here, the next IncUsage would bring it to 0 and not to the 1 of
    // a first user.
    EXPECT_EQ(GSocketStackUsers.load(), 0);

    // A new first user makes a new stack.
    TNetStack::IncUsage();
    // Two in all: the stack freed above and this one. The second user in between added none.
    EXPECT_EQ(CreatedSinceSetUp(), 2);
    TNetStack::DecUsage();
}

TEST_F(NetStackUsage, FailedCreationLeavesTheCountAlone) {
    // The constructor throws before it touches Live or Created, so the failed attempt leaves both
    // counters as they were.
    TTestStack::FailConstruction = true;
    EXPECT_THROW(TNetStack::IncUsage(), ENetStackInitializationFailed);
    EXPECT_EQ(GSocketStackUsers.load(), 0);
    EXPECT_EQ(GSocketStack.Get(), nullptr);

    // The lock was released: the next user gets a stack.
    TTestStack::FailConstruction = false;
    TNetStack::IncUsage();
    EXPECT_NE(GSocketStack.Get(), nullptr);
    TNetStack::DecUsage();
}

TEST_F(NetStackUsage, MissingStackClassIsAnError) {
    // No clean-up is needed here: the destructor of FClass puts back the class it saved, whatever
    // is set by then.
    SetSocketStackClass(nullptr);
    try {
        TNetStack::IncUsage();
        FAIL() << "no error";
    } catch (const ENetStackError& e) {
        EXPECT_EQ(e.Message(), "Stack Class is undefined.");
    }
    EXPECT_EQ(GSocketStackUsers.load(), 0);
    EXPECT_EQ(GSocketStack.Get(), nullptr);
}

// Users come and go on many threads at once; the stack is made only by a first user and freed only by
// a last one, and a thread holding a usage always sees a live stack.
TEST_F(NetStackUsage, ConcurrentUsersShareOneStack) {
    // A construction takes at least 1 ms, so other threads arrive while a first user is still
    // creating. With 8 x 200 = 1600 usages, the sleeps add about 1.6 s at worst.
    TTestStack::ConstructionDelayMS = 1;
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    // The threads only count, and the main thread asserts once after joining them. A broken count
    // would otherwise give up to two reports for each of the 1600 rounds.
    std::atomic<int> problems{0};
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            // Without the barrier the early threads could finish many rounds before the last one
            // is even started.
            start.arrive_and_wait();
            for (int i = 0; i < kRounds; ++i) {
                TNetStack::IncUsage();
                TNetStack* stack = GSocketStack;
                // Live must be exactly 1 here: 2 would mean that two first users each made a
                // stack, 0 that a last user freed it while this thread held a usage.
                if (stack == nullptr || TTestStack::Live.load() != 1) ++problems;
                // Use the object while holding the usage (a freed one would show under the sanitizers).
                if (stack != nullptr && stack->WSTranslateSocketErrorMsg(10061).empty()) ++problems;
                TNetStack::DecUsage();
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(problems.load(), 0);
    // The exact number depends on scheduling. It is 1 if the count never drops to 0 between
    // rounds, and can reach 1600 if no two usages overlap, so only the lower bound is checked.
    EXPECT_GE(CreatedSinceSetUp(), 1);
}

TEST_F(NetStackUsage, ConcurrentFirstUsersCreateExactlyOne) {
    // The first creator sleeps 20 ms, which gives the other seven time to enter IncUsage before a
    // stack exists.
    TTestStack::ConstructionDelayMS = 20;
    constexpr int kThreads = 8;
    std::barrier start(kThreads);
    // Each thread writes only its own element and the vector is not resized, so no lock is needed.
    // The joins make the values visible to the main thread.
    std::vector<TNetStack*> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            TNetStack::IncUsage();
            seen[t] = GSocketStack;
        });
    for (auto& thread : threads)
        thread.join();
    // Nobody has called DecUsage yet, so the count cannot have returned to 0 and a second creation
    // has no excuse.
    EXPECT_EQ(CreatedSinceSetUp(), 1);
    EXPECT_EQ(GSocketStackUsers.load(), kThreads);
    for (TNetStack* stack : seen)
        EXPECT_EQ(stack, GSocketStack.Get());

    // The joined threads must go first: the loop below joins the whole vector, and joining a
    // thread a second time throws.
    threads.clear();
    std::barrier stop(kThreads);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            stop.arrive_and_wait();
            // All eight usages end together, and whichever call comes last has to free the stack.
            TNetStack::DecUsage();
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(GSocketStack.Get(), nullptr);
    EXPECT_EQ(TTestStack::Live.load(), 0);
}

TEST_F(NetStackLogic, ErrorMessagesCarryTheCodeAndItsText) {
    const struct {
        int code;
        const char* text;
    } cases[] = {
        {10004, "Interrupted system call."},
        {10013, "Access denied."},
        {10035, "Operation would block."},
        {10038, "Socket operation on non-socket."},
        {10047, "Address family not supported by protocol family."},
        {10048, "Address already in use."},
        {10054, "Connection reset by peer."},
        {10060, "Connection timed out."},
        {10061, "Connection refused."},
        {10065, "No route to host."},
        {10066, "Directory not empty"},
        // Codes without a text end after the line break.
        {10067, ""},
        {11001, ""},
        {0, ""},
        {-1, ""},
    };
    // The prefix, the code and the line break come even without a text: 10054 gives "Socket Error
    // # 10054\r\nConnection reset by peer.", while 0 gives just "Socket Error # 0\r\n".
    for (const auto& c : cases)
        EXPECT_EQ(FStack->WSTranslateSocketErrorMsg(c.code),
                  "Socket Error # " + std::to_string(c.code) + "\r\n" + c.text);
}

TEST_F(NetStackLogic, RaisedErrorsCarryCodeAndMessage) {
    // Handlers are tried in order, so ENetNotASocket stands first. Below the handler for
    // ENetSocketError, it would miss an error that is both, and the wrong type would go unnoticed.
    try {
        FStack->RaiseSocketError(10054);
        FAIL() << "no error";
    } catch (const ENetNotASocket&) {
        FAIL() << "10054 is no ENetNotASocket";
    } catch (const ENetSocketError& e) {
        EXPECT_EQ(e.LastError, 10054);
        EXPECT_EQ(e.Message(), "Socket Error # 10054\r\nConnection reset by peer.");
    }
    try {
        // Code 10038 is the one raised with a type of its own, which still carries the code and
        // the usual message.
        FStack->RaiseSocketError(10038);
        FAIL() << "no error";
    } catch (const ENetNotASocket& e) {
        EXPECT_EQ(e.LastError, 10038);
        EXPECT_EQ(e.Message(), "Socket Error # 10038\r\nSocket operation on non-socket.");
    }
    // WSGetLastError of the test stack returns this field, so it plays the part of the system's
    // last error.
    FStack->LastError = 10061;
    try {
        FStack->RaiseLastSocketError();
        FAIL() << "no error";
    } catch (const ENetSocketError& e) {
        EXPECT_EQ(e.LastError, 10061);
        EXPECT_EQ(e.Message(), "Socket Error # 10061\r\nConnection refused.");
    }
}

TEST_F(NetStackLogic, CheckForSocketErrorRaisesOnlyForMinusOne) {
    // An error is pending throughout, which shows that the result decides and not the last error:
    // even -2 is handed back unchanged.
    FStack->LastError = 10035;
    for (int result : {0, 1, 512, -2})
        EXPECT_EQ(FStack->CheckForSocketError(result), result);
    // For a failure with a listed code the caller gets the code itself, 10035, and not the -1 it
    // passed in.
    EXPECT_EQ(FStack->CheckForSocketError(-1, {10035}), 10035) << "an ignored code is returned";
    EXPECT_EQ(FStack->CheckForSocketError(-1, {10060, 10035}), 10035);
    EXPECT_EQ(FStack->CheckForSocketError(7, {10035}), 7);
    try {
        FStack->CheckForSocketError(-1);
        FAIL() << "no error";
    } catch (const ENetSocketError& e) {
        EXPECT_EQ(e.LastError, 10035);
    }
    FStack->LastError = 10054;
    try {
        // The list excuses only the codes in it: 10054 is not listed and is raised as if there
        // were no list.
        FStack->CheckForSocketError(-1, {10035});
        FAIL() << "no error";
    } catch (const ENetSocketError& e) {
        EXPECT_EQ(e.LastError, 10054);
    }
}

TEST(NetStackIsIP, DottedQuadsOnly) {
    // Four numbers from 0 to 255 are needed, and blanks around a number are allowed. An empty part
    // refuses the text, so "1..3.4" and the trailing dot of "1.2.3.4." both fail, as does IPv6
    // text.
    const struct {
        const char* text;
        bool ip;
    } cases[] = {
        {"1.2.3.4", true},    {"0.0.0.0", true},    {"255.255.255.255", true}, {" 10 . 0 .0. 1 ", true},
        {"1.2.3", false},     {"1.2.3.4.5", false}, {"1.2.3.256", false},      {"127.0.0.256", false},
        {"256.1.1.1", false}, {"-1.2.3.4", false},  {"1.2.3.-4", false},       {"", false},
        {"a.b.c.d", false},   {"1..3.4", false},    {"1.2.3.4.", false},       {"localhost", false},
        {"::1", false},       {"1.2.3.x", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TNetStack::IsIP(c.text), c.ip) << c.text;
}

TEST_F(NetStackLogic, ResolveHostAnswersAddressesWithoutLookup) {
    const struct {
        const char* host;
        TNetIPVersion version;
        const char* expected;
    } cases[] = {
        {"localhost", Net_IPv4, "127.0.0.1"}, {"LocalHost", Net_IPv4, "127.0.0.1"},
        {"LOCALHOST", Net_IPv6, "::1"},       {"localHOST", Net_IPv6, "::1"},
        {"10.0.0.1", Net_IPv4, "10.0.0.1"},   {"fe80::1", Net_IPv6, "FE80:0:0:0:0:0:0:1"},
        {"::1", Net_IPv6, "0:0:0:0:0:0:0:1"}, {"::ffff:10.0.0.1", Net_IPv6, "0:0:0:0:0:FFFF:0A00:0001"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FStack->ResolveHost(c.host, c.version), c.expected) << c.host;
    // Lookups is filled by LookupHostAddress alone, so an empty list proves that no case got that
    // far.
    EXPECT_TRUE(FStack->Lookups.empty());
}

TEST_F(NetStackLogic, ResolveHostLooksUpNames) {
    EXPECT_EQ(FStack->ResolveHost("www.example.test", Net_IPv4), "192.0.2.1");
    // Text that is no address of the requested version is treated as a name: 256 is above 255
    // here, and below an IPv4 address is asked for as IPv6.
    EXPECT_EQ(FStack->ResolveHost("127.0.0.256", Net_IPv4), "192.0.2.1") << "no IPv4 text";
    EXPECT_EQ(FStack->ResolveHost("10.0.0.1", Net_IPv6), "192.0.2.1") << "no IPv6 text";
    // Fatal, because the elements are indexed next.
    ASSERT_EQ(FStack->Lookups.size(), 3u);
    EXPECT_EQ(FStack->Lookups[0], std::make_pair(std::string("www.example.test"), Net_IPv4));
    EXPECT_EQ(FStack->Lookups[1], std::make_pair(std::string("127.0.0.256"), Net_IPv4));
    EXPECT_EQ(FStack->Lookups[2], std::make_pair(std::string("10.0.0.1"), Net_IPv6));
}

TEST_F(NetStackLogic, UnknownIPVersionIsRefused) {
    const auto bad = static_cast<TNetIPVersion>(2);
    try {
        // Even localhost, which needs no look-up, is refused, so the version is checked for it
        // too.
        FStack->ResolveHost("localhost", bad);
        FAIL() << "no error";
    } catch (const ENetIPVersionUnsupported& e) {
        EXPECT_EQ(e.Message(), "The requested IPVersion / Address family is not supported.");
    }
    // These are the Windows family numbers, where IPv6 is 23. The constants of the system's own
    // headers may differ, as on Linux, where it is 10.
    EXPECT_EQ(NetIPFamily(Net_IPv4), 2);
    EXPECT_EQ(NetIPFamily(Net_IPv6), 23);
    EXPECT_THROW(NetIPFamily(bad), ENetIPVersionUnsupported);
}

TEST_F(NetStackLogic, MulticastGroups) {
    const struct {
        const char* text;
        bool v4, v6;
    } cases[] = {
        {"224.0.0.1", true, false},  {"239.255.255.255", true, false}, {"223.255.255.255", false, false},
        {"240.0.0.1", false, false}, {"224.0.0", false, false},        {"224.0.0.256", false, false},
        {"ff02::1", false, true},    {"FF05::1:3", false, true},       {"ff00::", false, true},
        {"fe80::1", false, false},   {"ff0::1", false, false},         {"::ffff:224.0.0.1", false, false},
        {"", false, false},          {"ff02::1::2", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FStack->IsValidIPv4MulticastGroup(c.text), c.v4) << c.text;
        EXPECT_EQ(FStack->IsValidIPv6MulticastGroup(c.text), c.v6) << c.text;
    }
}

TEST_F(NetStackLogic, ChecksumFollowsRfc1071) {
    // The example of RFC 1071: the sum of the big-endian words is DDF2, so the checksum is 220D; in host
    // order it is those bytes read as a host word.
    const TNetBytes data = {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7};
    const TNetBytes expectedBytes = {0x22, 0x0D};
    EXPECT_EQ(FStack->CalcCheckSum(data), UInt16AtIndex(expectedBytes));

    // Writing the checksum after the data makes the sum check out to 0.
    for (TNetBytes sample : {TNetBytes{0x45, 0x00, 0x00, 0x1C, 0x12, 0x34}, TNetBytes{0xFF, 0xFF, 0x00, 0x01},
                             TNetBytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}}) {
        uint16_t sum = FStack->CalcCheckSum(sample);
        sample.resize(sample.size() + 2);
        // The samples have an even length, so the checksum fills a word of its own: six bytes grow
        // to eight and it goes to index 6. Data sum and complement then add up to FFFF, whose
        // complement is 0.
        WordToBytesAt(sum, sample, static_cast<int>(sample.size()) - 2);
        EXPECT_EQ(FStack->CalcCheckSum(sample), 0);
    }

    // An odd trailing byte counts as its value; nothing at all sums to 0.
    EXPECT_EQ(FStack->CalcCheckSum(TNetBytes{0x12}), static_cast<uint16_t>(~0x12));
    EXPECT_EQ(FStack->CalcCheckSum(TNetBytes{}), 0xFFFF);

    // More words of FFFF than a 32-bit sum can carry still fold to FFFF, checksum 0.
    EXPECT_EQ(FStack->CalcCheckSum(TNetBytes(2 * 70000, 0xFF)), 0);
}

TEST_F(NetStackLogic, KeepAliveSetsOnlyTheSocketOption) {
    FStack->SetKeepAliveValues(5, true, 30000, 1000);
    FStack->SetKeepAliveValues(5, false, 0, 0);
    // One option for each call: the times 30000 and 1000 are not passed on as further options.
    ASSERT_EQ(FStack->Options.size(), 2u);
    for (const auto& option : FStack->Options) {
        EXPECT_EQ(option.Level, 0xFFFF);
        EXPECT_EQ(option.Name, 8);
        EXPECT_EQ(option.Value.size(), 4u);
    }
    // Both start with the opposite of the expected value, so a copy that changed nothing would
    // fail below.
    int32_t on = 0, off = 1;
    std::memcpy(&on, FStack->Options[0].Value.data(), 4);
    std::memcpy(&off, FStack->Options[1].Value.data(), 4);
    EXPECT_EQ(on, 1);
    EXPECT_EQ(off, 0);
}

TEST_F(NetStackLogic, LocalIPv4AddressesComeInTheirOrder) {
    FStack->LocalAddresses = {{Net_IPv6, "fe80::1"}, {Net_IPv4, "192.168.1.5"}, {Net_IPv4, "10.0.0.2"}};
    // The list belongs to the stack, which hands out the same object again and refills it. A
    // caller must not free it and should copy lines it wants to keep.
    TStrings* own = FStack->ListLocalIPv4Addresses();
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->CommaText(), "192.168.1.5,10.0.0.2");
    // Refilled, not appended to.
    EXPECT_EQ(FStack->ListLocalIPv4Addresses(), own);
    EXPECT_EQ(own->Count(), 2);
    EXPECT_EQ(FStack->FirstLocalIPv4Address(), "192.168.1.5");

    TStringList list;
    list.Add("kept");
    int changes = 0;
    // Set after "kept" was added, so that line is not counted.
    list.OnChange = [&](TObject*) { ++changes; };
    FStack->AddLocalAddressesToList(&list);
    EXPECT_EQ(list.CommaText(), "kept,192.168.1.5,10.0.0.2");
    EXPECT_EQ(changes, 1) << "one update for all lines";

    FStack->LocalAddresses.clear();
    changes = 0;
    FStack->AddLocalAddressesToList(&list);
    // With nothing to add, the list is not touched and raises no change event.
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(list.Count(), 3);
    EXPECT_EQ(FStack->FirstLocalIPv4Address(), "");
    EXPECT_EQ(FStack->ListLocalIPv4Addresses()->Count(), 0);

    FStack->LocalAddresses = {{Net_IPv6, "::1"}};
    EXPECT_EQ(FStack->FirstLocalIPv4Address(), "");
}

TEST(NetStackLocalAddressList, ItemsAndLookups) {
    TNetStackLocalAddressList list;
    auto* v4 = New<TNetStackLocalAddressIPv4>(&list, "255.255.255.0", "192.168.1.5");
    auto* v6 = New<TNetStackLocalAddressIPv6>(&list, "fe80::1");
    // The item joins the list through its first constructor argument, without a separate Add. Its
    // text repeats that of item 1, so only the version can tell the two apart.
    New<TNetStackLocalAddressIPv4>(&list, "255.0.0.0", "fe80::1"); // same text, other version
    ASSERT_EQ(list.Count(), 3);
    EXPECT_EQ(list.Addresses(0), v4);
    EXPECT_EQ(v4->IPVersion, Net_IPv4);
    EXPECT_EQ(v4->SubNetMask, "255.255.255.0");
    EXPECT_EQ(v4->InterfaceIndex, 0u);
    EXPECT_EQ(v6->IPVersion, Net_IPv6);
    EXPECT_EQ(v6->IPAddress, "fe80::1");

    EXPECT_EQ(list.IndexOfIP("192.168.1.5"), 0);
    // Without a version the first match wins, so item 2 with the same text is not reached.
    EXPECT_EQ(list.IndexOfIP("fe80::1"), 1);
    EXPECT_EQ(list.IndexOfIP("FE80::1"), -1) << "exact comparison";
    EXPECT_EQ(list.IndexOfIP("10.0.0.1"), -1);
    EXPECT_EQ(list.IndexOfIP("fe80::1", Net_IPv4), 2);
    EXPECT_EQ(list.IndexOfIP("fe80::1", Net_IPv6), 1);
    EXPECT_EQ(list.IndexOfIP("192.168.1.5", Net_IPv6), -1);
    EXPECT_THROW(list.Addresses(3), EListError);

    // Freeing an item also takes it out of the list, and the one at index 2 moves to 1.
    Free(v6);
    EXPECT_EQ(list.IndexOfIP("fe80::1"), 1) << "the IPv4 item moved up";
}

TEST(NetStackPacketInfo, ResetClearsEverything) {
    // Every field first gets a value other than its reset value, so a field that Reset forgets
    // shows up. That is why both versions are set to Net_IPv6: Net_IPv4 is what Reset leaves.
    TNetPacketInfo info;
    info.SourceIP = "::1";
    info.SourcePort = 1;
    info.SourceIF = 2;
    info.SourceIPVersion = Net_IPv6;
    info.DestIP = "::2";
    info.DestPort = 3;
    info.DestIF = 4;
    info.DestIPVersion = Net_IPv6;
    info.TTL = 64;
    info.Reset();
    EXPECT_EQ(info.SourceIP, "");
    EXPECT_EQ(info.SourcePort, 0);
    EXPECT_EQ(info.SourceIF, 0u);
    EXPECT_EQ(info.SourceIPVersion, Net_IPv4);
    EXPECT_EQ(info.DestIP, "");
    EXPECT_EQ(info.DestPort, 0);
    EXPECT_EQ(info.DestIF, 0u);
    EXPECT_EQ(info.DestIPVersion, Net_IPv4);
    EXPECT_EQ(info.TTL, 0);
}

TEST(NetStackSocketList, CreatesTheConfiguredClass) {
    class TListOfOne : public TNetSocketList {
    public:
        TNetStackSocketHandle GetItem(int) override { return 1; }
        void Add(TNetStackSocketHandle) override {}
        TNetSocketList* Clone() override { return New<TListOfOne>(); }
        int Count() override { return 1; }
        void Remove(TNetStackSocketHandle) override {}
        void Clear() override {}
        bool ContainsSocket(TNetStackSocketHandle s) override { return s == 1; }
        bool SelectRead(int) override { return false; }
        bool SelectReadList(TNetSocketList*&, int) override { return false; }
    };
    // The class is a process-wide setting, so the old value is kept here and written back on the
    // last line.
    TNetSocketListClass previous = GSocketListImplClass.exchange(nullptr);
    try {
        TNetSocketList::CreateSocketList();
        // ADD_FAILURE lets the test go on. FAIL would return at once and leave the global without
        // a class for later tests.
        ADD_FAILURE() << "no error without a class";
    } catch (const ENetStackError& e) {
        EXPECT_EQ(e.Message(), "Socket List Class is undefined.");
    }
    GSocketListImplClass = SocketListClassOf<TListOfOne>();
    TOwned<TNetSocketList> list(TNetSocketList::CreateSocketList());
    EXPECT_NE(dynamic_cast<TListOfOne*>(list.get()), nullptr);
    EXPECT_TRUE(list->ContainsSocket(1));
    EXPECT_FALSE(TNetSocketList::Select(list.get(), nullptr, nullptr, 0))
        << "the base has nothing to wait on";
    GSocketListImplClass = previous;
}
