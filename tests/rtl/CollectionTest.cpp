#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Exceptions.h"
#include "Objects.h"

using namespace jov;

namespace {

int gAliveItems = 0;

class TValueItem : public TCollectionItem {
public:
    explicit TValueItem(TCollection* ACollection) : TCollectionItem(ACollection), Value(-1) { ++gAliveItems; }
    ~TValueItem() override { --gAliveItems; }

    void Assign(TPersistent* Source) override {
        if (auto* other = dynamic_cast<TValueItem*>(Source)) {
            Value = other->Value;
            return;
        }
        TCollectionItem::Assign(Source);
    }
    // A property whose write reports the change of this item.
    void SetValue(int v) {
        Value = v;
        Changed(false);
    }

    int Value;
};

// Records every notification and update, with what the item held at that moment.
class TLoggedCollection : public TCollection {
public:
    TLoggedCollection() : TCollection(ItemClass<TValueItem>()) {}
    ~TLoggedCollection() override { Clear(); }

    TValueItem* AddValue(int v) {
        auto* item = static_cast<TValueItem*>(Add());
        item->Value = v;
        return item;
    }
    std::vector<int> Values() const {
        std::vector<int> result;
        for (int i = 0; i < Count(); ++i)
            result.push_back(static_cast<TValueItem*>(Items(i))->Value);
        return result;
    }

    std::vector<std::string> Log;
    int Updates = 0;
    int WholeUpdates = 0;

protected:
    void Notify(TCollectionItem* Item, TCollectionNotification Action) override {
        static const char* names[] = {"added", "extracting", "deleting"};
        // An arriving item is complete, so its own state shows; a leaving one may be half destroyed.
        std::string text = std::string(names[Action]) + " ";
        if (Action == cnAdded) {
            auto* value = dynamic_cast<TValueItem*>(Item);
            text += value ? std::to_string(value->Value) : "incomplete";
        } else {
            text += "#" + std::to_string(Item->ID());
        }
        Log.push_back(text);
    }
    void Update(TCollectionItem* Item) override {
        ++Updates;
        if (!Item) ++WholeUpdates;
    }
};

TEST(Collection, AddInsertDeleteAndIds) {
    {
        TLoggedCollection c;
        c.AddValue(10);
        c.AddValue(20);
        c.AddValue(30);
        EXPECT_EQ(c.Values(), (std::vector<int>{10, 20, 30}));
        EXPECT_EQ(c.Items(0)->ID(), 0);
        EXPECT_EQ(c.Items(2)->ID(), 2);

        auto* inserted = static_cast<TValueItem*>(c.Insert(1));
        inserted->Value = 15;
        EXPECT_EQ(c.Values(), (std::vector<int>{10, 15, 20, 30}));
        EXPECT_EQ(inserted->Index(), 1);
        EXPECT_EQ(inserted->ID(), 3) << "IDs keep running, whatever the position";
        EXPECT_EQ(c.Insert(c.Count())->Index(), 4) << "insert at Count appends";

        c.Delete(0);
        c.Delete(c.Count() - 1);
        EXPECT_EQ(c.Values(), (std::vector<int>{15, 20, 30}));
        EXPECT_EQ(c.AddValue(40)->ID(), 5) << "IDs are not reused";
        EXPECT_EQ(c.FindItemID(2), c.Items(2));
        EXPECT_EQ(c.FindItemID(0), nullptr);

        // Moving an item.
        c.Items(3)->SetIndex(0);
        EXPECT_EQ(c.Values(), (std::vector<int>{40, 15, 20, 30}));
        c.Items(0)->SetIndex(3);
        EXPECT_EQ(c.Values(), (std::vector<int>{15, 20, 30, 40}));

        // Bad indexes: nothing is made, moved or deleted.
        for (int bad : {-1, 4, 100}) {
            try {
                c.Items(bad);
                FAIL() << bad;
            } catch (const EListError& e) {
                EXPECT_EQ(e.Message(), "List index out of bounds (" + std::to_string(bad) + ")");
            }
            EXPECT_THROW(c.Delete(bad), EListError);
            EXPECT_THROW(c.Items(0)->SetIndex(bad), EListError);
        }
        EXPECT_THROW(c.Insert(5), EListError);
        EXPECT_THROW(c.Insert(-1), EListError);
        EXPECT_EQ(c.Values(), (std::vector<int>{15, 20, 30, 40}));

        EXPECT_EQ(c.Items(0)->DisplayName(), "TValueItem");
        EXPECT_EQ(c.Items(0)->Collection(), &c);
        EXPECT_EQ(gAliveItems, 4);
    }
    EXPECT_EQ(gAliveItems, 0) << "the collection frees its items";
}

TEST(Collection, NotificationsSeeCompleteItems) {
    TLoggedCollection c;
    c.AddValue(1);
    c.AddValue(2);
    c.AddValue(3);
    // Added is announced once the item is built (its Value is the constructor's -1, not garbage).
    EXPECT_EQ(c.Log, (std::vector<std::string>{"added -1", "added -1", "added -1"}));

    c.Log.clear();
    c.Delete(0);
    EXPECT_EQ(c.Log, (std::vector<std::string>{"deleting #0", "extracting #0"}));

    // An item freed on its own leaves its collection.
    c.Log.clear();
    Free(c.Items(0));
    EXPECT_EQ(c.Log, (std::vector<std::string>{"extracting #1"}));
    EXPECT_EQ(c.Values(), (std::vector<int>{3}));

    c.Log.clear();
    c.AddValue(4);
    c.Log.clear();
    int before = c.WholeUpdates;
    c.Clear();
    EXPECT_EQ(c.Log, (std::vector<std::string>{"extracting #3", "extracting #2"}));
    EXPECT_EQ(c.WholeUpdates - before, 1) << "Clear sends one update";
    EXPECT_EQ(c.Count(), 0);
}

TEST(Collection, ItemsMoveBetweenCollections) {
    TLoggedCollection a, b;
    a.AddValue(1);
    TValueItem* moving = a.AddValue(2);
    b.AddValue(7);
    b.AddValue(8);
    b.AddValue(9);
    a.Log.clear();
    b.Log.clear();
    moving->SetCollection(&b);
    EXPECT_EQ(a.Values(), (std::vector<int>{1}));
    EXPECT_EQ(b.Values(), (std::vector<int>{7, 8, 9, 2}));
    EXPECT_EQ(moving->ID(), 3) << "a new ID from the new collection";
    EXPECT_EQ(a.Log, (std::vector<std::string>{"extracting #1"}));
    EXPECT_EQ(b.Log, (std::vector<std::string>{"added 2"}));

    moving->SetCollection(nullptr);
    EXPECT_EQ(moving->Collection(), nullptr);
    EXPECT_EQ(moving->Index(), -1);
    moving->SetIndex(0); // without collection: nothing
    Free(moving);
    EXPECT_EQ(b.Count(), 3);
}

TEST(Collection, UpdatesWaitForTheOutermostEndUpdate) {
    TLoggedCollection c;
    TValueItem* item = c.AddValue(1);
    EXPECT_EQ(c.WholeUpdates, 1) << "an add outside BeginUpdate updates at once";
    c.Updates = c.WholeUpdates = 0;

    item->SetValue(5);
    EXPECT_EQ(c.Updates, 1);
    EXPECT_EQ(c.WholeUpdates, 0) << "a change of one item names that item";

    c.Updates = c.WholeUpdates = 0;
    c.BeginUpdate();
    c.BeginUpdate();
    c.AddValue(2);
    c.AddValue(3);
    item->SetValue(6);
    c.Delete(1);
    c.Items(0)->SetIndex(1);
    c.EndUpdate();
    EXPECT_EQ(c.Updates, 0) << "still inside the outer BeginUpdate";
    c.EndUpdate();
    EXPECT_EQ(c.Updates, 1);
    EXPECT_EQ(c.WholeUpdates, 1);
    EXPECT_EQ(c.UpdateCount(), 0);

    // An unmatched EndUpdate does not switch updates off for good.
    c.EndUpdate();
    c.Updates = 0;
    c.AddValue(4);
    EXPECT_EQ(c.Updates, 1);
}

TEST(Collection, AssignCopiesItems) {
    TLoggedCollection source, target;
    source.AddValue(1);
    source.AddValue(2);
    source.AddValue(3);
    target.AddValue(99);
    target.Updates = 0;
    target.Assign(&source);
    EXPECT_EQ(target.Values(), (std::vector<int>{1, 2, 3}));
    EXPECT_NE(target.Items(0), source.Items(0));
    EXPECT_EQ(target.Updates, 1) << "one update for the whole copy";

    // The empty collection empties; the collection itself keeps its items.
    TLoggedCollection empty;
    target.Assign(&empty);
    EXPECT_EQ(target.Count(), 0);
    source.Assign(&source);
    EXPECT_EQ(source.Values(), (std::vector<int>{1, 2, 3}));

    // Items copy their state through SetItems too.
    target.AddValue(0);
    target.SetItems(0, source.Items(2));
    EXPECT_EQ(target.Values(), (std::vector<int>{3}));

    // Something that is no collection cannot be assigned.
    TPersistent other;
    try {
        target.Assign(&other);
        FAIL();
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), "Cannot assign a TPersistent to a TLoggedCollection");
    }
}

