/*
 * Implements object teardown, assignment between persistent objects, a tree of owned components,
 * and collections that own their items. Constructors link an object to its owner or collection
 * silently; AfterConstruction announces it later, with a pending flag carrying that state between
 * the two steps. Components also hold two-way links to others that want to hear of their removal,
 * and teardown cuts these before the owned components are freed. Collections hold back Update
 * through a counter while a batch of changes runs. Destructors and teardown swallow exceptions
 * from handlers, so that one failing handler does not stop the rest.
 */
#include "Objects.h"

#include <algorithm>
#include <exception>

#include "Exceptions.h"
#include "Lists.h"

namespace jov {

std::string TObject::ClassName() const {
    return DemangledClassName(typeid(*this));
}

// BeforeDestruction runs while the derived parts of the object still exist, which a destructor of
// a base class could not offer. An exception from it reaches the caller and the object is not
// deleted; FreeQuietly is the variant that deletes regardless.
void Free(TObject* obj) {
    if (!obj) return;
    obj->BeforeDestruction();
    delete obj;
}

// The source gets the first say on how to copy itself: a class that does not handle a source in
// its own Assign falls back here, and the source's AssignTo may know the target. If neither does,
// AssignTo ends in AssignError.
void TPersistent::Assign(TPersistent* source) {
    if (source) {
        source->AssignTo(this);
    } else {
        AssignError(nullptr);
    }
}

void TPersistent::AssignTo(TPersistent* dest) {
    // The error is raised on the target, so that its ClassName fills the second place of the
    // message and this object's the first.
    dest->AssignError(this);
}

void TPersistent::AssignError(TPersistent* source) {
    std::string sourceName = source ? source->ClassName() : "nil";
    throw EConvertError("Cannot assign a " + sourceName + " to a " + ClassName());
}

// ---- Components -----------------------------------------------------------------------------------------

namespace {

// Teardown must go on when one object raises while being freed: the object is deleted anyway.
void FreeQuietly(TObject* obj) noexcept {
    if (!obj) return;
    try {
        obj->BeforeDestruction();
    } catch (...) {
    }
    delete obj;
}

bool IsValidIdent(const std::string& ident) {
    if (ident.empty()) return false;
    auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (!alpha(ident[0])) return false;
    // Skipping the first character is valid because the empty string was rejected above. "a1"
    // passes, "1a" does not.
    return std::all_of(ident.begin() + 1, ident.end(),
                       [&](char c) { return alpha(c) || (c >= '0' && c <= '9'); });
}

// Component names are identifiers, so folding ASCII letters is enough.
bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
        if (x != y) return false;
    }
    return true;
}

template <typename L, typename T> void EraseOne(L& list, T* item) {
    auto it = std::find(list.begin(), list.end(), item);
    if (it != list.end()) list.erase(it);
}

} // namespace

// Uses the bare Insert because a virtual call made here could not reach an override in a derived
// class. The flag leaves the opInsert notification to AfterConstruction.
TComponent::TComponent(TComponent* AOwner) {
    if (AOwner) {
        AOwner->Insert(this);
        if (AOwner->FComponentState.Contains(csDesigning)) SetDesigning(true);
        FInsertPending = true;
    }
}

TComponent::~TComponent() {
    Teardown();
}

void TComponent::Teardown() noexcept {
    // The order matters: the component is marked first, then watchers are told, then the children
    // are freed, and the owner link goes last, so children are freed while this component still
    // has its owner.
    Destroying();
    RemoveFreeNotifications();
    DestroyComponents();
    if (FOwner) {
        TComponent* owner = FOwner;
        if (FInsertPending) {
            // Never announced (made without New), so it leaves without a notification too.
            owner->Remove(this);
        } else {
            try {
                owner->RemoveComponent(this);
            } catch (...) {
            }
            // Whatever a handler did (even inserting it elsewhere), no owner may keep a pointer to it.
            if (FOwner) FOwner->Remove(this);
        }
    }
    // A handler above may have linked to this component again.
    RemoveFreeNotifications();
}

