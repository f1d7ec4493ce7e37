/*
 * Checks a Winsock-style socket API that runs on the C library, from loading the library to real
 * traffic over loopback. Each API function is an entry variable that starts at a stub; the first
 * call looks up the export in the loaded library, stores it in the entry and runs it, and later
 * calls go straight there. The library handle, its name and the entries are shared by the whole
 * process, so the fixture resets them around each test that loads. Other tests cover the error
 * mapping, the control message walk and the address constants, which need no library.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "jovNetWinsock2.h"

using namespace jov;

namespace {

// The name the fixture puts back around each test. It also appears literally in the message
// expected when start-up fails, so the two must change together.
const std::string CLibrary = "libc.so.6";

// Runs `call` and returns the ENetWinsockStubError it raises.
ENetWinsockStubError CatchStubError(const std::function<void()>& call) {
    // Only the stub error is caught here; an exception of another type passes through and fails
    // the test in the framework.
    try {
        call();
    } catch (const ENetWinsockStubError& e) {
        return e;
    }
    // The function returns a value, so a fatal assertion cannot be used. The failure is recorded
    // and code 0 returned, which also fails the callers' checks for a nonzero code.
    ADD_FAILURE() << "nothing raised";
    return ENetWinsockStubError(0, "");
}

// Each test starts with no library and every entry at its stub, and leaves the binding as it found it.
class WinsockBinding : public ::testing::Test {
protected:
    void SetUp() override {
        // Read before the unload below, which would otherwise make the answer false and stop
        // TearDown from restoring a loaded library.
        FWasLoaded = IsWinsockLoaded();
        UnloadWinsockLibraries();
        SetWinsockLibraryName(CLibrary);
        ResetWinsockEntries();
    }
    // A test may leave another library name set or an entry replaced by a lambda, so both are put
    // back before the library is loaded again. The reload happens only if it was loaded before the
    // test.
    void TearDown() override {
        UnloadWinsockLibraries();
        SetWinsockLibraryName(CLibrary);
        ResetWinsockEntries();
        if (FWasLoaded) LoadWinsockLibrary();
    }

private:
    bool FWasLoaded = false;
};

// A loopback TCP listener on a free port.
struct TListener {
    int fd = -1;
    sockaddr_in address{};
    TListener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        // The port is still zero from the initialiser, so bind lets the system pick a free one and
        // getsockname writes it back. The chain stops at the first failure, which keeps errno from
        // that call for the message.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 4) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            ADD_FAILURE() << "listener: " << std::strerror(errno);
    }
    ~TListener() { ::close(fd); }
};

} // namespace

// --- Calls before the library is loaded, missing exports ---

TEST_F(WinsockBinding, CallsBeforeStartRaiseNotInitialisedNamingTheExport) {
    win::TFDSet set;
    // One socket in the set keeps the select case apart from a wait on no socket, which is an
    // error of its own.
    set.fd_count = 1;
    int on = 1;
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    struct Case {
        const char* exportName;
        std::function<void()> call;
    };
    // The text is the export looked up in the library, not the name the caller uses: closesocket
    // is reported as close, ioctlsocket as ioctl and AcceptEx as accept4.
    const Case cases[] = {
        {"socket", [] { win::socket(AF_INET, SOCK_STREAM, 0); }},
        {"close", [] { win::closesocket(-1); }},
        {"htons", [] { win::htons(80); }},
        {"ioctl", [&] { win::ioctlsocket(-1, FIONBIO, &on); }},
        {"accept4", [&] { win::AcceptEx(-1, reinterpret_cast<sockaddr*>(&address), &length, 0); }},
        {"poll", [] { win::WSAPoll(nullptr, 0, 0); }},
        {"select", [&] { win::select(0, &set, nullptr, nullptr, nullptr); }},
        {"WSAStartup", [] { win::WSAStartup(0x0202, nullptr); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exportName);
        ENetWinsockStubError e = CatchStubError(c.call);
        // 10093 is WSANOTINITIALISED, the Winsock code for a call made before start-up.
        EXPECT_EQ(e.Win32Error(), 10093u);
        EXPECT_EQ(e.Title(), std::string("Error on call to Winsock2 library function ") + c.exportName);
        EXPECT_EQ(e.Message(), e.Title() + ": " + e.Win32ErrorMessage());
        EXPECT_FALSE(e.Win32ErrorMessage().empty());
    }
    // A failed stub leaves its entry at the stub, so the next call tries again.
    for (win::TWinsockEntryBase* entry : WinsockEntries()) {
        SCOPED_TRACE(entry->Name());
        EXPECT_FALSE(entry->IsBound());
        // Bind does the lookup without making the call, so even entries whose arguments would be
        // awkward to supply can be tested in one loop.
        ENetWinsockStubError e = CatchStubError([&] { entry->Bind(); });
        EXPECT_EQ(e.Win32Error(), 10093u);
        EXPECT_EQ(e.Title(),
                  std::string("Error on call to Winsock2 library function ") + entry->ExportName());
        EXPECT_FALSE(entry->IsBound());
    }
}

namespace {
// An entry whose export no C library has.
win::TWinsockEntry<int(int)> GMissingEntry{"MissingCall", "jovNoSuchSocketCall",
                                           &decltype(GMissingEntry)::StubOf<GMissingEntry>};
} // namespace

// Separates the two lookup failures: a loaded library without the export gives 10022, while a null
// handle gives 10093 whatever the name is.
TEST_F(WinsockBinding, MissingExportRaisesInvalidArgumentNamingIt) {
    LoadWinsockLibrary();
    ENetWinsockStubError e =
        CatchStubError([] { ResolveWinsockEntry(WinsockLibraryHandle(), "WSANoSuchCall"); });
    EXPECT_EQ(e.Win32Error(), 10022u);
    EXPECT_EQ(e.Message(), "Error on call to Winsock2 library function WSANoSuchCall: Invalid argument.");

    e = CatchStubError([] { ResolveWinsockEntry(nullptr, "socket"); });
    EXPECT_EQ(e.Win32Error(), 10093u);
    EXPECT_EQ(e.Title(), "Error on call to Winsock2 library function socket");

    // Through an entry's stub: raised on every call, the entry staying at its stub.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The second pass shows that the failed lookup is not remembered as a binding: the entry
        // still holds its stub, so the same error is raised again.
        e = CatchStubError([] { GMissingEntry(1); });
        EXPECT_EQ(e.Win32Error(), 10022u);
        EXPECT_EQ(e.Title(), "Error on call to Winsock2 library function jovNoSuchSocketCall");
        EXPECT_EQ(GMissingEntry.Get(), GMissingEntry.Stub());
    }
}

TEST_F(WinsockBinding, LibraryWithoutSocketCallsRaisesOnFirstCall) {
    // The maths library loads, but offers none of the socket calls.
    SetWinsockLibraryName("libm.so.6");
    LoadWinsockLibrary();
    ASSERT_TRUE(IsWinsockLoaded());
    ENetWinsockStubError e = CatchStubError([] { win::socket(AF_INET, SOCK_STREAM, 0); });
    // The code is 10022 and not 10093 because a library is loaded; what fails is the lookup of the
    // export, and only at the first call.
    EXPECT_EQ(e.Win32Error(), 10022u);
    EXPECT_EQ(e.Title(), "Error on call to Winsock2 library function socket");
    EXPECT_FALSE(win::socket.IsBound());
}

// --- Binding ---

TEST_F(WinsockBinding, EveryEntryBindsFromTheCLibrary) {
    for (win::TWinsockEntryBase* entry : WinsockEntries())
        EXPECT_FALSE(entry->IsBound()) << entry->Name();
    LoadWinsockLibrary();
    for (win::TWinsockEntryBase* entry : WinsockEntries()) {
        SCOPED_TRACE(entry->Name());
        // Binding every entry by hand finds a misspelt or unavailable export here, which would
        // otherwise show only when some caller first used that function.
        EXPECT_NO_THROW(entry->Bind());
        EXPECT_TRUE(entry->IsBound());
    }
    // Resetting sends the entries back to their stubs while the library stays loaded, so a later
    // call can bind them again.
    ResetWinsockEntries();
    for (win::TWinsockEntryBase* entry : WinsockEntries())
        EXPECT_FALSE(entry->IsBound()) << entry->Name();
}

TEST_F(WinsockBinding, FirstCallBindsAndLaterCallsGoStraightThrough) {
    LoadWinsockLibrary();
    // This call runs through the stub, which must both bind the entry and return the real result
    // of the call that triggered it.
    EXPECT_EQ(win::htons(0x1234), ::htons(0x1234));
    auto bound = win::htons.Get();
    ASSERT_NE(bound, win::htons.Stub());
    EXPECT_EQ(win::ntohl(::htonl(0x01020304)), 0x01020304u);
    EXPECT_EQ(win::htons(0x00FF), ::htons(0x00FF));
    // An unchanged pointer after another call shows that the stub did not run a second time.
    EXPECT_EQ(win::htons.Get(), bound);

    // Calls go through the variable: whatever it holds is what runs.
    win::htons.Set([](uint16_t) -> uint16_t { return 7; });
    // The replacement answers 7 for any input. It stays in the entry until TearDown resets it, so
    // nothing later in this test may rely on the real htons.
    EXPECT_EQ(win::htons(1), 7);

    // A real socket made and closed through the entries.
    int fd = win::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int type = 0;
    socklen_t length = sizeof(type);
    EXPECT_EQ(win::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length), 0);
    // SO_TYPE reports the bare type without the SOCK_CLOEXEC flag given at creation, so a plain
    // comparison is enough.
    EXPECT_EQ(type, SOCK_STREAM);
    int on = 1;
    EXPECT_EQ(win::ioctlsocket(fd, FIONBIO, &on), 0);
    // Read through the system's own fcntl, so the check on non-blocking mode does not depend on
    // the entries under test.
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(win::closesocket(fd), 0);
}

TEST_F(WinsockBinding, LoadOnceUnloadAndLoadAgain) {
    EXPECT_FALSE(IsWinsockLoaded());
    EXPECT_EQ(WinsockLibraryHandle(), nullptr);
    LoadWinsockLibrary();
    void* handle = WinsockLibraryHandle();
    ASSERT_NE(handle, nullptr);
    // A second load while one is active must keep the same handle, since bound entries point into
    // that library.
    LoadWinsockLibrary();
    EXPECT_EQ(WinsockLibraryHandle(), handle);

    // Bound on purpose before the unload, so that the checks below can see the unload put a bound
    // entry back to its stub.
    win::socket.Bind();
    win::WSAStartup.Bind();
    UnloadWinsockLibraries();
    EXPECT_FALSE(IsWinsockLoaded());
    // Nothing is left pointing into the closed library.
    EXPECT_FALSE(win::socket.IsBound());
    EXPECT_EQ(CatchStubError([] { win::socket(AF_INET, SOCK_STREAM, 0); }).Win32Error(), 10093u);
    // Unloading with nothing loaded must do no harm; the fixture depends on this when it unloads
    // in SetUp and TearDown.
    UnloadWinsockLibraries();

    LoadWinsockLibrary();
    int fd = win::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(win::closesocket(fd), 0);
}

TEST_F(WinsockBinding, MissingLibraryGivesTheLoadTextAndAllowsARetry) {
    SetWinsockLibraryName("libjovNoSuchSockets.so.9");
    ENetWinsockStubError e = CatchStubError([] { LoadWinsockLibrary(); });
    // 126 is the Windows code for a module that could not be found. It is not a socket error, so
    // it lies below the 10000 range.
    EXPECT_EQ(e.Win32Error(), 126u);
    EXPECT_EQ(e.Title(), "Error on loading Winsock2 library (libjovNoSuchSockets.so.9)");
    // The load text must name the library, but its remaining wording belongs to the system loader,
    // so only the name is searched for.
    EXPECT_NE(e.Win32ErrorMessage().find("libjovNoSuchSockets.so.9"), std::string::npos)
        << e.Win32ErrorMessage();
    EXPECT_EQ(e.Message(), e.Title() + ": " + e.Win32ErrorMessage());
    EXPECT_FALSE(IsWinsockLoaded());

    SetWinsockLibraryName("");
    e = CatchStubError([] { LoadWinsockLibrary(); });
    EXPECT_EQ(e.Title(), "Error on loading Winsock2 library ()");
    EXPECT_FALSE(IsWinsockLoaded());

    // The failed attempts left no handle behind, so correcting the name is all that a retry needs.
    SetWinsockLibraryName(CLibrary);
    LoadWinsockLibrary();
    EXPECT_TRUE(IsWinsockLoaded());
}

TEST_F(WinsockBinding, FailingStartupLeavesNoHandleAndTheNextLoadStartsOver) {
    // Loading calls WSAStartup through its entry, so a replacement placed there beforehand makes
    // start-up fail after the library itself has been opened.
    win::WSAStartup.Set([](uint16_t, win::TWSAData*) { return win::WSASYSNOTREADY; });
    ENetWinsockStubError e = CatchStubError([] { LoadWinsockLibrary(); });
    EXPECT_EQ(e.Win32Error(), 10091u);
    EXPECT_EQ(e.Message(),
              "Error on loading Winsock2 library (libc.so.6): Network subsystem is unavailable.");
    EXPECT_FALSE(IsWinsockLoaded());

    // Without this reset the replacement would still be in the entry and the next load would fail
    // in the same way.
    ResetWinsockEntries();
    LoadWinsockLibrary();
    EXPECT_TRUE(IsWinsockLoaded());
    // Nothing in the test called WSAStartup directly after the reset, so a bound entry shows that
    // the load did.
    EXPECT_TRUE(win::WSAStartup.IsBound());
}

TEST_F(WinsockBinding, StartupChecksTheVersionAndCleanupCountsStartups) {
    LoadWinsockLibrary(); // one start-up of its own
    win::TWSAData data;
    // Version 1.1 is refused and must not be counted. The count goes from 1 after the load to 2
    // after the accepted 2.2 start-up, then to 0 after two clean-ups, so the third clean-up fails.
    EXPECT_EQ(win::WSAStartup(0x0101, &data), win::WSAVERNOTSUPPORTED);
    EXPECT_EQ(win::WSAStartup(0x0202, &data), 0);
    EXPECT_EQ(data.wVersion, 0x0202);
    EXPECT_EQ(win::WSACleanup(), 0);
    EXPECT_EQ(win::WSACleanup(), 0);
    // Clears the last error first, so the code read afterwards can only have been set by the
    // failing clean-up.
    win::WSASetLastError(0);
    EXPECT_EQ(win::WSACleanup(), win::SOCKET_ERROR);
    EXPECT_EQ(win::WSAGetLastError(), win::WSANOTINITIALISED);
    // Unload's own clean-up finds none left; it must not fail for that.
    EXPECT_NO_THROW(UnloadWinsockLibraries());
}

// --- The exception ---

TEST(WinsockStubError, MessageIsTitleAndSystemTextOrTheBareTitleForCodeZero) {
    // With code 0 there is no system text, so the message is the title alone, without the colon
    // that would otherwise join the two.
    ENetWinsockStubError zero =
        ENetWinsockStubError::Build(0, "Error on call to Winsock2 library function %s", "send");
    EXPECT_EQ(zero.Message(), "Error on call to Winsock2 library function send");
    EXPECT_EQ(zero.Win32ErrorMessage(), "");
    EXPECT_EQ(zero.Win32Error(), 0u);

    ENetWinsockStubError refused =
        ENetWinsockStubError::Build(10061, "Error on loading Winsock2 library (%s)", "x");
    EXPECT_EQ(refused.Message(), "Error on loading Winsock2 library (x): Connection refused.");
    EXPECT_EQ(refused.Title(), "Error on loading Winsock2 library (x)");
    EXPECT_EQ(refused.ClassName(), "ENetWinsockStubError");
    // Callers that catch only the general network exception must also receive this one.
    EXPECT_THROW(throw refused, ENetException);
}

// --- Error mapping ---

TEST(WinsockErrorMapping, ErrnoAndResolverCodesBecomeSocketErrors) {
    // timedReceive tells apart two meanings of EAGAIN: on a receive with a time limit it means the
    // limit passed, giving 10060, and otherwise that the call would block, giving 10035.
    struct Case {
        int error;
        bool timedReceive;
        int code;
    };
    const Case errnoCases[] = {
        {0, false, 0},
        {ECONNREFUSED, false, 10061},
        {EADDRINUSE, false, 10048},
        {ECONNRESET, false, 10054},
        {EPIPE, false, 10054},
        {ETIMEDOUT, false, 10060},
        {EAGAIN, false, 10035},
        {EAGAIN, true, 10060},
        {EINPROGRESS, false, 10035},
        {EALREADY, false, 10037},
        {ENOTSOCK, false, 10038},
        {EBADF, false, 10009},
        {EINVAL, false, 10022},
        {EMSGSIZE, false, 10040},
        {EADDRNOTAVAIL, false, 10049},
        {ENETUNREACH, false, 10051},
        {EHOSTUNREACH, false, 10065},
        {ENOTCONN, false, 10057},
        {ECONNABORTED, false, 10053},
        {EAFNOSUPPORT, false, 10047},
        {ENOMEM, false, 8},
        {ENOENT, false, ENOENT}, // no counterpart: kept, and below the socket range
    };
    // The mapping is not one to one: EPIPE and ECONNRESET both become 10054, and EAGAIN without a
    // time limit shares 10035 with EINPROGRESS.
    for (const Case& c : errnoCases)
        EXPECT_EQ(ErrnoToWinsockError(c.error, c.timedReceive), c.code) << std::strerror(c.error);

    // systemErrno matters for EAI_SYSTEM, where the resolver leaves the real cause in errno:
    // ECONNREFUSED then gives 10061, as it does in the table above.
    struct EaiCase {
        int result;
        int systemErrno;
        int code;
    };
    const EaiCase eaiCases[] = {
        {0, 0, 0},
        {EAI_NONAME, 0, 11001},
        {EAI_AGAIN, 0, 11002},
        {EAI_FAIL, 0, 11003},
        {EAI_NODATA, 0, 11004},
        {EAI_ADDRFAMILY, 0, 11004},
        {EAI_FAMILY, 0, 10047},
        {EAI_SOCKTYPE, 0, 10044},
        {EAI_SERVICE, 0, 10109},
        {EAI_BADFLAGS, 0, 10022},
        {EAI_MEMORY, 0, 8},
        {EAI_SYSTEM, ECONNREFUSED, 10061},
        {EAI_SYSTEM, 0, 11003}, // a system failure never reads as success
    };
    for (const EaiCase& c : eaiCases)
        EXPECT_EQ(EaiToWinsockError(c.result, c.systemErrno), c.code) << c.result;

    EXPECT_EQ(SysWinsockErrorMessage(11001), "Host not found.");
    EXPECT_EQ(SysWinsockErrorMessage(10054), "Connection reset by peer.");
    // A code without a known text gives an empty string, not a placeholder.
    EXPECT_EQ(SysWinsockErrorMessage(4242), "");
}

TEST(WinsockErrorMapping, LastErrorIsPerThread) {
    EXPECT_EQ(SetWinsockErrorFromErrno(ECONNREFUSED), 10061);
    EXPECT_EQ(win::WSAGetLastError(), 10061);
    // Starts at -1 so that the 0 expected below must have been written by the thread.
    int other = -1;
    std::thread([&] {
        other = win::WSAGetLastError();
        win::WSASetLastError(10054);
    }).join();
    // A new thread starts with no error, although this one already holds 10061. The 10054 set over
    // there must not show here either.
    EXPECT_EQ(other, 0);
    EXPECT_EQ(win::WSAGetLastError(), 10061);
}

TEST_F(WinsockBinding, RealFailuresMapToTheirSocketErrors) {
    LoadWinsockLibrary();
    // A port that is bound but not listening refuses connections.
    int holder = win::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr = win::In4AddrLoopback;
    socklen_t length = sizeof(address);
    ASSERT_EQ(win::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // Bind was given port 0, so the port the system chose has to be read back before anything can
    // connect to it.
    ASSERT_EQ(win::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);

    int client = win::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(win::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), -1);
    // errno is converted before the socket is closed, because closing may overwrite it.
    EXPECT_EQ(SetWinsockErrorFromErrno(errno), win::WSAECONNREFUSED);
    win::closesocket(client);

    int second = win::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The holder still owns this address and port, and neither socket asks for address reuse, so
    // the second bind is refused.
    ASSERT_EQ(win::bind(second, reinterpret_cast<sockaddr*>(&address), sizeof(address)), -1);
    EXPECT_EQ(SetWinsockErrorFromErrno(errno), win::WSAEADDRINUSE);
    win::closesocket(second);
    win::closesocket(holder);

    // The descriptor was closed just above and nothing has been opened since, so its number is
    // stale and send fails with EBADF.
    ASSERT_EQ(win::send(holder, "x", 1, MSG_NOSIGNAL), -1);
    EXPECT_EQ(SetWinsockErrorFromErrno(errno), win::WSAEBADF);
}

// --- Socket sets ---

TEST_F(WinsockBinding, SelectWaitsOnSocketSetsThroughPoll) {
    LoadWinsockLibrary();
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // Builds a fresh set for each wait, because select overwrites the sets it is given with the
    // sockets that are ready.
    auto setOf = [](std::initializer_list<int> fds) {
        win::TFDSet set;
        for (int fd : fds)
            set.fd_array[set.fd_count++] = fd;
        return set;
    };
    // A zero timeout looks once and returns without waiting.
    const win::TTimeVal now{0, 0};

    // Nothing to read yet: a poll gives 0 and empties the set.
    win::TFDSet readable = setOf({pair[0], pair[1]});
    EXPECT_EQ(win::select(0, &readable, nullptr, nullptr, &now), 0);
    EXPECT_EQ(readable.fd_count, 0u);

    ASSERT_EQ(::send(pair[0], "ab", 2, MSG_NOSIGNAL), 2);
    readable = setOf({pair[0], pair[1]});
    win::TFDSet writable = setOf({pair[0]});
    // A wait shorter than one millisecond, the unit poll counts in, must still report sockets that
    // are already ready.
    const win::TTimeVal shortWait{0, 500};
    // The result counts ready sockets over all sets: pair[1] has two bytes to read and pair[0] can
    // be written, which gives 2. pair[0] has received nothing, so it drops out of the readable
    // set.
    EXPECT_EQ(win::select(0, &readable, &writable, nullptr, &shortWait), 2);
    EXPECT_EQ(readable.fd_count, 1u);
    EXPECT_TRUE(IsSocketInSet(pair[1], readable));
    EXPECT_FALSE(IsSocketInSet(pair[0], readable));
    EXPECT_TRUE(IsSocketInSet(pair[0], writable));

    // A closed peer reads as ready (the read then gives 0).
    ::close(pair[0]);
    char buffer[4];
    // Takes the two waiting bytes first, so that only the closed peer can make the socket readable
    // in the next wait.
    ASSERT_EQ(::recv(pair[1], buffer, sizeof(buffer), 0), 2);
    readable = setOf({pair[1]});
    // A null timeout waits without limit, so this call would hang if the closed peer were not
    // reported.
    EXPECT_EQ(win::select(0, &readable, nullptr, nullptr, nullptr), 1);

    // Descriptor numbers past the fd_set limit work.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // Skipped where the process may not open descriptors numbered this high.
    if (limit.rlim_cur > 1200) {
        // The duplicate gets the lowest free number from 1100 up, beyond the usual fd_set limit of
        // 1024. It shares the socket whose peer has closed, so it is readable at once.
        int high = ::fcntl(pair[1], F_DUPFD_CLOEXEC, 1100);
        ASSERT_GE(high, 1100);
        readable = setOf({high});
        EXPECT_EQ(win::select(0, &readable, nullptr, nullptr, &now), 1);
        EXPECT_TRUE(IsSocketInSet(high, readable));
        ::close(high);
    }

    // A descriptor that is not open, and a wait on no socket at all, fail as select does.
    readable = setOf({pair[0]});
    EXPECT_EQ(win::select(0, &readable, nullptr, nullptr, &now), win::SOCKET_ERROR);
    EXPECT_EQ(win::WSAGetLastError(), win::WSAENOTSOCK);
    win::TFDSet none;
    // An empty set and a null set count alike: with no socket to wait on, the call fails instead
    // of sleeping for the timeout.
    EXPECT_EQ(win::select(0, &none, nullptr, nullptr, &now), win::SOCKET_ERROR);
    EXPECT_EQ(win::WSAGetLastError(), win::WSAEINVAL);
    EXPECT_EQ(win::select(0, nullptr, nullptr, nullptr, &now), win::SOCKET_ERROR);
    ::close(pair[1]);

    // These numbers are never passed to a socket call, so it does not matter whether they are
    // open.
    win::TFDSet some = setOf({3, 4});
    ClearSocketSet(some);
    EXPECT_EQ(some.fd_count, 0u);
    EXPECT_FALSE(IsSocketInSet(3, some));
}

TEST_F(WinsockBinding, SelectReportsOutOfBandDataInTheExceptSet) {
    LoadWinsockLibrary();
    TListener listener;
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&listener.address), sizeof(listener.address)), 0);
    // This AcceptEx takes the arguments of accept4: the peer address may be null, and the last
    // argument holds flags for the new socket.
    int server = win::AcceptEx(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(server, 0);

    win::TFDSet except;
    except.fd_array[except.fd_count++] = client;
    const win::TTimeVal now{0, 0};
    // Nothing is urgent yet, so the result is 0 and the set comes back empty. That is why the
    // client is added again below, landing at index 0 once more.
    EXPECT_EQ(win::select(0, nullptr, nullptr, &except, &now), 0);

    ASSERT_EQ(win::send(server, "!", 1, MSG_OOB | MSG_NOSIGNAL), 1);
    except.fd_array[except.fd_count++] = client;
    // The urgent byte travels through the network stack and may not have arrived yet, so this wait
    // allows up to two seconds.
    const win::TTimeVal wait{2, 0};
    EXPECT_EQ(win::select(0, nullptr, nullptr, &except, &wait), 1);
    EXPECT_TRUE(IsSocketInSet(client, except));
    win::closesocket(server);
    ::close(client);
}

// --- Control messages ---

TEST_F(WinsockBinding, ControlMessagesOfARealReceive) {
    LoadWinsockLibrary();
    int receiver = win::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr = win::In4AddrLoopback;
    socklen_t length = sizeof(address);
    ASSERT_EQ(win::bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(win::getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length), 0);
    int on = 1;
    // Both options must be on before the datagram is sent, so that the kernel attaches its packet
    // information and time to live.
    ASSERT_EQ(win::setsockopt(receiver, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)), 0);
    ASSERT_EQ(win::setsockopt(receiver, IPPROTO_IP, IP_RECVTTL, &on, sizeof(on)), 0);

    int sender = win::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(
        win::sendto(sender, "ping", 4, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address), sizeof(address)),
        4);

    char data[16];
    iovec io{data, sizeof(data)};
    // The headers are read in place through cmsghdr pointers, so the byte buffer needs their
    // alignment.
    alignas(cmsghdr) uint8_t control[256];
    sockaddr_in source{};
    msghdr msg{};
    msg.msg_name = &source;
    msg.msg_namelen = sizeof(source);
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    // The result counts only the four data bytes; the control messages arrive separately, and
    // msg_controllen is updated to the length actually filled.
    ASSERT_EQ(win::WSARecvMsg(receiver, &msg, 0), 4);

    // A null previous header starts the walk from the beginning, as CMSG_NXTHDR does on Windows.
    EXPECT_EQ(ControlMessageNext(msg, nullptr), ControlMessageFirst(msg));
    bool sawPacketInfo = false, sawTtl = false;
    int headers = 0;
    for (cmsghdr* h = ControlMessageFirst(msg); h != nullptr; h = ControlMessageNext(msg, h)) {
        // Stops the test if a faulty step keeps returning the same header, which would otherwise
        // loop for ever.
        ASSERT_LT(++headers, 10);
        ASSERT_EQ(h->cmsg_level, IPPROTO_IP);
        if (h->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            // Copied out because the data after a header is not guaranteed to be aligned for the
            // structure.
            std::memcpy(&info, ControlMessageData(h), sizeof(info));
            EXPECT_EQ(info.ipi_addr.s_addr, win::In4AddrLoopback.s_addr);
            EXPECT_EQ(info.ipi_ifindex, static_cast<int>(if_nametoindex("lo")));
            sawPacketInfo = true;
        } else if (h->cmsg_type == IP_TTL) {
            int ttl = 0;
            std::memcpy(&ttl, ControlMessageData(h), sizeof(ttl));
            EXPECT_GT(ttl, 0);
            sawTtl = true;
        }
    }
    // The flags are needed because a walk that finds no headers would pass every check inside the
    // loop.
    EXPECT_TRUE(sawPacketInfo);
    EXPECT_TRUE(sawTtl);
    win::closesocket(sender);
    win::closesocket(receiver);
}

TEST(WinsockControlMessages, WalkStopsAtTheEndOfTheBufferAndAtBadLengths) {
    alignas(cmsghdr) uint8_t control[128] = {};
    msghdr msg{};
    EXPECT_EQ(ControlMessageFirst(msg), nullptr); // no control buffer
    msg.msg_control = control;
    // One byte less than a header, so the first header must not be read at all.
    msg.msg_controllen = sizeof(cmsghdr) - 1;
    EXPECT_EQ(ControlMessageFirst(msg), nullptr); // too short for one header

    // Two headers of four data bytes each.
    msg.msg_controllen = 2 * CMSG_SPACE(4);
    // CMSG_LEN covers header and data, while CMSG_SPACE adds the padding up to the next header.
    // With a 16-byte header and 8-byte alignment these are 20 and 24, so the second header starts
    // at 24 and the buffer ends at 48.
    auto* first = reinterpret_cast<cmsghdr*>(control);
    first->cmsg_len = CMSG_LEN(4);
    auto* second = reinterpret_cast<cmsghdr*>(control + CMSG_SPACE(4));
    second->cmsg_len = CMSG_LEN(4);
    EXPECT_EQ(ControlMessageFirst(msg), first);
    EXPECT_EQ(ControlMessageNext(msg, first), second);
    EXPECT_EQ(ControlMessageNext(msg, second), nullptr);
    EXPECT_EQ(ControlMessageData(first), control + CMSG_LEN(0));

    // No room for a whole header after the first one.
    msg.msg_controllen = CMSG_SPACE(4) + sizeof(cmsghdr) - 1;
    // With the same sizes the buffer now ends at 39, but the second header would need bytes 24 to
    // 39 inclusive, a length of 40.
    EXPECT_EQ(ControlMessageNext(msg, first), nullptr);
    msg.msg_controllen = 2 * CMSG_SPACE(4);
    // A zero length cannot be stepped over: the walk ends instead of repeating the header.
    first->cmsg_len = 0;
    EXPECT_EQ(ControlMessageNext(msg, first), nullptr);
}

// --- Well-known addresses ---

TEST(WinsockAddresses, ConstantsHoldTheirAddressesInNetworkOrder) {
    const std::pair<in_addr, const char*> v4[] = {
        {win::In4AddrAny, "0.0.0.0"},
        {win::In4AddrUnspecified, "0.0.0.0"},
        {win::In4AddrLoopback, "127.0.0.1"},
        {win::In4AddrBroadcast, "255.255.255.255"},
        {win::In4AddrAllNodesOnLink, "224.0.0.1"},
        {win::In4AddrAllRoutersOnLink, "224.0.0.2"},
        {win::In4AddrAllIgmpv3RoutersOnLink, "224.0.0.22"},
        {win::In4AddrAllTeredoNodesOnLink, "224.0.0.253"},
        {win::In4AddrLinkLocalPrefix, "169.254.0.0"},
        {win::In4AddrMulticastPrefix, "224.0.0.0"},
    };
    for (const auto& [address, text] : v4) {
        char buffer[INET_ADDRSTRLEN];
        EXPECT_STREQ(::inet_ntop(AF_INET, &address, buffer, sizeof(buffer)), text);
    }
    const std::pair<in6_addr, const char*> v6[] = {
        {win::In6AddrAny, "::"},
        {win::In6AddrLoopback, "::1"},
        {win::In6AddrAllNodesOnNode, "ff01::1"},
        {win::In6AddrAllNodesOnLink, "ff02::1"},
        {win::In6AddrAllRoutersOnLink, "ff02::2"},
        {win::In6AddrSolicitedNodeMulticastPrefix, "ff02::1:ff00:0"},
        {win::In6AddrV4MappedPrefix, "::ffff:0.0.0.0"},
        {win::In6Addr6To4Prefix, "2002::"},
        {win::In6AddrTeredoPrefix, "2001::"},
    };
    // The text form also checks the unused low bits of the prefixes: a stray bit there would
    // change the shortened form.
    for (const auto& [address, text] : v6) {
        char buffer[INET6_ADDRSTRLEN];
        EXPECT_STREQ(::inet_ntop(AF_INET6, &address, buffer, sizeof(buffer)), text);
    }
}

// --- Threads ---

TEST_F(WinsockBinding, ConcurrentFirstCallsBindEachEntryOnce) {
    LoadWinsockLibrary();
    constexpr int Threads = 8;
    // Only the first call after a reset can race on binding, so each round starts from the stubs
    // again to give the race another chance.
    for (int round = 0; round < 10; ++round) {
        ResetWinsockEntries();
        // A latch works once, so each round makes its own. It holds the threads until all eight
        // have arrived, so that their first calls overlap.
        std::latch start(Threads);
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < Threads; ++t)
            threads.emplace_back([&] {
                start.arrive_and_wait();
                // An exception leaving a thread function would end the whole process, so it is
                // counted as a failure instead.
                try {
                    if (win::htons(0x0102) != ::htons(0x0102)) ++failures;
                    int fd = win::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                    win::TFDSet writable;
                    writable.fd_array[writable.fd_count++] = fd;
                    const win::TTimeVal now{0, 0};
                    // A new datagram socket can be written at once, so a single look with no
                    // waiting must report exactly one ready socket.
                    if (fd < 0 || win::select(0, nullptr, &writable, nullptr, &now) != 1) ++failures;
                    if (win::closesocket(fd) != 0) ++failures;
                    // By now other threads may have bound these entries or be binding them, and
                    // Bind must accept both.
                    for (win::TWinsockEntryBase* entry : WinsockEntries())
                        entry->Bind();
                } catch (...) {
                    ++failures;
                }
            });
        // The threads use the latch and counter of this round by reference, so they must finish
        // before the round ends and the counter is read.
        for (std::thread& thread : threads)
            thread.join();
        EXPECT_EQ(failures.load(), 0);
        for (win::TWinsockEntryBase* entry : WinsockEntries())
            EXPECT_TRUE(entry->IsBound()) << entry->Name();
    }
}

TEST_F(WinsockBinding, ConcurrentLoadsOpenTheLibraryOnce) {
    constexpr int Threads = 8;
    std::latch start(Threads);
    // Each thread writes only its own element and the vectors never grow, so the results need no
    // lock.
    std::vector<void*> handles(Threads);
    std::vector<int> results(Threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            LoadWinsockLibrary();
            handles[t] = WinsockLibraryHandle();
            // Also uses the library straight after the load, so a thread that lost the race must
            // still find it ready for binding.
            results[t] = win::ntohs(::htons(4242));
        });
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < Threads; ++t) {
        // Every thread must have seen the handle that is still current, so no second load replaced
        // it.
        EXPECT_EQ(handles[t], WinsockLibraryHandle());
        EXPECT_EQ(results[t], 4242);
    }
    // Rules out the case where all handles agree only because they are all null.
    EXPECT_NE(WinsockLibraryHandle(), nullptr);
}
