// The protocol-free connection and component roots, the TCP connection base and the option classes with
// their defaults and Assign rules.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Exceptions.h"
#include "Lists.h"
#include "TestSupport.h"
#include "jovTCP_Classes.h"

namespace jov {
namespace {

// Records in a flag outside the object whether Freed was already set when its destructor ran.
class TProbeConnection : public TjovTCPConnection {
public:
    // The flag lives outside the object because it is read after the object is gone. Tests that do
    // not watch destruction leave the pointer null.
    explicit TProbeConnection(std::atomic<int>* AFreedSeen = nullptr) : FFreedSeen(AFreedSeen) {}
    // Runs before the base destructors, while Freed can still be asked. It stores 1 if the mark
    // was set and 0 if not, so a start value of -1 shows that no destructor ran.
    ~TProbeConnection() override {
        if (FFreedSeen) FFreedSeen->store(Freed() ? 1 : 0);
    }

private:
    // Not owned; the flag must outlive the connection.
    std::atomic<int>* FFreedSeen;
};

// An empty text passes, so the caller checks the length separately.
bool IsUpperHex(const std::string& AText) {
    // Digits pass both tests, since islower is false for them; lower-case a to f fail the second.
    // The cast is needed because these functions are undefined for negative char values.
    for (char c : AText)
        if (!std::isxdigit(static_cast<unsigned char>(c)) || std::islower(static_cast<unsigned char>(c)))
            return false;
    return true;
}

TEST(SocketConnectionBase, GuidIsStableUpperHexAndDiffersBetweenConnections) {
    TOwned<TProbeConnection> a = MakeOwned<TProbeConnection>();
    TOwned<TProbeConnection> b = MakeOwned<TProbeConnection>();
    std::string first = a->Guid();
    // 32 digits are the 128 bits of a GUID written without hyphens or braces.
    EXPECT_EQ(first.size(), 32u);
    EXPECT_TRUE(IsUpperHex(first)) << first;
    EXPECT_EQ(a->Guid(), first);
    EXPECT_NE(b->Guid(), first);
}

TEST(SocketConnectionBase, GuidFirstReadFromManyThreadsGivesOneValue) {
    // A connection has just one first read to race for, so each round needs a new one.
    for (int round = 0; round < 20; ++round) {
        TOwned<TProbeConnection> connection = MakeOwned<TProbeConnection>();
        // Sized before the threads start, so each writes its own element without a lock and the
        // vector never reallocates.
        std::vector<std::string> seen(8);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < seen.size(); ++i)
            threads.emplace_back([&, i] { seen[i] = connection->Guid(); });
        for (std::thread& t : threads)
            t.join();
        for (const std::string& guid : seen)
            ASSERT_EQ(guid, seen[0]);
        // A later read must give the same value too, in case a slower thread had overwritten the
        // one handed out first.
        ASSERT_EQ(connection->Guid(), seen[0]);
    }
}

TEST(SocketConnectionBase, StartsEmptyAndUnfreed) {
    TOwned<TProbeConnection> c = MakeOwned<TProbeConnection>();
    EXPECT_EQ(c->RecBytes.load(), 0);
    EXPECT_EQ(c->SendBytes.load(), 0);
    EXPECT_EQ(c->Data.load(), nullptr);
    EXPECT_FALSE(c->IsInternal.load());
    EXPECT_FALSE(c->Freed());
    EXPECT_FALSE(c->Disconnected());
    EXPECT_FALSE(c->Active());
    EXPECT_EQ(c->Transport(), trpUndefined);
    EXPECT_EQ(c->IP(), "");
    EXPECT_EQ(c->Port(), 0);
    EXPECT_FALSE(c->RawException());
    c->SetTransport(trpRFC6455);
    EXPECT_EQ(c->Transport(), trpRFC6455);
}

TEST(SocketConnectionBase, FreeMarksFreedBeforeTheDestructorsRun) {
    std::atomic<int> seen{-1};
    // The probe's destructor writes 1 only if Free marked the object before destroying it.
    Free(New<TProbeConnection>(&seen));
    EXPECT_EQ(seen.load(), 1);
}

TEST(SocketConnectionBase, LockArrayHasSixLocksAndRefusesOtherIndexes) {
    TOwned<TProbeConnection> c = MakeOwned<TProbeConnection>();
    // Entering twice from one thread needs two leaves; with just one the lock would stay held.
    for (int i = 0; i < jovCSArrayCount; ++i) {
        c->DoEnterCSArray(i);
        c->DoEnterCSArray(i); // re-entrant, as the writers nest
        c->DoLeaveCSArray(i);
        c->DoLeaveCSArray(i);
    }
    // The valid indexes run from 0 to jovCSArrayCount - 1. Others raise a list error for entering
    // as well as for leaving.
    EXPECT_THROW(c->DoEnterCSArray(-1), EListError);
    EXPECT_THROW(c->DoEnterCSArray(jovCSArrayCount), EListError);
    EXPECT_THROW(c->DoLeaveCSArray(jovCSArrayCount), EListError);
}

TEST(SocketConnectionBase, ConnectionLockExcludesOtherThreads) {
    TOwned<TProbeConnection> c = MakeOwned<TProbeConnection>();
    int64_t plain = 0; // guarded only by the connection lock: TSAN reports a race if it does not exclude
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                c->DoEnterCS();
                ++plain;
                c->DoLeaveCS();
            }
        });
    for (std::thread& t : threads)
        t.join();
    // 4 threads with 10000 increments each. Lost updates would make the sum smaller, so a broken
    // lock can show even without a race detector.
    EXPECT_EQ(plain, 40000);
}

