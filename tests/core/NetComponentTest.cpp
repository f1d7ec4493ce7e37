/*
 * Tests the component base classes from construction to destruction: the initialisation hook, the
 * loading and design states, the counting of socket stack users, and the work and status events.
 * The stack tests share the globals GSocketStack and GSocketStackUsers, so their fixture demands a
 * count of zero before and after each test. The work and status tests build on the same fixture,
 * because every TNetComponent they create is a stack user too. Probe subclasses turn events into
 * strings, which lets a test compare the whole sequence at once.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NetStackTestStack.h"
#include "jovNetBaseComponent.h"
#include "jovNetComponent.h"
#include "jovNetStack.h"

using namespace jov;

namespace {

// Records what InitializeComponent saw: it must run once the object is complete, subclass included.
class TProbeInitializer : public TNetBaseComponent {
public:
    using TNetBaseComponent::TNetBaseComponent;
    using TNetInitializerComponent::InDesignState;
    using TNetInitializerComponent::InLoadingState;

    // A counter rather than a flag, so that a second run of the hook would show.
    int Initialized = 0;
    std::string Default;
    TComponent* OwnerAtInitialize = nullptr;

protected:
    // Owner() is read inside the hook and not later, which proves that the owner is already set
    // when the hook runs.
    void InitializeComponent() override {
        TNetBaseComponent::InitializeComponent();
        ++Initialized;
        Default = "set by the hook";
        OwnerAtInitialize = Owner();
    }
};

// The two objects differ in ownership: the first is freed by its owner, the second has none and is
// held by TOwned.
TEST(NetBaseComponentTest, InitializeComponentRunsOnceThroughEitherConstructor) {
    TOwned<TComponent> owner(New<TComponent>(nullptr));
    auto* owned = New<TProbeInitializer>(owner.get());
    EXPECT_EQ(owned->Initialized, 1);
    EXPECT_EQ(owned->Default, "set by the hook");
    EXPECT_EQ(owned->OwnerAtInitialize, owner.get());

    TOwned<TProbeInitializer> alone(New<TProbeInitializer>());
    EXPECT_EQ(alone->Initialized, 1);
    EXPECT_EQ(alone->Owner(), nullptr);
    EXPECT_EQ(alone->Version(), "10.6.2.0");
}

// The component's own state is never set here. The calls go to the form that owns it, and the
// component must follow.
TEST(NetBaseComponentTest, LoadingAndDesignStatesFollowTheComponentState) {
    TOwned<TComponent> form(New<TComponent>(nullptr));
    auto* component = New<TProbeInitializer>(form.get());
    EXPECT_FALSE(component->InLoadingState());
    EXPECT_FALSE(component->InDesignState());
    form->BeginLoading();
    EXPECT_TRUE(component->InLoadingState());
    form->EndLoading();
    EXPECT_FALSE(component->InLoadingState());
    form->SetDesigning(true);
    EXPECT_TRUE(component->InDesignState());
}

// Components count as stack users; a test stack stands in for the real one.
class NetComponentStackTest : public ::testing::Test {
protected:
    // The user count is global, so a component leaked by an earlier test would make the first one
    // here join an old stack instead of creating its own. The assertion stops the test before that
    // can confuse the results.
    void SetUp() override {
        ASSERT_EQ(GSocketStackUsers.load(), 0) << "another test left a stack user behind";
        jov::testing::TTestStack::FailConstruction = false;
    }
    // Runs after the test body has returned, when its TOwned locals are already gone, so a count
    // above zero means a component did not unregister.
    void TearDown() override {
        jov::testing::TTestStack::FailConstruction = false;
        EXPECT_EQ(GSocketStackUsers.load(), 0);
        EXPECT_EQ(GSocketStack.Get(), nullptr);
    }
    // As a fixture member it is built before SetUp and destroyed after TearDown, so the test stack
    // class stays in place for the whole life of each test's components.
    jov::testing::TTestStackClassScope FClass;
};

TEST_F(NetComponentStackTest, FirstComponentCreatesTheStackAndTheLastFreesIt) {
    EXPECT_EQ(GSocketStack.Get(), nullptr);
    TOwned<TComponent> owner(New<TComponent>(nullptr));
    auto* first = New<TNetComponent>(owner.get());
    TNetStack* stack = GSocketStack;
    ASSERT_NE(stack, nullptr);
    // The second component is owned by the first, not by the outer owner. Freeing it takes the
    // count from 2 to 1 and must keep the stack; the owner then frees the first, and the stack
    // goes with it.
    auto* second = New<TNetComponent>(first);
    EXPECT_EQ(GSocketStack.Get(), stack);
    EXPECT_EQ(GSocketStackUsers.load(), 2);
    Free(second);
    EXPECT_EQ(GSocketStack.Get(), stack);
    // The owner frees the rest.
    owner.reset();
    EXPECT_EQ(GSocketStack.Get(), nullptr);
}

// Fails in its own initialisation, before it registers with the stack.
class TFailingComponent : public TNetComponent {
public:
    using TNetComponent::TNetComponent;

protected:
    // The inherited method is not called, so the throw comes before the registration that it would
    // do.
    void InitializeComponent() override { throw ENetException("refused"); }
};

TEST_F(NetComponentStackTest, ComponentThatNeverRegisteredLeavesTheOtherUsersAlone) {
    // The first user's stack cannot be made: nobody is registered afterwards.
    jov::testing::TTestStack::FailConstruction = true;
    EXPECT_THROW(New<TNetComponent>(), ENetStackInitializationFailed);
    EXPECT_EQ(GSocketStackUsers.load(), 0);
    jov::testing::TTestStack::FailConstruction = false;

    TOwned<TNetComponent> user(New<TNetComponent>());
    TNetStack* stack = GSocketStack;
    // The failed object is destroyed without having been counted. If its destruction still took
    // one user off, the count would fall from 1 to 0 and the stack would vanish under the
    // component that is using it.
    EXPECT_THROW(New<TFailingComponent>(), ENetException);
    EXPECT_EQ(GSocketStackUsers.load(), 1);
    EXPECT_EQ(GSocketStack.Get(), stack) << "the failed component freed another user's stack";
    user.reset();
    EXPECT_EQ(GSocketStackUsers.load(), 0);
}

// Exposes DoStatus and records every event.
class TProbeComponent : public TNetComponent {
public:
    using TNetComponent::DoStatus;
    using TNetComponent::TNetComponent;

    // One string per event, holding sender, kind, mode and number, so that a single comparison
    // also checks the order.
    std::vector<std::string> Events;

protected:
    void InitializeComponent() override {
        TNetComponent::InitializeComponent();
        OnWorkBegin = [this](TObject* sender, TWorkMode mode, int64_t max) {
            Events.push_back(Tag(sender) + " begin " + std::to_string(mode) + " " + std::to_string(max));
        };
        OnWork = [this](TObject* sender, TWorkMode mode, int64_t count) {
            Events.push_back(Tag(sender) + " work " + std::to_string(mode) + " " + std::to_string(count));
        };
        OnWorkEnd = [this](TObject* sender, TWorkMode mode) {
            Events.push_back(Tag(sender) + " end " + std::to_string(mode));
        };
    }

private:
    // Shows which object was passed as sender. When work is redirected, the target must name
    // itself and not the source.
    std::string Tag(TObject* sender) const { return sender == this ? "self" : "other"; }
};

using TStrings = std::vector<std::string>;

// Adds nothing to the fixture; it gives the work and status tests their own suite name and keeps
// the stack checks.
class NetComponentWorkTest : public NetComponentStackTest {};

// DoWork takes increments while the event reports the running total, so 10 and 15 arrive as 10 and
// 25. The inner BeginWork raises the level to 2 but leaves the maximum at 100, and only the second
// EndWork, which brings the level back to 0, raises the end event.
TEST_F(NetComponentWorkTest, NestedWorkRaisesOneBeginAndOneEnd) {
    TOwned<TProbeComponent> c(New<TProbeComponent>());
    c->DoWork(wmRead, 10);
    EXPECT_TRUE(c->Events.empty()) << "work outside BeginWork is not reported";
    c->BeginWork(wmRead, 100);
    c->BeginWork(wmRead, 50);
    c->DoWork(wmRead, 10);
    c->DoWork(wmRead, 15);
    EXPECT_EQ(c->WorkInfo(wmRead).Max, 100);
    EXPECT_EQ(c->WorkInfo(wmRead).Level, 2);
    c->EndWork(wmRead);
    c->EndWork(wmRead);
    EXPECT_EQ(c->Events, (TStrings{"self begin 0 100", "self work 0 10", "self work 0 25", "self end 0"}));
    EXPECT_EQ(c->WorkInfo(wmRead).Level, 0);
    // The modes count apart.
    c->Events.clear();
    c->BeginWork(wmWrite, 5);
    // No read work is open at this point, so this step is dropped although write work is in
    // progress.
    c->DoWork(wmRead, 1);
    c->DoWork(wmWrite, 5);
    c->EndWork(wmWrite);
    EXPECT_EQ(c->Events, (TStrings{"self begin 1 5", "self work 1 5", "self end 1"}));
}

TEST_F(NetComponentWorkTest, EndWorkWithoutBeginDoesNotSilenceLaterWork) {
    TOwned<TProbeComponent> c(New<TProbeComponent>());
    // The level must stay at 0. If it fell to -1, the next BeginWork would only bring it back to
    // 0, and the work after it would look as if it were outside any BeginWork.
    c->EndWork(wmRead);
    EXPECT_EQ(c->WorkInfo(wmRead).Level, 0);
    c->BeginWork(wmRead, 8);
    c->DoWork(wmRead, 8);
    c->EndWork(wmRead);
    EXPECT_EQ(c->Events, (TStrings{"self begin 0 8", "self work 0 8", "self end 0"}));
}

TEST_F(NetComponentWorkTest, WorkGoesToTheTargetUntilTheTargetIsFreed) {
    TOwned<TProbeComponent> source(New<TProbeComponent>());
    // Has no owner and is held by a plain pointer, since the test frees it by hand while the
    // source is still alive.
    auto* target = New<TProbeComponent>();
    source->SetWorkTarget(target);
    source->BeginWork(wmWrite, 20);
    source->DoWork(wmWrite, 20);
    source->EndWork(wmWrite);
    EXPECT_TRUE(source->Events.empty());
    // The source passes the calls on without counting them itself, so its own level is still 0.
    EXPECT_EQ(source->WorkInfo(wmWrite).Level, 0);
    EXPECT_EQ(target->Events, (TStrings{"self begin 1 20", "self work 1 20", "self end 1"}));

    Free(target);
    EXPECT_EQ(source->WorkTarget(), nullptr);
    // With the target gone, the source must go back to raising its own events.
    source->BeginWork(wmWrite, 1);
    source->EndWork(wmWrite);
    EXPECT_EQ(source->Events, (TStrings{"self begin 1 1", "self end 1"}));
}

// Holds a link to another component, cleared when that one is freed.
class TLinkHolder : public TProbeComponent {
public:
    using TProbeComponent::TProbeComponent;
    TComponent* Linked = nullptr;
    void Link(TComponent* AOther) {
        Linked = AOther;
        // Asks the other component to call Notification on this one when it is freed; without it,
        // Linked would be left pointing at a dead object.
        AOther->FreeNotification(this);
    }
    // The inherited call comes first so that the base class can clear its own links, such as the
    // work target. The pointer is compared because notices about other components arrive here too.
    void Notification(TComponent* AComponent, TOperation Operation) override {
        TProbeComponent::Notification(AComponent, Operation);
        if (Operation == opRemove && AComponent == Linked) Linked = nullptr;
    }
};

TEST_F(NetComponentWorkTest, FreeingASourceStillNotifiesItsWorkTargetOfOtherLinks) {
    // The target links to the source for its own reasons as well (a transport and its connection):
    // freeing the source must not drop that link before the notification goes out.
    TOwned<TLinkHolder> target(New<TLinkHolder>());
    auto* source = New<TProbeComponent>();
    target->Link(source);
    source->SetWorkTarget(target.get());
    // Two links join this pair, and both depend on notification. If dropping the work target link
    // also cancelled the registration made by Link, Linked would keep its old address.
    Free(source);
    EXPECT_EQ(target->Linked, nullptr);
}

TEST_F(NetComponentWorkTest, StatusTextsAreFormattedFromTheArguments) {
    TOwned<TProbeComponent> c(New<TProbeComponent>());
    c->DoStatus(hsConnected); // nothing assigned: nothing happens
    std::vector<std::pair<TNetStatus, std::string>> seen;
    c->OnStatus = [&](TObject* sender, TNetStatus status, const std::string& text) {
        EXPECT_EQ(sender, c.get());
        seen.emplace_back(status, text);
    };
    c->DoStatus(hsResolving, {"example.test"});
    c->DoStatus(hsConnecting, {std::string("127.0.0.1")});
    c->DoStatus(hsConnected);
    c->DoStatus(hsDisconnecting);
    c->DoStatus(hsDisconnected);
    c->DoStatus(hsStatusText, {"free text"});
    // A status without a text of its own still raises the event, with an empty string.
    c->DoStatus(ftpTransfer);
    // A missing argument is not an error: its place in the text is left empty, giving "Resolving
    // hostname ." at the end of the list.
    c->DoStatus(hsResolving);
    const std::vector<std::pair<TNetStatus, std::string>> expected = {
        {hsResolving, "Resolving hostname example.test."},
        {hsConnecting, "Connecting to 127.0.0.1."},
        {hsConnected, "Connected."},
        {hsDisconnecting, "Disconnecting."},
        {hsDisconnected, "Disconnected."},
        {hsStatusText, "free text"},
        {ftpTransfer, ""},
        {hsResolving, "Resolving hostname ."},
    };
    EXPECT_EQ(seen, expected);
}

} // namespace