void TComponent::AfterConstruction() {
    TPersistent::AfterConstruction();
    if (FInsertPending) {
        // Cleared before the call, so the arrival is announced once even if a handler raises. The
        // owner may be gone by now if the component was taken out in the meantime.
        FInsertPending = false;
        if (FOwner) FOwner->Notification(this, opInsert);
    }
}

void TComponent::BeforeDestruction() {
    TPersistent::BeforeDestruction();
    if (!FComponentState.Contains(csDestroying)) Destroying();
}

void TComponent::SetName(const std::string& NewName) {
    if (FName == NewName) return;
    if (!NewName.empty() && !IsValidIdent(NewName))
        throw EComponentError("'" + NewName + "' is not a valid component name");
    // The checks come before the assignment, so a refused name leaves the old one in place. The
    // owner checks because the name must be unique among its components; with no owner, the null
    // component makes this class's check return at once.
    if (FOwner)
        FOwner->ValidateRename(this, FName, NewName);
    else
        ValidateRename(nullptr, FName, NewName);
    FName = NewName;
}

void TComponent::ValidateRename(TComponent* AComponent, const std::string& CurName,
                                const std::string& NewName) {
    // A change of case alone, such as "edit1" to "Edit1", passes here. Clearing a name passes too,
    // since FindComponent finds nothing for an empty name.
    if (!AComponent || SameName(CurName, NewName)) return;
    TComponent* other = FindComponent(NewName);
    if (other && other != AComponent)
        throw EComponentError("A component named " + NewName + " already exists");
}

TComponent* TComponent::Components(int Index) const {
    if (Index < 0 || Index >= ComponentCount()) ListIndexError(Index);
    return FComponents[static_cast<size_t>(Index)];
}

int TComponent::ComponentIndex() const {
    if (!FOwner) return -1;
    auto& list = FOwner->FComponents;
    auto it = std::find(list.begin(), list.end(), this);
    return it == list.end() ? -1 : static_cast<int>(it - list.begin());
}

void TComponent::SetComponentIndex(int Value) {
    int current = ComponentIndex();
    if (current < 0) return;
    auto& list = FOwner->FComponents;
    // Out-of-range positions are clamped, not refused: with three components, 9 becomes 2. The
    // upper bound cannot be negative, because this component is itself in the list.
    Value = std::clamp(Value, 0, static_cast<int>(list.size()) - 1);
    if (Value == current) return;
    list.erase(list.begin() + current);
    // Value is the final position, counted after the erase: moving A to 2 in A, B, C gives B, C
    // and then B, C, A.
    list.insert(list.begin() + Value, this);
}

TComponent* TComponent::FindComponent(const std::string& AName) const {
    if (AName.empty()) return nullptr;
    for (TComponent* c : FComponents)
        if (SameName(c->FName, AName)) return c;
    return nullptr;
}

void TComponent::Insert(TComponent* AComponent) {
    FComponents.push_back(AComponent);
    AComponent->FOwner = this;
}

// Bare unlinking without checks or notification. Dropping the pending flag keeps a later
// AfterConstruction from announcing a component that has already left.
void TComponent::Remove(TComponent* AComponent) {
    EraseOne(FComponents, AComponent);
    AComponent->FOwner = nullptr;
    AComponent->FInsertPending = false;
}

void TComponent::InsertComponent(TComponent* AComponent) {
    if (!AComponent || AComponent->FOwner == this) return;
    // An owner inside its own tree would free itself.
    for (const TComponent* p = this; p; p = p->FOwner)
        if (p == AComponent) throw EComponentError("A component cannot own itself or its owner");
    // Checked before the component leaves its old owner, so a name clash leaves it where it was.
    // The empty current name makes a named component count as renamed and so be looked up here.
    ValidateRename(AComponent, std::string(), AComponent->FName);
    if (AComponent->FOwner) AComponent->FOwner->RemoveComponent(AComponent);
    Insert(AComponent);
    if (FComponentState.Contains(csDesigning)) AComponent->SetDesigning(true);
    Notification(AComponent, opInsert);
}