TEST(TCPConnectionBase, EndOfFrameDelimiterIsBuiltAndCleared) {
    TOwned<TProbeConnection> c = MakeOwned<TProbeConnection>();
    EXPECT_EQ(c->TCPEndOfFrameScanBuffer, eofScanNone);
    EXPECT_TRUE(c->TCPEndOfFrame.empty());
    // Each call appends one byte, so the order of the calls is the order within the delimiter:
    // carriage return, then line feed.
    c->AddTCPEndOfFrame(13);
    c->AddTCPEndOfFrame(10);
    EXPECT_EQ(c->TCPEndOfFrame, (TNetBytes{13, 10}));
    c->ClearTCPEndOfFrame();
    EXPECT_TRUE(c->TCPEndOfFrame.empty());
}

TEST(TCPConnectionBase, MessageFieldsStartEmptyAndBinaryStreamExistsAtOnce) {
    TOwned<TProbeConnection> c = MakeOwned<TProbeConnection>();
    EXPECT_EQ(c->MsgReceived(), "");
    EXPECT_EQ(c->MsgException(), "");
    EXPECT_FALSE(c->MustDisconnect.load());
    ASSERT_NE(c->MsgBinaryReceived(), nullptr);
    EXPECT_EQ(c->MsgBinaryReceived()->Size(), 0);
}

TEST(TCPConnectionBase, MsgReceivedWrittenByOneThreadWhileAnotherPollsIt) {
    TOwned<TProbeConnection> c = MakeOwned<TProbeConnection>();
    const std::string big(64 * 1024, 'x'); // long enough that a torn copy would show
    std::atomic<bool> done{false};
    std::thread writer([&] {
        // Switches between a short and a long text, so that the stored string keeps changing its
        // length while the other thread copies it.
        for (int i = 0; i < 500; ++i)
            c->SetMsgReceived(i % 2 ? big : std::string("short"));
        done.store(true);
    });
    while (!done.load()) {
        std::string seen = c->MsgReceived();
        // Empty is allowed because the first poll may come before the first write. All other
        // results must be one of the two complete texts.
        ASSERT_TRUE(seen == big || seen == "short" || seen.empty());
    }
    writer.join();
}

