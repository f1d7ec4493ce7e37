#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Exceptions.h"
#include "Objects.h"

using namespace jov;

namespace {

// A component that writes what happens to it into a shared log and keeps one free-notification link.
class TProbe : public TComponent {
public:
    TProbe(TComponent* AOwner, std::string label, std::vector<std::string>* log, int* alive)
        : TComponent(AOwner), Label(std::move(label)), Log(log), Alive(alive) {
        ++*Alive;
    }
    ~TProbe() override {
        Log->push_back("~" + Label);
        --*Alive;
    }

    void BeforeDestruction() override {
        TComponent::BeforeDestruction();
        std::string text = "before " + Label;
        if (ComponentState().Contains(csDestroying)) text += " destroying";
        Log->push_back(text);
    }

    void Notification(TComponent* AComponent, TOperation Operation) override {
        TComponent::Notification(AComponent, Operation);
        std::string text = Label;
        if (Operation == opInsert) {
            // Inserts are announced once the new component is complete (its name is set later).
            auto* probe = dynamic_cast<TProbe*>(AComponent);
            text += " insert " + (probe ? probe->Label : std::string("incomplete"));
        } else {
            // A component that is being destroyed may be down to its TComponent part.
            text += " remove " + AComponent->Name();
        }
        if (ComponentState().Contains(csDestroying)) text += " destroying";
        Log->push_back(text);
        if (Operation == opRemove && AComponent == Link) Link = nullptr;
    }

    void Loaded() override {
        TComponent::Loaded();
        Log->push_back("loaded " + Label);
    }

    // The canonical use of a link: remember the component and ask to hear of its end.
    void SetLink(TComponent* value) {
        if (Link) Link->RemoveFreeNotification(this);
        Link = value;
        if (Link) Link->FreeNotification(this);
    }