void TComponent::RemoveComponent(TComponent* AComponent) {
    if (!AComponent || AComponent->FOwner != this) return;
    ValidateRename(AComponent, AComponent->FName, std::string());
    // Sent while the component is still in the list, so it receives the notification as well. A
    // handler may move it to another owner, hence the second owner test before unlinking.
    Notification(AComponent, opRemove);
    if (AComponent->FOwner == this) Remove(AComponent);
}

void TComponent::FreeNotification(TComponent* AComponent) {
    if (!AComponent) return;
    FComponentState.Include(csFreeNotification);
    if (AComponent == this) return;
    if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), AComponent) == FFreeNotifies.end()) {
        // The entry must be stored before the call back. A adds B, B adds A, and the next call on
        // A finds B already listed, which ends the recursion.
        FFreeNotifies.push_back(AComponent);
        AComponent->FreeNotification(this);
    }
}

void TComponent::RemoveNotification(TComponent* AComponent) {
    if (FFreeNotifies.empty()) return;
    EraseOne(FFreeNotifies, AComponent);
    if (FFreeNotifies.empty()) FComponentState.Exclude(csFreeNotification);
}

void TComponent::RemoveFreeNotification(TComponent* AComponent) {
    if (!AComponent) return;
    RemoveNotification(AComponent);
    AComponent->RemoveNotification(this);
}

void TComponent::RemoveFreeNotifications() {
    while (!FFreeNotifies.empty()) {
        TComponent* other = FFreeNotifies.back();
        // Both sides drop the link first, so a Notification override that does not call the inherited
        // one cannot keep this loop going.
        RemoveNotification(other);
        other->RemoveNotification(this);
        // The link is already gone on both sides, so a watcher that raises is skipped and the loop
        // goes on with the next one.
        try {
            other->Notification(this, opRemove);
        } catch (...) {
        }
    }
}

void TComponent::Notification(TComponent* AComponent, TOperation Operation) {
    // A removed component is also dropped from this one's links, in both directions, before the
    // news travels down the tree.
    if (Operation == opRemove && AComponent) RemoveFreeNotification(AComponent);
    // From the end, and tolerant of components that leave the list while it is walked.
    int i = ComponentCount() - 1;
    while (i >= 0) {
        FComponents[static_cast<size_t>(i)]->Notification(AComponent, Operation);
        --i;
        // With five components and i at 4, a handler that removes three leaves two: i drops to 3
        // and is then pulled back to 1, the new last index.
        if (i >= ComponentCount()) i = ComponentCount() - 1;
    }
}

void TComponent::SetDesigning(bool Value, bool SetChildren) {
    if (Value)
        FComponentState.Include(csDesigning);
    else
        FComponentState.Exclude(csDesigning);
    if (SetChildren)
        for (TComponent* c : FComponents)
            c->SetDesigning(Value, true);
}

void TComponent::Loaded() {
    FComponentState.Exclude(csLoading);
}

void TComponent::BeginLoading() {
    FComponentState.Include(csLoading);
    for (TComponent* c : FComponents)
        c->BeginLoading();
}

void TComponent::EndLoading() {
    // The owner is finished before its components. Components added after BeginLoading do not
    // carry csLoading, so their Loaded is not called here.
    if (FComponentState.Contains(csLoading)) Loaded();
    // By index: a Loaded handler may add or free components.
    for (int i = 0; i < ComponentCount(); ++i)
        FComponents[static_cast<size_t>(i)]->EndLoading();
}

void TComponent::Destroying() {
    if (FComponentState.Contains(csDestroying)) return;
    // Set before going down the tree; together with the test above it makes a repeated call return
    // at once.
    FComponentState.Include(csDestroying);
    for (TComponent* c : FComponents)
        c->Destroying();
}