class TProbeComponent : public TjovTCPComponent_Base {
public:
    using TjovTCPComponent_Base::TjovTCPComponent_Base;
    // Counts the call and passes the value on, so the stored setting behaves as it does without
    // the probe.
    void SetNotifyEvents(TwsNotifyEvent AValue) override {
        ++Sets;
        TjovTCPComponent_Base::SetNotifyEvents(AValue);
    }
    int Sets = 0;
};

TEST(SocketComponentBase, DefaultsLocksAndNotifyEventsAccessor) {
    TOwned<TProbeComponent> component = MakeOwned<TProbeComponent>(nullptr);
    // The library lives in programs, where events are queued to the main thread.
    EXPECT_EQ(component->NotifyEvents(), neAsynchronous);
    component->SetNotifyEvents(neNoSync);
    EXPECT_EQ(component->NotifyEvents(), neNoSync);
    // The explicit call above is the only one counted. The default value was in place without
    // going through this override.
    EXPECT_EQ(component->Sets, 1);
    EXPECT_TRUE(component->DoAssignedCS());
    for (int i = 0; i < jovCSArrayCount; ++i) {
        EXPECT_TRUE(component->DoAssignedCSArray(i));
        component->DoEnterCSArray(i);
        component->DoLeaveCSArray(i);
    }
    // Asking about an index outside the range answers false, while entering the same index raises.
    EXPECT_FALSE(component->DoAssignedCSArray(jovCSArrayCount));
    EXPECT_THROW(component->DoEnterCSArray(jovCSArrayCount), EListError);
    component->DoEnterCS();
    component->DoLeaveCS();
}

TEST(SocketComponentBase, ReleaseConnectionMarksFreedFreesAndClearsTheVariable) {
    TOwned<TProbeComponent> component = MakeOwned<TProbeComponent>(nullptr);
    std::atomic<int> seen{-1};
    // Declared with the base type because ReleaseConnection changes the caller's variable, which
    // it takes as that type.
    TjovSocketConnection_Base* connection = New<TProbeConnection>(&seen);
    component->ReleaseConnection(connection);
    // The variable is emptied so that the caller keeps no pointer to the destroyed connection.
    EXPECT_EQ(connection, nullptr);
    EXPECT_EQ(seen.load(), 1);
    component->ReleaseConnection(connection); // nothing for an empty variable
}

// ---- option classes ----

// One option class: how to make it, its defaults, a filling with values that differ from every default,
// and a comparison of the fields its Assign copies.
struct OptionClass {
    // Must equal what ClassName returns, since the tests compare the two and build the expected
    // error text from it.
    const char* Name;
    // Makes a new object on each call; the caller takes ownership of it.
    std::function<TPersistent*()> Make;
    // The callbacks take the common base type, so that one loop can run over all classes. Each
    // casts back to the class it needs.
    std::function<void(TPersistent*)> ExpectDefaults;
    std::function<void(TPersistent*)> Fill;
    // Takes the target first and the source second, and leaves out fields that Assign does not
    // copy.
    std::function<void(TPersistent*, TPersistent*)> ExpectCopied;
    // Classes of the same family assign into each other; families never do.
    int Family;
};

// The checked cast reports a test failure when an object is not of the expected class, where a
// static cast would go unnoticed.
template <typename T> T* As(TPersistent* p) {
    T* t = dynamic_cast<T*>(p);
    EXPECT_NE(t, nullptr);
    return t;
}

// T is the class under test. The comparison goes through the root class of the family, where the
// compared fields can be reached for the derived classes as well.
template <typename T> OptionClass KeepAliveCase(const char* AName) {
    return {AName,
            [] { return New<T>(); },
            [](TPersistent* p) {
                auto* o = As<T>(p);
                EXPECT_FALSE(o->Enabled);
                EXPECT_EQ(o->Interval, 0);
                EXPECT_EQ(o->Time, 0);
            },
            [](TPersistent* p) {
                auto* o = As<T>(p);
                // Every value differs from its default. A field that Assign skipped would
                // otherwise look copied, because source and target start out equal.
                o->Enabled = true;
                o->Interval = 1000;
                o->Time = 7200000;
            },
            [](TPersistent* a, TPersistent* b) {
                auto *x = As<TjovSocketKeepAlive>(a), *y = As<TjovSocketKeepAlive>(b);
                EXPECT_EQ(x->Enabled, y->Enabled);
                EXPECT_EQ(x->Interval, y->Interval);
                EXPECT_EQ(x->Time, y->Time);
            },
            1};
}

