#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>

#include "jovJSON.h"
#include "jovNetFIPS.h"
#include "jovNetGlobal.h"
#include "jovNetSSLOpenSSL.h"
#include "jovNetSSLOpenSSLHeaders.h"
#include "jovNetStack.h"
#include "jovNetStackWindows.h"
#include "jovNetStartUp.h"
#include "jovNetWinsock2.h"

using namespace jov;

namespace {

bool OpenSSLHooksInstalled() {
    return UpdateHashHook == &OpenSSLUpdateHash && FinalHMACHook == &OpenSSLFinalHMAC;
}

TNetStackClass CurrentStackClass() {
    std::lock_guard<TCriticalSection> guard(*GStackCriticalSection.load());
    return GSocketStackClass;
}

// The test executable has started the library once; each test here begins with it shut down again
// (nothing of it loaded) and leaves it started once, as it found it.
class NetStartUp : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(GSocketStackUsers.load(), 0);
        NetLibraryShutDown();
    }
    void TearDown() override { NetLibraryStartUp(); }
};

} // namespace

TEST_F(NetStartUp, EachStepRunsOnceHoweverOftenStartUpIsCalled) {
    NetLibraryStartUp();
    // The OpenSSL hooks win over the defaults, which are set first.
    EXPECT_TRUE(OpenSSLHooksInstalled());
    EXPECT_EQ(CurrentStackClass(), StackClassOf<TNetStackWindows>());

    // A second and third start-up must not set anything again.
    SetDefaultHashHooks();
    SetSocketStackClass(nullptr);
    INetTextEncodingPtr utf8 = SharedUTF8Encoding();
    NetLibraryStartUp();
    NetLibraryStartUp();
    EXPECT_FALSE(OpenSSLHooksInstalled());
    EXPECT_EQ(CurrentStackClass(), nullptr);

    // Each start-up is balanced by a shutdown: only the last one releases.
    NetLibraryShutDown();
    NetLibraryShutDown();
    EXPECT_EQ(SharedUTF8Encoding().get(), utf8.get());
    NetLibraryShutDown();
    EXPECT_NE(SharedUTF8Encoding().get(), utf8.get());

    // Shut down completely, the next start-up does the work again.
    NetLibraryStartUp();
    EXPECT_TRUE(OpenSSLHooksInstalled());
    EXPECT_EQ(CurrentStackClass(), StackClassOf<TNetStackWindows>());
    NetLibraryShutDown();
}

TEST_F(NetStartUp, ShutDownReleasesWhatTheLibraryLoadedAndMade) {
    NetLibraryStartUp();
    const bool withOpenSSL = LoadOpenSSL();
    TNetStack::IncUsage();
    ASSERT_TRUE(IsWinsockLoaded());
    ASSERT_TRUE(GWinsockStarted.load());
    TNetStack::DecUsage();
    IjovJSONRef doc = NewJSONInstance();
    std::weak_ptr<IjovJSON> watch = doc;
    doc.reset();
    INetTextEncodingPtr ascii = SharedASCIIEncoding();

    NetLibraryShutDown();
    EXPECT_FALSE(IsWinsockLoaded());
    EXPECT_FALSE(GWinsockStarted.load());
    EXPECT_FALSE(win::socket.IsBound());
    EXPECT_TRUE(watch.expired()) << "the document registry was not freed";
    EXPECT_NE(SharedASCIIEncoding().get(), ascii.get());
    EXPECT_FALSE(IsOpenSSLLoaded());
    EXPECT_FALSE(OpenSSLHooksInstalled());
    if (!withOpenSSL) GTEST_SKIP() << "OpenSSL is not available here: its unload was not shown";
}

TEST_F(NetStartUp, ShutDownWithoutStartUpDoesNotStopTheNextStartUp) {
    NetLibraryShutDown();
    NetLibraryShutDown();
    NetLibraryStartUp();
    EXPECT_TRUE(OpenSSLHooksInstalled());
    EXPECT_EQ(CurrentStackClass(), StackClassOf<TNetStackWindows>());
    NetLibraryShutDown();
}

TEST_F(NetStartUp, SocketCallsFailUntilTheFirstStackUserLoadsTheLibrary) {
    NetLibraryStartUp();
    EXPECT_FALSE(IsWinsockLoaded());
    try {
        win::socket(AF_INET, SOCK_STREAM, 0);
        ADD_FAILURE() << "a socket call went through before any stack user";
    } catch (const ENetWinsockStubError& e) {
        EXPECT_EQ(e.Win32Error(), 10093u);
        EXPECT_EQ(e.Title(), "Error on call to Winsock2 library function socket");
    }

    TNetStack::IncUsage();
    EXPECT_NE(dynamic_cast<TNetStackWindows*>(GSocketStack.Get()), nullptr);
    int fd = win::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    if (fd >= 0) win::closesocket(fd);
    TNetStack::DecUsage();
    NetLibraryShutDown();
}