void TComponent::DestroyComponents() {
    while (!FComponents.empty()) {
        TComponent* instance = FComponents.back();
        // A component that others watch leaves through the full notification path, so that its
        // siblings can drop their links to it; the others are just taken out.
        if (instance->FComponentState.Contains(csFreeNotification) ||
            (FComponentState.Contains(csDesigning) && FComponentState.Contains(csInline))) {
            try {
                RemoveComponent(instance);
            } catch (...) {
            }
        }
        // Guarantees that the list shrinks even if the removal above raised. It also clears the
        // owner, so the component's own Teardown does not go through RemoveComponent a second
        // time.
        if (instance->FOwner == this) Remove(instance);
        FreeQuietly(instance);
    }
}

// ---- Collections ----

TCollectionItem::TCollectionItem(TCollection* ACollection) {
    if (ACollection) {
        // The item gets its place and ID at once but no notification, since derived parts are not
        // built yet; AfterConstruction sends it.
        ACollection->InsertItem(this, false);
        FAddPending = true;
    }
}

TCollectionItem::~TCollectionItem() {
    if (FCollection) {
        try {
            // An item whose arrival was never announced also leaves without notification.
            FCollection->RemoveItem(this, !FAddPending);
        } catch (...) {
        }
    }
}

void TCollectionItem::AfterConstruction() {
    TPersistent::AfterConstruction();
    if (FAddPending) {
        FAddPending = false;
        if (FCollection) FCollection->AddedNotify(this);
    }
}

void TCollectionItem::SetCollection(TCollection* Value) {
    MoveTo(Value, true);
}

void TCollectionItem::MoveTo(TCollection* Value, bool Notify) {
    if (FCollection == Value) return;
    // If the old collection's Notify raises, the item has still left it, and the exception ends
    // the move before the item joins the new one.
    if (FCollection) FCollection->RemoveItem(this, Notify && !FAddPending);
    FAddPending = false;
    if (Value) Value->InsertItem(this, Notify);
}

int TCollectionItem::Index() const {
    if (!FCollection) return -1;
    auto& items = FCollection->FItems;
    auto it = std::find(items.begin(), items.end(), this);
    return it == items.end() ? -1 : static_cast<int>(it - items.begin());
}

void TCollectionItem::SetIndex(int Value) {
    int current = Index();
    if (current < 0 || current == Value) return;
    auto& items = FCollection->FItems;
    // Unlike SetComponentIndex, a position out of range raises an error, and it does so before the
    // list is touched.
    if (Value < 0 || Value >= static_cast<int>(items.size())) ListIndexError(Value);
    items.erase(items.begin() + current);
    items.insert(items.begin() + Value, this);
    Changed(true);
}

std::string TCollectionItem::DisplayName() const {
    return ClassName();
}

void TCollectionItem::SetDisplayName(const std::string&) {
    Changed(false);
}

void TCollectionItem::Changed(bool AllItems) {
    if (FCollection && FCollection->FUpdateCount == 0) FCollection->Update(AllItems ? nullptr : this);
}

TCollection::TCollection(TCollectionItemFactory AItemFactory) : FItemFactory(std::move(AItemFactory)) {}

TCollection::~TCollection() {
    // No Update while the collection goes away.
    FUpdateCount = 1;
    // The loop ends because each item's destructor calls RemoveItem, which takes it out of FItems.
    while (!FItems.empty())
        FreeQuietly(FItems.back());
}

void TCollection::InsertItem(TCollectionItem* Item, bool SendNotify) {
    FItems.push_back(Item);
    Item->FCollection = this;
    // IDs count upwards and are not handed out again after a removal; an item that joins again,
    // even in the same collection, gets a new one.
    Item->FID = FNextID++;
    if (SendNotify) AddedNotify(Item);
}