// Same pattern as the keep-alive case, with a family number of its own, so that assigning between
// the two is expected to fail.
template <typename T> OptionClass LogFileCase(const char* AName) {
    return {AName,
            [] { return New<T>(); },
            [](TPersistent* p) {
                auto* o = As<T>(p);
                EXPECT_FALSE(o->Enabled);
                EXPECT_EQ(o->FileName, "");
            },
            [](TPersistent* p) {
                auto* o = As<T>(p);
                o->Enabled = true;
                o->FileName = "/tmp/traffic.log";
            },
            [](TPersistent* a, TPersistent* b) {
                auto *x = As<TjovSocketLogFile>(a), *y = As<TjovSocketLogFile>(b);
                EXPECT_EQ(x->Enabled, y->Enabled);
                EXPECT_EQ(x->FileName, y->FileName);
            },
            2};
}

template <typename T> OptionClass ThrottleCase(const char* AName) {
    return {AName,
            [] { return New<T>(); },
            [](TPersistent* p) {
                auto* o = As<T>(p);
                EXPECT_FALSE(o->Enabled);
                EXPECT_EQ(o->BitsPerSec, 0);
            },
            [](TPersistent* p) {
                auto* o = As<T>(p);
                o->Enabled = true;
                // Any non-zero rate would do; it only has to differ from the default of 0.
                o->BitsPerSec = 64000;
            },
            [](TPersistent* a, TPersistent* b) {
                auto *x = As<TjovSocketThrottle>(a), *y = As<TjovSocketThrottle>(b);
                EXPECT_EQ(x->Enabled, y->Enabled);
                EXPECT_EQ(x->BitsPerSec, y->BitsPerSec);
            },
            3};
}

template <typename T> OptionClass OpenSSLCase(const char* AName) {
    return {AName,
            [] { return New<T>(); },
            [](TPersistent* p) { EXPECT_EQ(As<T>(p)->APIVersion, oslAPI_1_0); },
            [](TPersistent* p) { As<T>(p)->APIVersion = oslAPI_1_1; },
            [](TPersistent* a, TPersistent* b) {
                EXPECT_EQ(As<TjovSocketOpenSSL_Options>(a)->APIVersion,
                          As<TjovSocketOpenSSL_Options>(b)->APIVersion);
            },
            4};
}

template <typename T> OptionClass SChannelCase(const char* AName) {
    return {AName,
            [] { return New<T>(); },
            [](TPersistent* p) {
                auto* o = As<T>(p);
                EXPECT_EQ(o->CertHash, "");
                EXPECT_EQ(o->CertStoreName, scsnMY);
                EXPECT_EQ(o->CertStorePath, scspStoreCurrentUser);
            },
            [](TPersistent* p) {
                auto* o = As<T>(p);
                // All three fields are changed together, so a copy that misses the store name or
                // the store path is noticed as well as one that misses the hash.
                o->CertHash = "A1B2";
                o->CertStoreName = scsnCA;
                o->CertStorePath = scspStoreLocalMachine;
            },
            [](TPersistent* a, TPersistent* b) {
                auto *x = As<TjovSocketSChannel_Options>(a), *y = As<TjovSocketSChannel_Options>(b);
                EXPECT_EQ(x->CertHash, y->CertHash);
                EXPECT_EQ(x->CertStoreName, y->CertStoreName);
                EXPECT_EQ(x->CertStorePath, y->CertStorePath);
            },
            5};
}