    std::string Label;
    std::vector<std::string>* Log;
    int* Alive;
    TComponent* Link = nullptr;
};

class ComponentTest : public ::testing::Test {
protected:
    TProbe* Make(TComponent* owner, const std::string& label) {
        TProbe* probe = New<TProbe>(owner, label, &log, &alive);
        probe->SetName(label);
        return probe;
    }
    bool Logged(const std::string& line) const {
        return std::find(log.begin(), log.end(), line) != log.end();
    }
    std::vector<std::string> log;
    int alive = 0;
};

TEST_F(ComponentTest, OwnerFreesWhatItOwnsLastFirst) {
    TProbe* form = Make(nullptr, "form");
    TProbe* a = Make(form, "a");
    TProbe* b = Make(form, "b");
    TProbe* b1 = Make(b, "b1");
    ASSERT_EQ(form->ComponentCount(), 2);
    EXPECT_EQ(form->Components(0), a);
    EXPECT_EQ(form->Components(1), b);
    EXPECT_EQ(b1->Owner(), b);
    EXPECT_EQ(b->ComponentIndex(), 1);
    EXPECT_EQ(form->ComponentIndex(), -1);
    ASSERT_EQ(alive, 4);

    log.clear();
    Free(form);
    EXPECT_EQ(alive, 0);
    // The form's own destructor body runs first, then its components go, the last one first.
    std::vector<std::string> destroyed;
    for (auto& line : log)
        if (line[0] == '~') destroyed.push_back(line);
    EXPECT_EQ(destroyed, (std::vector<std::string>{"~form", "~b", "~b1", "~a"}));
}

TEST_F(ComponentTest, ComponentFreedAloneLeavesItsOwner) {
    TProbe* form = Make(nullptr, "form");
    TProbe* a = Make(form, "a");
    TProbe* b = Make(form, "b");
    log.clear();
    Free(a);
    EXPECT_TRUE(Logged("form remove a")) << "the owner hears of the component leaving";
    EXPECT_TRUE(Logged("b remove a")) << "the owner passes the notification to its other components";
    ASSERT_EQ(form->ComponentCount(), 1);
    EXPECT_EQ(form->Components(0), b);
    EXPECT_EQ(b->ComponentIndex(), 0);
    Free(form);
    EXPECT_EQ(alive, 0);
}

TEST_F(ComponentTest, InsertNotificationSeesTheCompleteComponent) {
    TProbe* form = Make(nullptr, "form");
    log.clear();
    Make(form, "a");
    // Sent after construction, so the owner sees the subclass, and once only.
    EXPECT_EQ(std::count(log.begin(), log.end(), "form insert a"), 1);
    Free(form);
}

TEST_F(ComponentTest, InsertAndRemoveComponentMoveBetweenOwners) {
    TProbe* form1 = Make(nullptr, "form1");
    TProbe* form2 = Make(nullptr, "form2");
    TProbe* a = Make(form1, "a");
    log.clear();

    form2->InsertComponent(a);
    EXPECT_EQ(a->Owner(), form2);
    EXPECT_EQ(form1->ComponentCount(), 0);
    EXPECT_EQ(form2->ComponentCount(), 1);
    EXPECT_TRUE(Logged("form1 remove a"));
    EXPECT_TRUE(Logged("form2 insert a"));

    form2->RemoveComponent(a);
    EXPECT_EQ(a->Owner(), nullptr);
    EXPECT_EQ(form2->ComponentCount(), 0);
    form1->RemoveComponent(a); // not its owner: nothing
    Free(form1);
    Free(form2);
    EXPECT_EQ(alive, 1) << "a component without owner is the caller's to free";
    Free(a);

    // A component cannot become its own owner's owner.
    TProbe* top = Make(nullptr, "top");
    TProbe* child = Make(top, "child");
    EXPECT_THROW(child->InsertComponent(top), EComponentError);
    EXPECT_THROW(top->InsertComponent(top), EComponentError);
    EXPECT_EQ(top->Owner(), nullptr);
    Free(top);
    EXPECT_EQ(alive, 0);
}

TEST_F(ComponentTest, FreeNotificationClearsLinksBothWays) {
    // The two components live under different owners; one of them has none at all.
    TProbe* form = Make(nullptr, "form");
    TProbe* client = Make(form, "client");
    TProbe* manager = Make(nullptr, "manager");

    client->SetLink(manager);
    manager->SetLink(client);
    EXPECT_TRUE(client->ComponentState().Contains(csFreeNotification));
    EXPECT_TRUE(manager->ComponentState().Contains(csFreeNotification));

    Free(manager);
    EXPECT_EQ(client->Link, nullptr);
    EXPECT_TRUE(Logged("client remove manager"));

    // The other way: the component that asked for the notification goes first.
    TProbe* server = Make(nullptr, "server");
    server->SetLink(client);
    client->SetLink(server);
    Free(form); // frees client, which server links to
    EXPECT_EQ(server->Link, nullptr);
    EXPECT_FALSE(server->ComponentState().Contains(csFreeNotification)) << "no link left";
    Free(server); // would notify a freed client if its link had survived
    EXPECT_EQ(alive, 0);
}

TEST_F(ComponentTest, RemovedFreeNotificationIsNotSent) {
    TProbe* a = Make(nullptr, "a");
    TProbe* b = Make(nullptr, "b");
    a->SetLink(b);
    a->SetLink(nullptr);
    log.clear();
    Free(b);
    EXPECT_FALSE(Logged("a remove b"));
    Free(a);
}

TEST_F(ComponentTest, LinkBetweenSiblingsSurvivesTheirOwner) {
    TProbe* form = Make(nullptr, "form");
    TProbe* a = Make(form, "a");
    TProbe* b = Make(form, "b");
    a->SetLink(b);
    b->SetLink(a);
    // b goes first (last in the list) and a is told; then a goes without touching b.
    Free(form);
    EXPECT_EQ(alive, 0);
}

// An override that forgets the inherited call must not keep the freeing component in a loop.
class TDeafLink : public TComponent {
public:
    using TComponent::TComponent;
    void Notification(TComponent* AComponent, TOperation Operation) override {
        if (Operation == opRemove && AComponent == Link) Link = nullptr;
    }
    TComponent* Link = nullptr;
};

TEST_F(ComponentTest, NotificationOverrideWithoutInheritedCall) {
    auto* deaf = New<TDeafLink>(nullptr);
    TProbe* other = Make(nullptr, "other");
    deaf->Link = other;
    other->FreeNotification(deaf);
    Free(other);
    EXPECT_EQ(deaf->Link, nullptr);
    Free(deaf);
}

// A handler that raises while a component is being freed must not stop the teardown.
class TRaisingLink : public TComponent {
public:
    using TComponent::TComponent;
    void Notification(TComponent* AComponent, TOperation Operation) override {
        TComponent::Notification(AComponent, Operation);
        if (Operation == opRemove) throw EComponentError("handler failed");
    }
};

TEST_F(ComponentTest, RaisingNotificationDoesNotStopTheTeardown) {
    TProbe* form = Make(nullptr, "form");
    auto* raising = New<TRaisingLink>(form);
    TProbe* target = Make(form, "target");
    TProbe* outside = Make(nullptr, "outside");
    target->FreeNotification(raising);
    outside->FreeNotification(raising);
    Free(outside); // raising is told and raises inside the destructor
    EXPECT_EQ(alive, 2);
    Free(form);
    EXPECT_EQ(alive, 0);
}

TEST_F(ComponentTest, NameValidation) {
    TProbe* form = Make(nullptr, "form");
    TProbe* edit = Make(form, "edit");
    TProbe* button = Make(form, "button");
    edit->SetName("Edit1");

    struct Case {
        std::string name;
        std::string error; // empty: accepted
    } cases[] = {
        {"Button1", ""},
        {"_private", ""},
        {"x9_", ""},
        {"", ""},
        {"1Button", "'1Button' is not a valid component name"},
        {"Button 1", "'Button 1' is not a valid component name"},
        {"Button-1", "'Button-1' is not a valid component name"},
        {"B\xC3\xA4r", "'B\xC3\xA4r' is not a valid component name"},
        {"Edit1", "A component named Edit1 already exists"},
        {"EDIT1", "A component named EDIT1 already exists"},
    };
    for (const auto& c : cases) {
        button->SetName("Start");
        try {
            button->SetName(c.name);
            EXPECT_EQ(c.error, "") << c.name;
            EXPECT_EQ(button->Name(), c.name);
        } catch (const EComponentError& e) {
            EXPECT_EQ(e.Message(), c.error) << c.name;
            EXPECT_EQ(button->Name(), "Start") << "a refused name changes nothing";
        }
    }

    // Its own name in another case is no clash; an empty name clashes with nothing.
    edit->SetName("EDIT1");
    EXPECT_EQ(edit->Name(), "EDIT1");
    button->SetName("");
    Make(form, "third")->SetName("");

    // Without owner only the identifier rule applies.
    TProbe* lone = Make(nullptr, "lone");
    lone->SetName("Edit1");
    EXPECT_THROW(lone->SetName("no way"), EComponentError);

    EXPECT_EQ(form->FindComponent("edit1"), edit);
    EXPECT_EQ(form->FindComponent("Edit2"), nullptr);
    EXPECT_EQ(form->FindComponent(""), nullptr);

    // A named component cannot join an owner that already has that name; it stays where it was.
    try {
        form->InsertComponent(lone);
        FAIL() << "duplicate accepted";
    } catch (const EComponentError& e) {
        EXPECT_EQ(e.Message(), "A component named Edit1 already exists");
    }
    EXPECT_EQ(lone->Owner(), nullptr);
    EXPECT_EQ(form->ComponentCount(), 3);
    Free(lone);
    Free(form);
    EXPECT_EQ(alive, 0);
}

TEST_F(ComponentTest, DestroyingIsVisibleWhileComponentsGo) {
    TProbe* form = Make(nullptr, "form");
    TProbe* a = Make(form, "a");
    TProbe* b = Make(form, "b");
    TProbe* b1 = Make(b, "b1");
    // a watches b1 (same tree), so b1 leaves through the notification path.
    a->SetLink(b1);
    log.clear();
    Free(form);
    EXPECT_TRUE(Logged("before form destroying"));
    EXPECT_TRUE(Logged("before b destroying")) << "csDestroying reached the owned components first";
    EXPECT_TRUE(Logged("before b1 destroying"));
    EXPECT_TRUE(Logged("a remove b1 destroying")) << "the watcher hears of b1 while itself marked destroying";
    EXPECT_EQ(alive, 0);
}

TEST_F(ComponentTest, DeleteWithoutFreeStillCleansUp) {
    TProbe* form = Make(nullptr, "form");
    TProbe* panel = Make(form, "panel");
    Make(panel, "button");
    TProbe* watcher = Make(nullptr, "watcher");
    watcher->SetLink(panel);
    log.clear();

    delete panel; // no BeforeDestruction
    EXPECT_EQ(watcher->Link, nullptr);
    EXPECT_EQ(form->ComponentCount(), 0);
    EXPECT_EQ(alive, 2) << "the button went with the panel";
    EXPECT_TRUE(Logged("before button destroying")) << "owned components go through Free";
    EXPECT_TRUE(Logged("form remove panel")) << "the owner is told";
    Free(form);
    Free(watcher);
    EXPECT_EQ(alive, 0);
}

TEST_F(ComponentTest, LoadingCallsLoadedOnTheTree) {
    TProbe* form = Make(nullptr, "form");
    TProbe* a = Make(form, "a");
    TProbe* a1 = Make(a, "a1");
    TProbe* b = Make(form, "b");
    form->BeginLoading();
    for (TComponent* c : {static_cast<TComponent*>(form), static_cast<TComponent*>(a),
                          static_cast<TComponent*>(a1), static_cast<TComponent*>(b)})
        EXPECT_TRUE(c->ComponentState().Contains(csLoading));
    TProbe* late = Make(form, "late"); // made while loading, but not read
    log.clear();
    form->EndLoading();
    EXPECT_EQ(log, (std::vector<std::string>{"loaded form", "loaded a", "loaded a1", "loaded b"}));
    for (TComponent* c :
         {static_cast<TComponent*>(form), static_cast<TComponent*>(a1), static_cast<TComponent*>(late)})
        EXPECT_FALSE(c->ComponentState().Contains(csLoading));
    Free(form);
}

TEST_F(ComponentTest, DesigningReachesOwnedComponents) {
    TProbe* form = Make(nullptr, "form");
    TProbe* a = Make(form, "a");
    form->SetDesigning(true);
    EXPECT_TRUE(a->ComponentState().Contains(csDesigning));
    TProbe* b = Make(form, "b");
    EXPECT_TRUE(b->ComponentState().Contains(csDesigning)) << "made under a designing owner";
    form->SetDesigning(false, false);
    EXPECT_FALSE(form->ComponentState().Contains(csDesigning));
    EXPECT_TRUE(a->ComponentState().Contains(csDesigning));
    Free(form);
}

TEST_F(ComponentTest, IndexesAndDestroyComponents) {
    TProbe* form = Make(nullptr, "form");
    TProbe* a = Make(form, "a");
    TProbe* b = Make(form, "b");
    TProbe* c = Make(form, "c");
    c->SetComponentIndex(0);
    EXPECT_EQ(form->Components(0), c);
    EXPECT_EQ(form->Components(1), a);
    a->SetComponentIndex(99); // clamped to the end
    EXPECT_EQ(form->Components(2), a);
    EXPECT_EQ(b->ComponentIndex(), 1);
    try {
        form->Components(3);
        FAIL();
    } catch (const EListError& e) {
        EXPECT_EQ(e.Message(), "List index out of bounds (3)");
    }
    EXPECT_THROW(form->Components(-1), EListError);

    form->DestroyComponents();
    EXPECT_EQ(form->ComponentCount(), 0);
    EXPECT_EQ(alive, 1);
    EXPECT_FALSE(form->ComponentState().Contains(csDestroying));
    form->Tag = 42;
    EXPECT_EQ(form->Tag, 42);
    Free(form);
}

TEST(ComponentState, SetOperations) {
    TComponentState s{csLoading, csDesigning};
    EXPECT_TRUE(s.Contains(csLoading));
    EXPECT_FALSE(s.Contains(csDestroying));
    s.Include(csDestroying).Exclude(csLoading);
    EXPECT_EQ(s, (TComponentState{csDesigning, csDestroying}));
    EXPECT_EQ((s * TComponentState{csDesigning, csInline}), TComponentState{csDesigning});
    EXPECT_EQ((s - TComponentState{csDesigning}), TComponentState{csDestroying});
    EXPECT_EQ((s + TComponentState{csDesignInstance}).Bits(),
              (1u << csDesigning) | (1u << csDestroying) | (1u << csDesignInstance));
    EXPECT_TRUE(TComponentState{}.Empty());
}

} // namespace
