/*
 * Checks the server's option classes on their own, without starting a server: their defaults, what
 * Assign and the sub-option setters copy, how links to components are cleared, and how the read
 * time-out is corrected. Most tests are tables of lambdas that change or read one field. The Text
 * overloads turn each value into a string, so fields of different types fit one table and compare
 * the same way. ExpectAssignCopies runs the copy tables, and the WSServerOptionsLinks fixture owns
 * the linked components so that they outlive the option objects of a test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "Exceptions.h"
#include "StringList.h"
#include "TestSupport.h"
#include "jovHTTP_JWT_Server.h"
#include "jovWebSocket_Server_Base.h"

namespace jov {
namespace {

// One text form for every field type, so a table can hold booleans, numbers, enumerations and texts.
std::string Text(bool AValue) {
    // bool is an integral type as well, but on an equal match a plain function wins over the
    // template below, so a switch reads "true" and not "1".
    return AValue ? "true" : "false";
}
// The added quotes keep an empty text visible, so the expected strings in the tables carry escaped
// quotes: an empty Host is "\"\"" there.
std::string Text(const std::string& AValue) {
    return "\"" + AValue + "\"";
}
// The enable_if limits this to integers and enumerations. The cast to long long is needed because
// std::to_string doesn't take a scoped enumeration.
template <typename T>
std::enable_if_t<std::is_integral_v<T> || std::is_enum_v<T>, std::string> Text(T AValue) {
    return std::to_string(static_cast<long long>(AValue));
}
// Takes the links to components. Overload resolution ranks a conversion to const void* above one
// to bool, so a link prints its address and not "true". Two links give the same text exactly when
// they point to the same object.
std::string Text(const void* AValue) {
    return AValue ? std::to_string(reinterpret_cast<uintptr_t>(AValue)) : "none";
}
// Joins the lines as "[a|b]", and an empty list gives "[]". The pointer must not be null. The
// conversion from a string list class to TStrings ranks above the one to const void*, so lists
// print their content and not their address.
std::string Text(const TStrings* AValue) {
    std::string out = "[";
    for (int i = 0; i < AValue->Count(); ++i)
        out += (i ? "|" : "") + AValue->Strings(i);
    return out + "]";
}

// ---- defaults ----

TEST(WSServerOptions, EveryDefault) {
    // Each object is created alone, so the table shows what the constructors set and not what a
    // server might change later. The objects are declared before the rows because the lambdas
    // refer to them.
    auto options = MakeOwned<TjovWSOptionsServer>();
    auto security = MakeOwned<TjovWSSecurity_Options>();
    auto fallBack = MakeOwned<TjovWSFallBack_Options>();
    auto http2 = MakeOwned<TjovWSHTTP2Server_Options>();
    auto pool = MakeOwned<TjovWSThreadPool_Options>();
    auto ioHandler = MakeOwned<TjovWSIOHandler_Options>();
    auto balancer = MakeOwned<TjovWSLoadBalancerServer_Options>();
    auto auth = MakeOwned<TjovWSAuthenticationServer_Options>();

    struct Row {
        const char* Name;
        std::function<std::string()> Read;
        std::string Expected;
    };
    // Enumeration defaults are written as Text(frgOnlyBuffer) or Text(iohDefault), so the table
    // doesn't depend on the numbers behind the names.
    const std::vector<Row> rows = {
        {"Authentication.Enabled", [&] { return Text(auth->Enabled); }, "false"},
        {"Authentication.AllowNonAuth", [&] { return Text(auth->AllowNonAuth); }, "false"},
        {"Authentication.AuthUsers", [&] { return Text(auth->AuthUsers()); }, "[]"},
        {"Authentication.URL.Enabled", [&] { return Text(auth->URL()->Enabled); }, "true"},
        {"Authentication.Session.Enabled", [&] { return Text(auth->Session()->Enabled); }, "true"},
        {"Authentication.Basic.Enabled", [&] { return Text(auth->Basic()->Enabled); }, "false"},
        {"Authentication.JWT.JWT", [&] { return Text(auth->JWT()->JWT()); }, "none"},
        {"Authentication.OAuth.OAuth2", [&] { return Text(auth->OAuth()->OAuth2()); }, "none"},
        {"Options.CleanDisconnect", [&] { return Text(options->CleanDisconnect); }, "false"},
        {"Options.FragmentedMessages", [&] { return Text(options->FragmentedMessages); },
         Text(frgOnlyBuffer)},
        {"Options.HTMLFiles", [&] { return Text(options->HTMLFiles); }, "false"},
        {"Options.JavascriptFiles", [&] { return Text(options->JavascriptFiles); }, "true"},
        {"Options.ReadTimeOut", [&] { return Text(options->ReadTimeOut()); }, "10"},
        {"Options.WriteTimeOut", [&] { return Text(options->WriteTimeOut); }, "0"},
        {"Options.RaiseDisconnectExceptions", [&] { return Text(options->RaiseDisconnectExceptions); },
         "true"},
        {"Options.ValidateUTF8", [&] { return Text(options->ValidateUTF8); }, "false"},
        {"SecurityOptions.OriginsAllowed", [&] { return Text(security->OriginsAllowed); }, "\"\""},
        {"FallBack.Flash.Domain", [&] { return Text(fallBack->Flash()->Domain); }, "\"*\""},
        {"FallBack.Flash.Enabled", [&] { return Text(fallBack->Flash()->Enabled); }, "false"},
        {"FallBack.Flash.Ports", [&] { return Text(fallBack->Flash()->Ports); }, "\"*\""},
        {"FallBack.ServerSentEvents.Enabled", [&] { return Text(fallBack->ServerSentEvents()->Enabled); },
         "false"},
        {"FallBack.ServerSentEvents.Retry", [&] { return Text(fallBack->ServerSentEvents()->Retry); },
         "3000"},
        {"HTTP2Options.Enabled", [&] { return Text(http2->Enabled); }, "false"},
        {"HTTP2Options.AltSvc.Enabled", [&] { return Text(http2->AltSvc()->Enabled); }, "true"},
        {"HTTP2Options.Events.OnConnect", [&] { return Text(http2->Events()->OnConnect); }, "false"},
        {"HTTP2Options.Events.OnDisconnect", [&] { return Text(http2->Events()->OnDisconnect); }, "false"},
        {"HTTP2Options.Settings.EnablePush", [&] { return Text(http2->Settings()->EnablePush); }, "true"},
        {"HTTP2Options.Settings.HeaderTableSize", [&] { return Text(http2->Settings()->HeaderTableSize); },
         "4096"},
        {"HTTP2Options.Settings.InitialWindowSize",
         [&] { return Text(http2->Settings()->InitialWindowSize); }, "65535"},
        // Bounded: a peer may not open streams or send header lists without limit by default.
        {"HTTP2Options.Settings.MaxConcurrentStreams",
         [&] { return Text(http2->Settings()->MaxConcurrentStreams); }, "100"},
        {"HTTP2Options.Settings.MaxFrameSize", [&] { return Text(http2->Settings()->MaxFrameSize); },
         "16384"},
        {"HTTP2Options.Settings.MaxHeaderListSize",
         [&] { return Text(http2->Settings()->MaxHeaderListSize); }, "65536"},
        {"HTTP2Options.Settings.EnableConnectProtocol",
         [&] { return Text(http2->Settings()->EnableConnectProtocol); }, "false"},
        {"ThreadPoolOptions.MaxThreads", [&] { return Text(pool->MaxThreads); }, "0"},
        {"ThreadPoolOptions.PoolSize", [&] { return Text(pool->PoolSize); }, "32"},
        {"IOHandlerOptions.IOHandlerType", [&] { return Text(ioHandler->IOHandlerType); }, Text(iohDefault)},
        {"IOHandlerOptions.IOCP.IOCPThreads", [&] { return Text(ioHandler->IOCP()->IOCPThreads); }, "8"},
        {"IOHandlerOptions.IOCP.WorkOpThreads", [&] { return Text(ioHandler->IOCP()->WorkOpThreads); }, "32"},
        {"IOHandlerOptions.IOCP.TimeOut", [&] { return Text(ioHandler->IOCP()->TimeOut); }, "10000"},
        {"LoadBalancer.AutoRegisterBindings", [&] { return Text(balancer->AutoRegisterBindings); }, "false"},
        {"LoadBalancer.AutoRestart", [&] { return Text(balancer->AutoRestart); }, "0"},
        {"LoadBalancer.Enabled", [&] { return Text(balancer->Enabled); }, "false"},
        {"LoadBalancer.Host", [&] { return Text(balancer->Host); }, "\"\""},
        {"LoadBalancer.Port", [&] { return Text(balancer->Port); }, "0"},
        {"LoadBalancer.Bindings", [&] { return Text(balancer->Bindings()); }, "[]"},
        {"LoadBalancer.Guid", [&] { return Text(balancer->Guid); }, "\"\""},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every wrong default by
    // name.
    for (const auto& row : rows)
        EXPECT_EQ(row.Read(), row.Expected) << row.Name;
}

// ---- Assign: what is copied and what is not ----

// One field of an option class: how to move it off its default, how to read it, and whether a whole-object
// Assign carries it over.
template <typename T> struct Field {
    const char* Name;
    // Has to move the field to a value other than its default; ExpectAssignCopies stops the test
    // if it doesn't.
    std::function<void(T&)> Change;
    // Used on the source, the target and a fresh object alike, so the three results can be
    // compared as text.
    std::function<std::string(T&)> Read;
    bool Copied;
};

// For each field on its own: a source with only that field changed is assigned to a fresh target, which
// then holds the source's value when the field is copied and its own default when it is not.
template <typename T> void ExpectAssignCopies(const std::vector<Field<T>>& AFields) {
    // The objects are new for each field, so a value left over from one row can't hide a fault in
    // the next.
    for (const auto& field : AFields) {
        SCOPED_TRACE(field.Name);
        auto source = MakeOwned<T>();
        auto target = MakeOwned<T>();
        auto fresh = MakeOwned<T>();
        field.Change(*source);
        // Without a real change, source, target and default would all read the same and the check
        // below would pass whether or not Assign copies the field. A failure here leaves the
        // function, so the later rows of the table aren't run.
        ASSERT_NE(field.Read(*source), field.Read(*fresh)) << "the change must leave the default";
        target->Assign(source.get());
        // For example, ReadTimeOut set to 250 has to arrive as "250", while WriteTimeOut set to
        // 500 has to stay at the target's own "0".
        EXPECT_EQ(field.Read(*target), field.Copied ? field.Read(*source) : field.Read(*fresh));
    }
}

// WriteTimeOut is the one field listed as not copied. JavascriptFiles and
// RaiseDisconnectExceptions start as true, so their rows switch them off to leave the default.
TEST(WSServerOptionsAssign, Options) {
    using T = TjovWSOptionsServer;
    ExpectAssignCopies<T>({
        {"CleanDisconnect", [](T& o) { o.CleanDisconnect = true; },
         [](T& o) { return Text(o.CleanDisconnect); }, true},
        {"FragmentedMessages", [](T& o) { o.FragmentedMessages = frgAll; },
         [](T& o) { return Text(o.FragmentedMessages); }, true},
        {"HTMLFiles", [](T& o) { o.HTMLFiles = true; }, [](T& o) { return Text(o.HTMLFiles); }, true},
        {"JavascriptFiles", [](T& o) { o.JavascriptFiles = false; },
         [](T& o) { return Text(o.JavascriptFiles); }, true},
        {"ReadTimeOut", [](T& o) { o.SetReadTimeOut(250); }, [](T& o) { return Text(o.ReadTimeOut()); },
         true},
        {"RaiseDisconnectExceptions", [](T& o) { o.RaiseDisconnectExceptions = false; },
         [](T& o) { return Text(o.RaiseDisconnectExceptions); }, true},
        {"ValidateUTF8", [](T& o) { o.ValidateUTF8 = true; }, [](T& o) { return Text(o.ValidateUTF8); },
         true},
        {"WriteTimeOut", [](T& o) { o.WriteTimeOut = 500; }, [](T& o) { return Text(o.WriteTimeOut); },
         false},
    });
}

// The two origins are one comma-separated text in a single field, so the copy has to keep the
// whole string, wildcard and comma included.
TEST(WSServerOptionsAssign, SecurityOptions) {
    using T = TjovWSSecurity_Options;
    ExpectAssignCopies<T>({
        {"OriginsAllowed", [](T& o) { o.OriginsAllowed = "http://*.example.test,https://a.test"; },
         [](T& o) { return Text(o.OriginsAllowed); }, true},
    });
}

// The fields belong to the owned Flash and ServerSentEvents objects. Each row changes the source's
// sub-object and reads the target's, so an Assign that stops at the outer object fails these rows.
TEST(WSServerOptionsAssign, FallBackCopiesFlashAndServerSentEvents) {
    using T = TjovWSFallBack_Options;
    ExpectAssignCopies<T>({
        {"Flash.Domain", [](T& o) { o.Flash()->Domain = "example.test"; },
         [](T& o) { return Text(o.Flash()->Domain); }, true},
        {"Flash.Enabled", [](T& o) { o.Flash()->Enabled = true; },
         [](T& o) { return Text(o.Flash()->Enabled); }, true},
        {"Flash.Ports", [](T& o) { o.Flash()->Ports = "80,443"; },
         [](T& o) { return Text(o.Flash()->Ports); }, true},
        {"ServerSentEvents.Enabled", [](T& o) { o.ServerSentEvents()->Enabled = true; },
         [](T& o) { return Text(o.ServerSentEvents()->Enabled); }, true},
        {"ServerSentEvents.Retry", [](T& o) { o.ServerSentEvents()->Retry = 15000; },
         [](T& o) { return Text(o.ServerSentEvents()->Retry); }, true},
    });
}

// AltSvc and Events stay behind in a whole-object Assign, although SetAltSvc and SetEvents do copy
// them when called directly, as the setter test below shows. Code that copies these options and
// needs those parts has to call the setters as well.
TEST(WSServerOptionsAssign, HTTP2CopiesEnabledAndSettingsOnly) {
    using T = TjovWSHTTP2Server_Options;
    ExpectAssignCopies<T>({
        {"Enabled", [](T& o) { o.Enabled = true; }, [](T& o) { return Text(o.Enabled); }, true},
        {"AltSvc.Enabled", [](T& o) { o.AltSvc()->Enabled = false; },
         [](T& o) { return Text(o.AltSvc()->Enabled); }, false},
        {"Events.OnConnect", [](T& o) { o.Events()->OnConnect = true; },
         [](T& o) { return Text(o.Events()->OnConnect); }, false},
        {"Events.OnDisconnect", [](T& o) { o.Events()->OnDisconnect = true; },
         [](T& o) { return Text(o.Events()->OnDisconnect); }, false},
        {"Settings.EnablePush", [](T& o) { o.Settings()->EnablePush = false; },
         [](T& o) { return Text(o.Settings()->EnablePush); }, true},
        {"Settings.HeaderTableSize", [](T& o) { o.Settings()->HeaderTableSize = 8192; },
         [](T& o) { return Text(o.Settings()->HeaderTableSize); }, true},
        {"Settings.InitialWindowSize", [](T& o) { o.Settings()->InitialWindowSize = 1 << 20; },
         [](T& o) { return Text(o.Settings()->InitialWindowSize); }, true},
        {"Settings.MaxConcurrentStreams", [](T& o) { o.Settings()->MaxConcurrentStreams = 7; },
         [](T& o) { return Text(o.Settings()->MaxConcurrentStreams); }, true},
        {"Settings.MaxFrameSize", [](T& o) { o.Settings()->MaxFrameSize = 32768; },
         [](T& o) { return Text(o.Settings()->MaxFrameSize); }, true},
        {"Settings.MaxHeaderListSize", [](T& o) { o.Settings()->MaxHeaderListSize = 4096; },
         [](T& o) { return Text(o.Settings()->MaxHeaderListSize); }, true},
        {"Settings.EnableConnectProtocol", [](T& o) { o.Settings()->EnableConnectProtocol = true; },
         [](T& o) { return Text(o.Settings()->EnableConnectProtocol); }, true},
    });
}

// The two classes share a test because their tables are short. The IOCP rows change values inside
// the nested object, so the handler options have to pass the copy on to it.
TEST(WSServerOptionsAssign, ThreadPoolAndIOHandler) {
    using P = TjovWSThreadPool_Options;
    ExpectAssignCopies<P>({
        {"MaxThreads", [](P& o) { o.MaxThreads = 4; }, [](P& o) { return Text(o.MaxThreads); }, true},
        {"PoolSize", [](P& o) { o.PoolSize = 2; }, [](P& o) { return Text(o.PoolSize); }, true},
    });
    using H = TjovWSIOHandler_Options;
    ExpectAssignCopies<H>({
        {"IOHandlerType", [](H& o) { o.IOHandlerType = iohIOCP; }, [](H& o) { return Text(o.IOHandlerType); },
         true},
        {"IOCP.IOCPThreads", [](H& o) { o.IOCP()->IOCPThreads = 2; },
         [](H& o) { return Text(o.IOCP()->IOCPThreads); }, true},
        {"IOCP.WorkOpThreads", [](H& o) { o.IOCP()->WorkOpThreads = 3; },
         [](H& o) { return Text(o.IOCP()->WorkOpThreads); }, true},
        {"IOCP.TimeOut", [](H& o) { o.IOCP()->TimeOut = 500; }, [](H& o) { return Text(o.IOCP()->TimeOut); },
         true},
    });
}

// Bindings is an owned list, not a plain field. Its row goes from "[]" to a list with one line, so
// the target must receive the lines themselves.
TEST(WSServerOptionsAssign, LoadBalancer) {
    using T = TjovWSLoadBalancerServer_Options;
    ExpectAssignCopies<T>({
        {"AutoRegisterBindings", [](T& o) { o.AutoRegisterBindings = true; },
         [](T& o) { return Text(o.AutoRegisterBindings); }, true},
        {"AutoRestart", [](T& o) { o.AutoRestart = 5; }, [](T& o) { return Text(o.AutoRestart); }, true},
        {"Enabled", [](T& o) { o.Enabled = true; }, [](T& o) { return Text(o.Enabled); }, true},
        {"Host", [](T& o) { o.Host = "127.0.0.1"; }, [](T& o) { return Text(o.Host); }, true},
        {"Port", [](T& o) { o.Port = 5410; }, [](T& o) { return Text(o.Port); }, true},
        {"Bindings", [](T& o) { o.Bindings()->Add("ws://127.0.0.1:5430"); },
         [](T& o) { return Text(o.Bindings()); }, true},
        {"Guid", [](T& o) { o.Guid = "0123456789ABCDEF0123456789ABCDEF"; }, [](T& o) { return Text(o.Guid); },
         true},
    });
}

// A copy replaces the target's values, also those the target had changed itself.
TEST(WSServerOptionsAssign, ReplacesTheTargetsOwnValues) {
    auto source = MakeOwned<TjovWSLoadBalancerServer_Options>();
    auto target = MakeOwned<TjovWSLoadBalancerServer_Options>();
    source->Bindings()->Add("wss://127.0.0.1:5450");
    target->Bindings()->Add("ws://old.test:1");
    target->Bindings()->Add("ws://old.test:2");
    target->Host = "old.test";
    // The target starts with two bindings and ends with the single one of the source, so the copy
    // clears the list before filling it and doesn't append. Host goes back to empty because a
    // source value that is still the default overwrites as well.
    target->Assign(source.get());
    EXPECT_EQ(Text(target->Bindings()), "[wss://127.0.0.1:5450]");
    EXPECT_EQ(target->Host, "");

    auto fallSource = MakeOwned<TjovWSFallBack_Options>();
    auto fallTarget = MakeOwned<TjovWSFallBack_Options>();
    fallTarget->Flash()->Enabled = true;
    fallTarget->ServerSentEvents()->Retry = 1;
    // The source was never changed, so this copy puts the target's Flash switch and its Retry of 1
    // back to the defaults, false and 3000.
    fallTarget->Assign(fallSource.get());
    EXPECT_FALSE(fallTarget->Flash()->Enabled);
    EXPECT_EQ(fallTarget->ServerSentEvents()->Retry, 3000);
}

// A list far longer than any stored setting comes over whole and in order.
TEST(WSServerOptionsAssign, LongBindingListCopiesWhole) {
    auto source = MakeOwned<TjovWSLoadBalancerServer_Options>();
    constexpr int kLines = 20000;
    for (int i = 0; i < kLines; ++i)
        source->Bindings()->Add("ws://10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) +
                                ":5430");
    auto target = MakeOwned<TjovWSLoadBalancerServer_Options>();
    target->Assign(source.get());
    // The count is asserted first, so a truncated copy fails with two numbers instead of a listing
    // of thousands of lines.
    ASSERT_EQ(target->Bindings()->Count(), kLines);
    EXPECT_EQ(test::LinesOf(*target->Bindings()), test::LinesOf(*source->Bindings()));
}

// Components a test links to; freed at the end of the test, after the option objects that link them.
class WSServerOptionsLinks : public ::testing::Test {
protected:
    // Created without an owner, so the fixture alone is responsible for freeing it.
    TjovHTTPComponentServer_JWT* NewJWT() { return Keep(New<TjovHTTPComponentServer_JWT>(nullptr)); }
    // The OAuth 2 server is linked as a component.
    TComponent* NewOAuth2() { return Keep(New<TComponent>(nullptr)); }

    // GoogleTest destroys the fixture after the test body has returned, when the option objects
    // held in local variables are already gone. A component freed during the test must go through
    // FreeNow, or this loop would free it a second time.
    ~WSServerOptionsLinks() override {
        for (TComponent* c : FKept)
            Free(c);
    }

    // Frees one of the kept components now.
    void FreeNow(TComponent* AComponent) {
        // Taken off the list before it is freed, so the destructor doesn't meet the pointer again.
        std::erase(FKept, AComponent);
        Free(AComponent);
    }

private:
    // Stores the pointer as a TComponent but returns it with its own type, so NewJWT can hand out
    // something SetJWT accepts.
    template <typename T> T* Keep(T* AComponent) {
        FKept.push_back(AComponent);
        return AComponent;
    }
    // The components this fixture still has to free. Children that belong to another component
    // must not be added, because their owner frees them.
    std::vector<TComponent*> FKept;
};

TEST_F(WSServerOptionsLinks, AuthenticationAssignCopiesEverything) {
    using T = TjovWSAuthenticationServer_Options;
    // Both components are created before the table runs and outlive the option objects that
    // ExpectAssignCopies makes for each row. The link rows compare addresses, so a copied link has
    // to point to the same component and not to a duplicate of it.
    TjovHTTPComponentServer_JWT* jwt = NewJWT();
    TComponent* oauth2 = NewOAuth2();
    ExpectAssignCopies<T>({
        {"Enabled", [](T& o) { o.Enabled = true; }, [](T& o) { return Text(o.Enabled); }, true},
        {"AllowNonAuth", [](T& o) { o.AllowNonAuth = true; }, [](T& o) { return Text(o.AllowNonAuth); },
         true},
        {"AuthUsers", [](T& o) { o.AuthUsers()->Add("talmira=secret"); },
         [](T& o) { return Text(o.AuthUsers()); }, true},
        {"URL.Enabled", [](T& o) { o.URL()->Enabled = false; }, [](T& o) { return Text(o.URL()->Enabled); },
         true},
        {"Session.Enabled", [](T& o) { o.Session()->Enabled = false; },
         [](T& o) { return Text(o.Session()->Enabled); }, true},
        {"Basic.Enabled", [](T& o) { o.Basic()->Enabled = true; },
         [](T& o) { return Text(o.Basic()->Enabled); }, true},
        {"JWT.JWT", [&](T& o) { o.JWT()->SetJWT(jwt); }, [](T& o) { return Text(o.JWT()->JWT()); }, true},
        {"OAuth.OAuth2", [&](T& o) { o.OAuth()->SetOAuth2(oauth2); },
         [](T& o) { return Text(o.OAuth()->OAuth2()); }, true},
    });
}

// A plain authentication options object carries only the switch; the server's own parts stay.
TEST(WSServerOptionsAssign, AuthenticationFromThePlainBaseCopiesEnabled) {
    auto plain = MakeOwned<TjovWSAuthentication_Options>();
    plain->Enabled = true;
    auto target = MakeOwned<TjovWSAuthenticationServer_Options>();
    // These three are moved off their defaults first. If the copy reset them instead of leaving
    // them alone, the checks below would see false, "[]" and true.
    target->AllowNonAuth = true;
    target->AuthUsers()->Add("a=b");
    target->URL()->Enabled = false;
    target->Assign(plain.get());
    EXPECT_TRUE(target->Enabled);
    EXPECT_TRUE(target->AllowNonAuth);
    EXPECT_EQ(Text(target->AuthUsers()), "[a=b]");
    EXPECT_FALSE(target->URL()->Enabled);
}

// The built-in check looks users up by name: a long list copies whole and still answers the last name.
TEST(WSServerOptionsAssign, LongUserListCopiesWhole) {
    auto source = MakeOwned<TjovWSAuthenticationServer_Options>();
    constexpr int kUsers = 20000;
    for (int i = 0; i < kUsers; ++i)
        source->AuthUsers()->Add("user" + std::to_string(i) + "=pw" + std::to_string(i));
    auto target = MakeOwned<TjovWSAuthenticationServer_Options>();
    target->Assign(source.get());
    ASSERT_EQ(target->AuthUsers()->Count(), kUsers);
    // Values looks up the text after "=" for a name, so the last user has to be present and still
    // be split correctly. This goes beyond the count, which would also match if the lines were
    // damaged.
    EXPECT_EQ(target->AuthUsers()->Values("user19999"), "pw19999");
    EXPECT_EQ(test::LinesOf(*target->AuthUsers()), test::LinesOf(*source->AuthUsers()));
}

// ---- links cleared on free ----

// Two option objects link the same components, one directly and one through a copy: freeing a component
// clears it in both, and only that link.
TEST_F(WSServerOptionsLinks, FreeingALinkedComponentClearsEveryLinkToIt) {
    TjovHTTPComponentServer_JWT* jwt = NewJWT();
    TComponent* oauth2 = NewOAuth2();
    auto first = MakeOwned<TjovWSAuthenticationServer_Options>();
    auto second = MakeOwned<TjovWSAuthenticationServer_Options>();
    first->JWT()->SetJWT(jwt);
    first->OAuth()->SetOAuth2(oauth2);
    second->Assign(first.get());
    // Both links must be in place in the copy before anything is freed; otherwise the null checks
    // further down would pass without any link having been cleared.
    ASSERT_EQ(second->JWT()->JWT(), jwt);
    ASSERT_EQ(second->OAuth()->OAuth2(), oauth2);

    // Only the JWT link may go in either object. The second object never called SetJWT itself, so
    // this also shows that a link made by Assign is told when its component is freed.
    FreeNow(jwt);
    EXPECT_EQ(first->JWT()->JWT(), nullptr);
    EXPECT_EQ(second->JWT()->JWT(), nullptr);
    EXPECT_EQ(first->OAuth()->OAuth2(), oauth2);
    EXPECT_EQ(second->OAuth()->OAuth2(), oauth2);

    // The remaining link is cleared in the same way, which shows that freeing the first component
    // didn't stop the objects from hearing about the second.
    FreeNow(oauth2);
    EXPECT_EQ(first->OAuth()->OAuth2(), nullptr);
    EXPECT_EQ(second->OAuth()->OAuth2(), nullptr);
}

// A link moved to another component no longer hears of the first one.
TEST_F(WSServerOptionsLinks, RelinkedOptionsKeepTheNewComponent) {
    TjovHTTPComponentServer_JWT* oldJWT = NewJWT();
    TjovHTTPComponentServer_JWT* newJWT = NewJWT();
    auto auth = MakeOwned<TjovWSAuthenticationServer_Options>();
    auth->JWT()->SetJWT(oldJWT);
    // Linking the new component has to end the tie to the old one. If the options still listened
    // to the old component, freeing it next could clear a link that now points elsewhere.
    auth->JWT()->SetJWT(newJWT);
    FreeNow(oldJWT);
    EXPECT_EQ(auth->JWT()->JWT(), newJWT);
    // Freeing the new component as well shows that the second link is a live one and not merely a
    // stored pointer.
    FreeNow(newJWT);
    EXPECT_EQ(auth->JWT()->JWT(), nullptr);
}

// A component freed by its owner (a window, say) clears the link too.
TEST_F(WSServerOptionsLinks, ComponentFreedWithItsOwnerClearsTheLink) {
    // Any component can be an owner, so a plain one stands for the window. It is the only one the
    // fixture keeps: the two children below are created with it as owner and are freed with it,
    // and keeping them too would free them twice.
    TComponent* form = NewOAuth2();
    auto* jwt = New<TjovHTTPComponentServer_JWT>(form);
    auto* oauth2 = New<TComponent>(form);
    auto auth = MakeOwned<TjovWSAuthenticationServer_Options>();
    auth->JWT()->SetJWT(jwt);
    auth->OAuth()->SetOAuth2(oauth2);
    // One call frees three components. The links must be cleared even though nobody freed the JWT
    // or OAuth 2 component directly.
    FreeNow(form);
    EXPECT_EQ(auth->JWT()->JWT(), nullptr);
    EXPECT_EQ(auth->OAuth()->OAuth2(), nullptr);
}

// Option objects freed before the components they link leave nothing behind that the components would
// call into when they go.
TEST_F(WSServerOptionsLinks, OptionsFreedFirstLeaveNoDanglingLink) {
    TjovHTTPComponentServer_JWT* jwt = NewJWT();
    TComponent* oauth2 = NewOAuth2();
    {
        // Both option objects end with this block, while the components they link are still alive.
        // One got its links through the setters and the other through Assign, so both ways of
        // linking have to be undone on destruction.
        auto auth = MakeOwned<TjovWSAuthenticationServer_Options>();
        auth->JWT()->SetJWT(jwt);
        auth->OAuth()->SetOAuth2(oauth2);
        auto copy = MakeOwned<TjovWSAuthenticationServer_Options>();
        copy->Assign(auth.get());
    }
    // Covers the third way to end a link: the object stays alive and the link is set to null by
    // hand.
    auto later = MakeOwned<TjovWSAuthenticationServer_JWT>();
    later->SetJWT(jwt);
    later->SetJWT(nullptr);
    // Freeing the components is itself part of the check. If one still remembered an option object
    // from the block above, it would reach into freed memory at this point.
    FreeNow(jwt);
    FreeNow(oauth2);
    EXPECT_EQ(later->JWT(), nullptr);
}

// ---- foreign sources ----

TEST(WSServerOptionsAssign, ForeignSourcesRaiseTheAssignmentError) {
    // Holds factories instead of objects, so each pair is created just before its own Assign. Both
    // sides are handled as TPersistent, which is how the mismatched classes fit into one table.
    struct Row {
        std::function<TOwned<TPersistent>()> Target;
        std::function<TOwned<TPersistent>()> Source;
    };
    // Takes a std::type_identity value only for its type and returns a factory for that type. A
    // lambda can't be called with a plain type argument, so the tag carries it.
    auto make = [](auto tag) {
        return [] { return TOwned<TPersistent>(New<typename decltype(tag)::type>()); };
    };
    // An empty owner: its get() is null, so this row calls Assign with a null source.
    auto none = [] { return TOwned<TPersistent>(); };
    // Several rows pair an outer option class with one of its own parts, such as the fall-back
    // options with their Flash object. Being related in that way must not make a source
    // acceptable.
    const std::vector<Row> rows = {
        {make(std::type_identity<TjovWSOptionsServer>{}), make(std::type_identity<TjovWSSecurity_Options>{})},
        {make(std::type_identity<TjovWSSecurity_Options>{}), none},
        {make(std::type_identity<TjovWSFallBack_Options>{}),
         make(std::type_identity<TjovWSFallBack_Flash>{})},
        {make(std::type_identity<TjovWSFallBack_Flash>{}), make(std::type_identity<TjovWSFallBack_SSE>{})},
        {make(std::type_identity<TjovWSFallBack_SSE>{}), make(std::type_identity<TjovWSFallBack_Flash>{})},
        {make(std::type_identity<TjovWSHTTP2Server_Options>{}),
         make(std::type_identity<TjovHTTP2ServerSettings>{})},
        {make(std::type_identity<TjovHTTP2ServerSettings>{}),
         make(std::type_identity<TjovWSHTTP2Server_Options>{})},
        {make(std::type_identity<TjovWSHTTP2AlternateService>{}),
         make(std::type_identity<TjovHTTP2ServerEvents>{})},
        {make(std::type_identity<TjovHTTP2ServerEvents>{}),
         make(std::type_identity<TjovWSHTTP2AlternateService>{})},
        {make(std::type_identity<TjovWSThreadPool_Options>{}),
         make(std::type_identity<TjovWSIOHandler_IOCP_Options>{})},
        {make(std::type_identity<TjovWSIOHandler_Options>{}),
         make(std::type_identity<TjovWSIOHandler_IOCP_Options>{})},
        {make(std::type_identity<TjovWSIOHandler_IOCP_Options>{}),
         make(std::type_identity<TjovWSThreadPool_Options>{})},
        {make(std::type_identity<TjovWSLoadBalancerServer_Options>{}),
         make(std::type_identity<TStringList>{})},
    };
    for (const auto& row : rows) {
        auto target = row.Target();
        auto source = row.Source();
        // The source is named first and the target second. For the null source the text begins
        // "Cannot assign a nil to a", followed by the class name of the target.
        const std::string expected = "Cannot assign a " +
                                     (source ? source->ClassName() : std::string("nil")) + " to a " +
                                     target->ClassName();
        // The message is compared as well as the type, so the exception is caught by hand. An
        // Assign that returns normally reaches ADD_FAILURE, and an exception of another type
        // leaves the loop and fails the test.
        try {
            target->Assign(source.get());
            ADD_FAILURE() << "no error for: " << expected;
        } catch (const EConvertError& e) {
            EXPECT_EQ(e.Message(), expected);
        }
    }
}

// ---- setters of sub-options ----

// Each setter copies into the object the option already owns; the caller keeps its own object.
TEST(WSServerOptionsSetters, CopyIntoTheOwnedObject) {
    auto fallBack = MakeOwned<TjovWSFallBack_Options>();
    auto http2 = MakeOwned<TjovWSHTTP2Server_Options>();
    auto ioHandler = MakeOwned<TjovWSIOHandler_Options>();
    auto balancer = MakeOwned<TjovWSLoadBalancerServer_Options>();
    auto auth = MakeOwned<TjovWSAuthenticationServer_Options>();
    // Held here and not inside a row, because the copied links must still have a living component
    // when the loop reads them. They are released by hand at the end of the test.
    auto jwt = TOwned<TjovHTTPComponentServer_JWT>(New<TjovHTTPComponentServer_JWT>(nullptr));
    auto oauth2 = TOwned<TComponent>(New<TComponent>(nullptr));

    struct Row {
        const char* Name;
        // Returns the address of the sub-object the option holds at the moment; the loop compares
        // it from before and after the setter call.
        std::function<TPersistent*()> Owned;
        // Calls the setter with a changed object of the caller's, which is freed right after.
        std::function<void()> Set;
        std::function<std::string()> Read;
        std::string Expected;
    };
    const std::vector<Row> rows = {
        {"SetFlash", [&] { return fallBack->Flash(); },
         [&] {
             // The local object dies when the lambda returns. A setter that stored the pointer
             // instead of copying the values would leave the option holding freed memory, and the
             // address check in the loop would report it. The other rows follow the same pattern.
             auto v = MakeOwned<TjovWSFallBack_Flash>();
             v->Ports = "843";
             fallBack->SetFlash(v.get());
         },
         [&] { return fallBack->Flash()->Ports; }, "843"},
        {"SetServerSentEvents", [&] { return fallBack->ServerSentEvents(); },
         [&] {
             auto v = MakeOwned<TjovWSFallBack_SSE>();
             v->Retry = 42;
             fallBack->SetServerSentEvents(v.get());
         },
         [&] { return Text(fallBack->ServerSentEvents()->Retry); }, "42"},
        {"SetAltSvc", [&] { return http2->AltSvc(); },
         [&] {
             auto v = MakeOwned<TjovWSHTTP2AlternateService>();
             v->Enabled = false;
             http2->SetAltSvc(v.get());
         },
         [&] { return Text(http2->AltSvc()->Enabled); }, "false"},
        {"SetEvents", [&] { return http2->Events(); },
         [&] {
             auto v = MakeOwned<TjovHTTP2ServerEvents>();
             v->OnDisconnect = true;
             http2->SetEvents(v.get());
         },
         [&] { return Text(http2->Events()->OnDisconnect); }, "true"},
        {"SetSettings", [&] { return http2->Settings(); },
         [&] {
             auto v = MakeOwned<TjovHTTP2ServerSettings>();
             v->MaxConcurrentStreams = 12;
             http2->SetSettings(v.get());
         },
         [&] { return Text(http2->Settings()->MaxConcurrentStreams); }, "12"},
        {"SetIOCP", [&] { return ioHandler->IOCP(); },
         [&] {
             auto v = MakeOwned<TjovWSIOHandler_IOCP_Options>();
             v->TimeOut = 77;
             ioHandler->SetIOCP(v.get());
         },
         [&] { return Text(ioHandler->IOCP()->TimeOut); }, "77"},
        {"SetBindings", [&] { return balancer->Bindings(); },
         [&] {
             // Two lines are used so that the expected text also fixes their order.
             auto v = MakeOwned<TStringList>();
             v->Add("ws://127.0.0.1:1");
             v->Add("wss://127.0.0.1:2");
             balancer->SetBindings(v.get());
         },
         [&] { return Text(balancer->Bindings()); }, "[ws://127.0.0.1:1|wss://127.0.0.1:2]"},
        {"SetAuthUsers", [&] { return auth->AuthUsers(); },
         [&] {
             auto v = MakeOwned<TStringList>();
             v->Add("talmira=secret");
             auth->SetAuthUsers(v.get());
         },
         [&] { return Text(auth->AuthUsers()); }, "[talmira=secret]"},
        {"SetURL", [&] { return auth->URL(); },
         [&] {
             auto v = MakeOwned<TjovWSAuthenticationServer_URL>();
             v->Enabled = false;
             auth->SetURL(v.get());
         },
         [&] { return Text(auth->URL()->Enabled); }, "false"},
        {"SetSession", [&] { return auth->Session(); },
         [&] {
             auto v = MakeOwned<TjovWSAuthenticationServer_Session>();
             v->Enabled = false;
             auth->SetSession(v.get());
         },
         [&] { return Text(auth->Session()->Enabled); }, "false"},
        {"SetBasic", [&] { return auth->Basic(); },
         [&] {
             auto v = MakeOwned<TjovWSAuthenticationServer_Basic>();
             v->Enabled = true;
             auth->SetBasic(v.get());
         },
         [&] { return Text(auth->Basic()->Enabled); }, "true"},
        // The caller's link object goes away; the copied link stays and still hears of the component.
        {"SetJWT", [&] { return auth->JWT(); },
         [&] {
             auto v = MakeOwned<TjovWSAuthenticationServer_JWT>();
             v->SetJWT(jwt.get());
             auth->SetJWT(v.get());
         },
         [&] { return Text(auth->JWT()->JWT()); }, Text(jwt.get())},
        {"SetOAuth", [&] { return auth->OAuth(); },
         [&] {
             auto v = MakeOwned<TjovWSAuthenticationServer_OAuth>();
             v->SetOAuth2(oauth2.get());
             auth->SetOAuth(v.get());
         },
         [&] { return Text(auth->OAuth()->OAuth2()); }, Text(oauth2.get())},
    };
    for (const auto& row : rows) {
        // The address is taken before the setter runs. Afterwards it has to be the same while the
        // value has changed, which together mean that the setter copied into the existing object.
        TPersistent* before = row.Owned();
        row.Set();
        EXPECT_EQ(row.Owned(), before) << row.Name;
        EXPECT_EQ(row.Read(), row.Expected) << row.Name;
    }
    // The links now in auth came from objects that are long gone. Freeing the components while
    // auth is alive shows that the copied links are told about it on their own account.
    jwt.reset();
    oauth2.reset();
    EXPECT_EQ(auth->JWT()->JWT(), nullptr);
    EXPECT_EQ(auth->OAuth()->OAuth2(), nullptr);
}

// ---- ReadTimeOut ----

TEST(WSServerOptions, ReadTimeOutBelowOneReadsBackAsOne) {
    // Stored goes into the setter and Read is expected back. The rows sit on both sides of the
    // limit: 0, -1 and INT32_MIN read as 1, while 1 and anything above it come back unchanged.
    struct Row {
        int32_t Stored;
        int32_t Read;
    };
    for (const Row row :
         {Row{0, 1}, Row{-1, 1}, Row{INT32_MIN, 1}, Row{1, 1}, Row{10, 10}, Row{60000, 60000}}) {
        auto options = MakeOwned<TjovWSOptionsServer>();
        options->SetReadTimeOut(row.Stored);
        EXPECT_EQ(options->ReadTimeOut(), row.Read) << row.Stored;
        // Reading can replace an unusable stored value, so the second read confirms that the
        // result stays the same afterwards.
        EXPECT_EQ(options->ReadTimeOut(), row.Read) << row.Stored << " (second read)";

        // A copy reads the source through its reader, so the target never holds the unusable value.
        auto target = MakeOwned<TjovWSOptionsServer>();
        auto source = MakeOwned<TjovWSOptionsServer>();
        source->SetReadTimeOut(row.Stored);
        target->Assign(source.get());
        EXPECT_EQ(target->ReadTimeOut(), row.Read) << row.Stored << " (copied)";
    }
}

TEST(WSServerOptions, CopyLeavesTheTargetsWriteTimeOut) {
    auto source = MakeOwned<TjovWSOptionsServer>();
    auto target = MakeOwned<TjovWSOptionsServer>();
    // If the copy included WriteTimeOut, this 0 would overwrite the target's 250. The read
    // time-out of 40 has to arrive, which proves that the Assign took place at all.
    source->WriteTimeOut = 0;
    source->SetReadTimeOut(40);
    target->WriteTimeOut = 250;
    target->Assign(source.get());
    EXPECT_EQ(target->WriteTimeOut, 250);
    EXPECT_EQ(target->ReadTimeOut(), 40);
}

// Connection threads read the time-out while the owner sets it: a read that replaces an unusable value
// must never undo a value the owner stored meanwhile.
TEST(WSServerOptions, ReadTimeOutSharedByThreads) {
    auto options = MakeOwned<TjovWSOptionsServer>();
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    // The readers call ReadTimeOut without a pause to make it likely that one of them is in the
    // middle of a read while the owner stores. Their results are ignored, since the value they see
    // depends on timing.
    for (int i = 0; i < 3; ++i)
        readers.emplace_back([&] {
            while (!stop.load())
                (void)options->ReadTimeOut();
        });
    // Counted on the owner's thread only, so a plain int is enough.
    int clobbered = 0;
    for (int round = 0; round < 100000; ++round) {
        // Opens the window for the race: a reader sees the 0, the owner stores 500, and the reader
        // then writes its replacement of 1. The replacement must therefore happen only if the
        // stored value is still the unusable one; a plain store would turn the 500 into 1 and be
        // counted.
        options->SetReadTimeOut(0);
        options->SetReadTimeOut(500);
        // Nothing stores 0 again before the next round, so a reader that saw the 0 may not replace 500.
        if (options->ReadTimeOut() != 500) ++clobbered;
    }
    // The readers use options and stop by reference, so they have to be joined before either goes
    // out of scope. Destroying a std::thread that is still joinable would end the program, which
    // is why the result is checked only after the joins.
    stop.store(true);
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(clobbered, 0);
}

} // namespace
} // namespace jov