// Takes the base class, so the cases for the base options and for the full TLS options share one
// list of defaults.
void ExpectTLSBaseDefaults(TjovSocketTLS_Options_Base* o) {
    EXPECT_EQ(o->CertFile, "");
    EXPECT_EQ(o->KeyFile, "");
    EXPECT_EQ(o->Password, "");
    EXPECT_EQ(o->RootCertFile, "");
    EXPECT_FALSE(o->VerifyCertificate);
    EXPECT_EQ(o->VerifyDepth, 0);
    EXPECT_EQ(o->Version, tlsUndefined);
}

// Serves both TLS cases and the test that exchanges values between the full options and their
// base. All seven fields leave their defaults.
void FillTLSBase(TjovSocketTLS_Options_Base* o) {
    o->CertFile = "cert.pem";
    o->KeyFile = "key.pem";
    o->Password = "secret";
    o->RootCertFile = "root.pem";
    o->VerifyCertificate = true;
    o->VerifyDepth = 9;
    o->Version = tls1_3;
}

// Compares just the fields that both classes have, so either side may be the base options or the
// full options.
void ExpectTLSBaseEqual(TjovSocketTLS_Options_Base* x, TjovSocketTLS_Options_Base* y) {
    EXPECT_EQ(x->CertFile, y->CertFile);
    EXPECT_EQ(x->KeyFile, y->KeyFile);
    EXPECT_EQ(x->Password, y->Password);
    EXPECT_EQ(x->RootCertFile, y->RootCertFile);
    EXPECT_EQ(x->VerifyCertificate, y->VerifyCertificate);
    EXPECT_EQ(x->VerifyDepth, y->VerifyDepth);
    EXPECT_EQ(x->Version, y->Version);
}

// Shares its family number with TLSCase, because the base options and the full options accept each
// other in Assign.
template <typename T> OptionClass TLSBaseCase(const char* AName) {
    return {AName,
            [] { return New<T>(); },
            [](TPersistent* p) { ExpectTLSBaseDefaults(As<T>(p)); },
            [](TPersistent* p) { FillTLSBase(As<T>(p)); },
            [](TPersistent* a, TPersistent* b) {
                ExpectTLSBaseEqual(As<TjovSocketTLS_Options_Base>(a), As<TjovSocketTLS_Options_Base>(b));
            },
            6};
}

template <typename T> OptionClass TLSCase(const char* AName) {
    return {AName,
            [] { return New<T>(); },
            [](TPersistent* p) {
                auto* o = As<T>(p);
                ExpectTLSBaseDefaults(o);
                EXPECT_EQ(o->IOHandler, iohOpenSSL);
                // An assertion, since the next line reads through the pointer. It leaves this
                // callback only, and the calling loop goes on.
                ASSERT_NE(o->ALPNProtocols(), nullptr);
                EXPECT_EQ(o->ALPNProtocols()->Count(), 0);
                ASSERT_NE(o->OpenSSL_Options(), nullptr);
                EXPECT_EQ(o->OpenSSL_Options()->APIVersion, oslAPI_1_0);
                ASSERT_NE(o->SChannel_Options(), nullptr);
                EXPECT_EQ(o->SChannel_Options()->CertStoreName, scsnMY);
            },
            [](TPersistent* p) {
                // The SChannel options stay untouched here and are missing from the comparison
                // below, because Assign does not carry them over.
                auto* o = As<T>(p);
                FillTLSBase(o);
                o->IOHandler = iohSChannel;
                o->ALPNProtocols()->Add("h2");
                o->ALPNProtocols()->Add("http/1.1");
                o->OpenSSL_Options()->APIVersion = oslAPI_1_1;
            },
            [](TPersistent* a, TPersistent* b) {
                auto *x = As<TjovSocketTLS_Options>(a), *y = As<TjovSocketTLS_Options>(b);
                ExpectTLSBaseEqual(x, y);
                EXPECT_EQ(x->IOHandler, y->IOHandler);
                // Compares the lines and not the pointers, as each object keeps a list of its own.
                EXPECT_EQ(test::LinesOf(*x->ALPNProtocols()), test::LinesOf(*y->ALPNProtocols()));
                EXPECT_EQ(x->OpenSSL_Options()->APIVersion, y->OpenSSL_Options()->APIVersion);
            },
            6};
}