void TCollection::AddedNotify(TCollectionItem* Item) {
    Notify(Item, cnAdded);
    Changed();
}

void TCollection::RemoveItem(TCollectionItem* Item, bool SendNotify) {
    std::exception_ptr failure;
    if (SendNotify) {
        try {
            // Sent while the item is still listed and linked, so a handler can read its index. An
            // exception is kept until the item is out, then raised again, and Changed is skipped.
            Notify(Item, cnExtracting);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // The item leaves in any case: it may be on its way to destruction.
    EraseOne(FItems, Item);
    Item->FCollection = nullptr;
    if (failure) std::rethrow_exception(failure);
    if (SendNotify) Changed();
}

TCollectionItem* TCollection::Add() {
    JOV_ASSERT_MSG(FItemFactory, "Collection has no item class");
    TCollectionItem* item = FItemFactory(this);
    JOV_ASSERT_MSG(item && item->Collection() == this, "Item class did not join the collection");
    // A factory that built the item without New: finish its arrival here.
    if (item->FAddPending) {
        item->FAddPending = false;
        AddedNotify(item);
    }
    return item;
}

TCollectionItem* TCollection::Insert(int Index) {
    // Tested before Add, so a bad index creates no item. With three items, Insert(3) leaves the
    // new item at the end, while Insert(1) moves it from 3 to 1; either way cnAdded is sent while
    // it is still last.
    if (Index < 0 || Index > Count()) ListIndexError(Index);
    TCollectionItem* item = Add();
    item->SetIndex(Index);
    return item;
}

void TCollection::Delete(int Index) {
    TCollectionItem* item = Items(Index);
    // Two notifications result: cnDeleting here, then cnExtracting when the item's destructor
    // calls RemoveItem.
    Notify(item, cnDeleting);
    Free(item);
}

void TCollection::Clear() {
    if (FItems.empty()) return;
    // Freeing each item triggers Changed through RemoveItem; the counter folds these into one
    // Update at the end. Items that are left after an exception stay in the collection.
    BeginUpdate();
    try {
        while (!FItems.empty())
            Free(FItems.back());
    } catch (...) {
        EndUpdate();
        throw;
    }
    EndUpdate();
}

TCollectionItem* TCollection::Items(int Index) const {
    if (Index < 0 || Index >= Count()) ListIndexError(Index);
    return FItems[static_cast<size_t>(Index)];
}

void TCollection::SetItems(int Index, TCollectionItem* Value) {
    // Copies the content of Value into the existing item, which keeps its place and ID.
    Items(Index)->Assign(Value);
}

TCollectionItem* TCollection::FindItemID(int ID) const {
    for (TCollectionItem* item : FItems)
        if (item->FID == ID) return item;
    return nullptr;
}

void TCollection::BeginUpdate() {
    ++FUpdateCount;
}

void TCollection::EndUpdate() {
    // An unmatched EndUpdate must not leave the count below zero, which would silence Update for good.
    if (FUpdateCount > 0) --FUpdateCount;
    Changed();
}

void TCollection::Changed() {
    if (FUpdateCount == 0) Update(nullptr);
}

void TCollection::Assign(TPersistent* Source) {
    if (auto* source = dynamic_cast<TCollection*>(Source)) {
        // Without this test, Clear would empty the source before it is copied.
        if (source == this) return;
        BeginUpdate();
        try {
            // The old items go first, so a failure while copying leaves the items copied so far,
            // not the former content.
            Clear();
            for (int i = 0; i < source->Count(); ++i)
                Add()->Assign(source->Items(i));
        } catch (...) {
            EndUpdate();
            throw;
        }
        EndUpdate();
        return;
    }
    TPersistent::Assign(Source);
}

void TCollection::Notify(TCollectionItem*, TCollectionNotification) {}

// Hook for derived classes: a null item stands for the whole collection, otherwise it is the one
// item that changed.
void TCollection::Update(TCollectionItem*) {}

} // namespace jov