// An item class whose factory does not go through New: the collection still announces it.
TEST(Collection, FactoryWithoutNewStillAnnouncesItems) {
    class TPlainCollection : public TCollection {
    public:
        TPlainCollection() : TCollection([](TCollection* c) { return new TValueItem(c); }) {}
        int Added = 0;

    protected:
        void Notify(TCollectionItem*, TCollectionNotification Action) override { Added += Action == cnAdded; }
    };
    TPlainCollection c;
    c.Add();
    c.Insert(0);
    EXPECT_EQ(c.Added, 2);
    EXPECT_EQ(c.Count(), 2);
}

TEST(Collection, OwnedCollectionKnowsItsOwner) {
    TPersistent owner;
    TOwnedCollection owned(&owner, ItemClass<TValueItem>());
    EXPECT_EQ(owned.Owner(), &owner);
    TCollection plain(ItemClass<TValueItem>());
    EXPECT_EQ(plain.Owner(), nullptr);

    // An item made directly for a collection joins it.
    auto* item = New<TValueItem>(&owned);
    EXPECT_EQ(owned.Count(), 1);
    EXPECT_EQ(item->Index(), 0);
    // An item made without collection stands alone.
    TOwned<TValueItem> lone(New<TValueItem>(nullptr));
    EXPECT_EQ(lone->Index(), -1);
}

} // namespace