template <typename T> OptionClass ProxyCase(const char* AName) {
    return {AName,
            [] { return New<T>(); },
            [](TPersistent* p) {
                auto* o = As<T>(p);
                EXPECT_FALSE(o->Enabled);
                EXPECT_EQ(o->Host, "");
                EXPECT_EQ(o->Port, 0);
                EXPECT_EQ(o->Username, "");
                EXPECT_EQ(o->Password, "");
                EXPECT_EQ(o->ProxyType, pxyHTTP);
            },
            [](TPersistent* p) {
                // Every field leaves its default, including the type, which starts as pxyHTTP.
                // Host, user name and password get different texts, so a mix-up between them in
                // Assign would show.
                auto* o = As<T>(p);
                o->Enabled = true;
                o->Host = "proxy.local";
                o->Port = 1080;
                o->Username = "u";
                o->Password = "p";
                o->ProxyType = pxySocks5;
            },
            [](TPersistent* a, TPersistent* b) {
                auto *x = As<TjovSocketProxy_Options>(a), *y = As<TjovSocketProxy_Options>(b);
                EXPECT_EQ(x->Enabled, y->Enabled);
                EXPECT_EQ(x->Host, y->Host);
                EXPECT_EQ(x->Port, y->Port);
                EXPECT_EQ(x->Username, y->Username);
                EXPECT_EQ(x->Password, y->Password);
                EXPECT_EQ(x->ProxyType, y->ProxyType);
            },
            7};
}

// Not a template like the others, because this family has one class.
OptionClass WatchDogCase() {
    using T = TjovTCPWatchDog_Options;
    return {"TjovTCPWatchDog_Options",
            [] { return New<T>(); },
            [](TPersistent* p) {
                auto* o = As<T>(p);
                EXPECT_FALSE(o->Enabled);
                // The one number among these option defaults that is not zero, so a freshly made
                // object already carries a usable interval while the watchdog itself is off.
                EXPECT_EQ(o->Interval, 60);
                EXPECT_EQ(o->Attempts, 0);
            },
            [](TPersistent* p) {
                auto* o = As<T>(p);
                o->Enabled = true;
                o->Interval = 5;
                o->Attempts = 3;
            },
            [](TPersistent* a, TPersistent* b) {
                auto *x = As<T>(a), *y = As<T>(b);
                EXPECT_EQ(x->Enabled, y->Enabled);
                EXPECT_EQ(x->Interval, y->Interval);
                EXPECT_EQ(x->Attempts, y->Attempts);
            },
            8};
}

// The list behind the loops over all option classes. A class entered here is checked for its
// defaults, for copying and against the other families. The entries hold functions, so no option
// object exists until Make is called.
std::vector<OptionClass> OptionClasses() {
    return {KeepAliveCase<TjovSocketKeepAlive>("TjovSocketKeepAlive"),
            KeepAliveCase<TjovTCPKeepAlive>("TjovTCPKeepAlive"),
            LogFileCase<TjovSocketLogFile>("TjovSocketLogFile"),
            LogFileCase<TjovTCPLogFile>("TjovTCPLogFile"),
            ThrottleCase<TjovSocketThrottle>("TjovSocketThrottle"),
            ThrottleCase<TjovTCPThrottle>("TjovTCPThrottle"),
            OpenSSLCase<TjovSocketOpenSSL_Options>("TjovSocketOpenSSL_Options"),
            OpenSSLCase<TjovTCPOpenSSL_Options>("TjovTCPOpenSSL_Options"),
            OpenSSLCase<TjovOpenSSLClient_Options>("TjovOpenSSLClient_Options"),
            SChannelCase<TjovSocketSChannel_Options>("TjovSocketSChannel_Options"),
            SChannelCase<TjovSChannelClient_Options>("TjovSChannelClient_Options"),
            TLSBaseCase<TjovSocketTLS_Options_Base>("TjovSocketTLS_Options_Base"),
            TLSBaseCase<TjovTCPTLS_Options_Base>("TjovTCPTLS_Options_Base"),
            TLSCase<TjovSocketTLS_Options>("TjovSocketTLS_Options"),
            TLSCase<TjovTCPTLS_Options>("TjovTCPTLS_Options"),
            ProxyCase<TjovSocketProxy_Options>("TjovSocketProxy_Options"),
            ProxyCase<TjovTCPProxy_Options>("TjovTCPProxy_Options"),
            WatchDogCase()};
}

TEST(OptionClasses, DefaultsOfEveryClass) {
    for (const OptionClass& c : OptionClasses()) {
        SCOPED_TRACE(c.Name);
        // Takes over the raw pointer from Make, so the object is released at the end of each pass
        // even if a check fails.
        TOwned<TPersistent> o(c.Make());
        EXPECT_EQ(o->ClassName(), c.Name);
        c.ExpectDefaults(o.get());
    }
}

TEST(OptionClasses, AssignCopiesEveryListedFieldFromTheSameClass) {
    for (const OptionClass& c : OptionClasses()) {
        SCOPED_TRACE(c.Name);
        TOwned<TPersistent> source(c.Make());
        // A second new object with default values, so what matches after the assignment must have
        // come from the source.
        TOwned<TPersistent> target(c.Make());
        c.Fill(source.get());
        target->Assign(source.get());
        c.ExpectCopied(target.get(), source.get());
        // Assigning an object to itself changes nothing.
        target->Assign(target.get());
        // Compared with the source once more, because an Assign that cleared its target before
        // copying would have lost the values when assigning to itself.
        c.ExpectCopied(target.get(), source.get());
    }
}

// Tries each class as target with each class as source. 18 classes give 324 ordered pairs, and 46
// of them lie within a family, so 278 must raise.
TEST(OptionClasses, AssignBetweenFamiliesRaisesTheAssignmentError) {
    std::vector<OptionClass> classes = OptionClasses();
    for (const OptionClass& to : classes)
        for (const OptionClass& from : classes) {
            // Pairs within a family are skipped, as those assignments are allowed; this also
            // covers a class paired with itself.
            if (to.Family == from.Family) continue;
            SCOPED_TRACE(std::string(from.Name) + " -> " + to.Name);
            TOwned<TPersistent> source(from.Make());
            TOwned<TPersistent> target(to.Make());
            // Caught by hand because the text of the message is checked too, not just the type of
            // the exception.
            try {
                target->Assign(source.get());
                ADD_FAILURE() << "no error";
            } catch (const EConvertError& e) {
                // The message names the actual classes, source first: Cannot assign a
                // TjovTCPLogFile to a TjovSocketThrottle.
                EXPECT_EQ(e.Message(), std::string("Cannot assign a ") + from.Name + " to a " + to.Name);
            }
        }
}

TEST(OptionClasses, AssignFromNothingRaises) {
    TOwned<TjovSocketKeepAlive> keepAlive = MakeOwned<TjovSocketKeepAlive>();
    EXPECT_THROW(keepAlive->Assign(nullptr), EConvertError);
    TOwned<TjovSocketTLS_Options> tls = MakeOwned<TjovSocketTLS_Options>();
    // Checked separately because this class copies owned objects as well and must refuse an empty
    // source just like the simple ones.
    EXPECT_THROW(tls->Assign(nullptr), EConvertError);
}

TEST(OptionClasses, TLSOptionsAssignLeavesTheTargetsSChannelOptions) {
    TOwned<TjovSocketTLS_Options> source = MakeOwned<TjovSocketTLS_Options>();
    TOwned<TjovSocketTLS_Options> target = MakeOwned<TjovSocketTLS_Options>();
    source->CertFile = "server.pem";
    source->ALPNProtocols()->Add("h2");
    // Gives the source values that would be seen in the target if the assignment copied these
    // options.
    source->SChannel_Options()->CertHash = "FROM-SOURCE";
    source->SChannel_Options()->CertStoreName = scsnRoot;
    target->SChannel_Options()->CertHash = "KEPT";
    target->SChannel_Options()->CertStorePath = scspStoreLocalMachine;
    // The assignment has to replace the list. If it appended, old would still stand before h2.
    target->ALPNProtocols()->Add("old");

    target->Assign(source.get());
    EXPECT_EQ(target->CertFile, "server.pem");
    EXPECT_EQ(test::LinesOf(*target->ALPNProtocols()), (std::vector<std::string>{"h2"}));
    EXPECT_EQ(target->SChannel_Options()->CertHash, "KEPT");
    // The target never set this field, so it must still hold the default and not the scsnRoot of
    // the source.
    EXPECT_EQ(target->SChannel_Options()->CertStoreName, scsnMY);
    EXPECT_EQ(target->SChannel_Options()->CertStorePath, scspStoreLocalMachine);
    // The owned objects stay the target's own.
    EXPECT_NE(target->ALPNProtocols(), source->ALPNProtocols());
}

TEST(OptionClasses, TLSOptionsAndTheirBaseExchangeOnlyTheBaseFields) {
    TOwned<TjovSocketTLS_Options_Base> base = MakeOwned<TjovSocketTLS_Options_Base>();
    FillTLSBase(base.get());
    TOwned<TjovSocketTLS_Options> full = MakeOwned<TjovSocketTLS_Options>();
    // These three settings do not exist in the base options, so assigning from the base has
    // nothing to put in their place and must leave them as they are.
    full->IOHandler = iohSChannel;
    full->ALPNProtocols()->Add("h2");
    full->OpenSSL_Options()->APIVersion = oslAPI_1_1;

    full->Assign(base.get());
    ExpectTLSBaseEqual(full.get(), base.get());
    EXPECT_EQ(full->IOHandler, iohSChannel);
    EXPECT_EQ(full->ALPNProtocols()->Count(), 1);
    EXPECT_EQ(full->OpenSSL_Options()->APIVersion, oslAPI_1_1);

    TOwned<TjovSocketTLS_Options_Base> other = MakeOwned<TjovSocketTLS_Options_Base>();
    // Changes one shared field away from the tls1_3 it got from the base, so the next comparison
    // shows that the values come from full.
    full->Version = tls1_2;
    // The other direction: the base options accept the derived class and take over the shared
    // fields.
    other->Assign(full.get());
    ExpectTLSBaseEqual(other.get(), full.get());
}

TEST(OptionClasses, TLSOptionsSettersCopyIntoTheOwnedObjects) {
    TOwned<TjovSocketTLS_Options> tls = MakeOwned<TjovSocketTLS_Options>();
    TOwned<TStringList> alpn = MakeOwned<TStringList>();
    alpn->Add("h2");
    TOwned<TjovOpenSSLClient_Options> openssl = MakeOwned<TjovOpenSSLClient_Options>();
    openssl->APIVersion = oslAPI_1_1;
    TOwned<TjovSChannelClient_Options> schannel = MakeOwned<TjovSChannelClient_Options>();
    schannel->CertHash = "AB";

    // Remembered to check later that the setter filled the existing list and did not swap in
    // another one.
    TStringList* ownList = tls->ALPNProtocols();
    tls->SetALPNProtocols(alpn.get());
    tls->SetOpenSSL_Options(openssl.get());
    tls->SetSChannel_Options(schannel.get());
    // Added after the setter ran. If the options had kept the caller's list, this line would turn
    // up in theirs.
    alpn->Add("later");
    EXPECT_EQ(tls->ALPNProtocols(), ownList);
    EXPECT_EQ(test::LinesOf(*tls->ALPNProtocols()), (std::vector<std::string>{"h2"}));
    EXPECT_EQ(tls->OpenSSL_Options()->APIVersion, oslAPI_1_1);
    // The value arrived but the object is a different one, so the options and the caller each go
    // on owning their own.
    EXPECT_NE(tls->OpenSSL_Options(), openssl.get());
    EXPECT_EQ(tls->SChannel_Options()->CertHash, "AB");
}

} // namespace
} // namespace jov
