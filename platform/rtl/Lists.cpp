#include "Lists.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "Exceptions.h"

namespace jov {

void ListIndexError(int Index) {
    throw EListError("List index out of bounds (" + std::to_string(Index) + ")");
}

static void ListCapacityError(int Capacity) {
    throw EListError("List capacity out of bounds (" + std::to_string(Capacity) + ")");
}

TList::~TList() {
    // Subclasses that act on Notify clear themselves in their own destructor; here only TList's own
    // notification would run.
    FList.clear();
}

void TList::CheckIndex(int Index) const {
    if (Index < 0 || Index >= Count()) ListIndexError(Index);
}

void TList::Grow() {
    int delta = FCapacity > 64 ? FCapacity / 4 : (FCapacity > 8 ? 16 : 4);
    int target = FCapacity + delta;
    // Near the limit grow to it; at the limit SetCapacity reports the capacity error.
    if (target > MaxListSize) target = FCapacity < MaxListSize ? MaxListSize : FCapacity + 1;
    SetCapacity(target);
}

void TList::SetCapacity(int NewCapacity) {
    if (NewCapacity < Count() || NewCapacity > MaxListSize) ListCapacityError(NewCapacity);
    if (NewCapacity == FCapacity) return;
    if (NewCapacity > FCapacity) {
        FList.reserve(static_cast<size_t>(NewCapacity));
    } else {
        std::vector<void*> shrunk;
        shrunk.reserve(static_cast<size_t>(NewCapacity));
        shrunk.assign(FList.begin(), FList.end());
        FList.swap(shrunk);
    }
    FCapacity = NewCapacity;
}

int TList::Add(void* Item) {
    int index = Count();
    if (index == FCapacity) Grow();
    FList.push_back(Item);
    if (Item) Notify(Item, lnAdded);
    return index;
}

void TList::Insert(int Index, void* Item) {
    if (Index < 0 || Index > Count()) ListIndexError(Index);
    if (Count() == FCapacity) Grow();
    FList.insert(FList.begin() + Index, Item);
    if (Item) Notify(Item, lnAdded);
}

void TList::Delete(int Index) {
    CheckIndex(Index);
    void* item = FList[static_cast<size_t>(Index)];
    FList.erase(FList.begin() + Index);
    if (item) Notify(item, lnDeleted);
}

int TList::IndexOf(void* Item) const {
    return IndexOfItem(Item, FromBeginning);
}

int TList::IndexOfItem(void* Item, TDirection Direction) const {
    if (Direction == FromBeginning) {
        auto it = std::find(FList.begin(), FList.end(), Item);
        return it == FList.end() ? -1 : static_cast<int>(it - FList.begin());
    }
    for (int i = Count() - 1; i >= 0; --i)
        if (FList[static_cast<size_t>(i)] == Item) return i;
    return -1;
}

int TList::Remove(void* Item) {
    return RemoveItem(Item, FromBeginning);
}

int TList::RemoveItem(void* Item, TDirection Direction) {
    int index = IndexOfItem(Item, Direction);
    if (index >= 0) Delete(index);
    return index;
}

void* TList::Extract(void* Item) {
    return ExtractItem(Item, FromBeginning);
}

void* TList::ExtractItem(void* Item, TDirection Direction) {
    int index = IndexOfItem(Item, Direction);
    if (index < 0) return nullptr;
    FList.erase(FList.begin() + index);
    if (Item) Notify(Item, lnExtracted);
    return Item;
}

void TList::Exchange(int Index1, int Index2) {
    CheckIndex(Index1);
    CheckIndex(Index2);
    std::swap(FList[static_cast<size_t>(Index1)], FList[static_cast<size_t>(Index2)]);
}

void TList::Move(int CurIndex, int NewIndex) {
    if (CurIndex == NewIndex) return;
    CheckIndex(NewIndex);
    CheckIndex(CurIndex);
    void* item = FList[static_cast<size_t>(CurIndex)];
    FList.erase(FList.begin() + CurIndex);
    FList.insert(FList.begin() + NewIndex, item);
}

void TList::Clear() {
    // One at a time from the end, so that a Notify that frees an object sees the list without it.
    while (Count() > 0)
        Delete(Count() - 1);
    SetCapacity(0);
}

void TList::Pack() {
    FList.erase(std::remove(FList.begin(), FList.end(), nullptr), FList.end());
}

void TList::Sort(const TListSortCompare& Compare) {
    if (!Compare || Count() < 2) return;
    // Sorted on a copy: a compare function that raises leaves the list as it was. A merge sort stays
    // inside the list even when the compare function contradicts itself.
    std::vector<void*> sorted(FList);
    std::stable_sort(sorted.begin(), sorted.end(), [&](void* a, void* b) { return Compare(a, b) < 0; });
    sorted.reserve(FList.capacity());
    FList.swap(sorted);
}

void* TList::First() const {
    return Items(0);
}

void* TList::Last() const {
    return Items(Count() - 1);
}

void* TList::Items(int Index) const {
    CheckIndex(Index);
    return FList[static_cast<size_t>(Index)];
}

void TList::Put(int Index, void* Item) {
    CheckIndex(Index);
    void* old = FList[static_cast<size_t>(Index)];
    if (old == Item) return;
    FList[static_cast<size_t>(Index)] = Item;
    if (old) Notify(old, lnDeleted);
    if (Item) Notify(Item, lnAdded);
}

void TList::Notify(void*, TListNotification) {}

TObjectList::~TObjectList() {
    // TList's destructor cannot reach this class's Notify, so the objects are freed here. Delete takes
    // the item out before freeing it, so one object that raises does not keep the others alive.
    while (Count() > 0) {
        try {
            Delete(Count() - 1);
        } catch (...) {
        }
    }
}

void TObjectList::Notify(void* Ptr, TListNotification Action) {
    if (OwnsObjects && Action == lnDeleted) Free(static_cast<TObject*>(Ptr));
    TList::Notify(Ptr, Action);
}

TThreadList::~TThreadList() {
    // Waits until no other thread is inside the list any more.
    std::lock_guard<TCriticalSection> guard(FLock);
    FList.Clear();
}

void TThreadList::Add(void* Item) {
    std::lock_guard<TCriticalSection> guard(FLock);
    TDuplicates duplicates = Duplicates.load();
    if (duplicates == dupAccept || FList.IndexOf(Item) < 0) {
        FList.Add(Item);
    } else if (duplicates == dupError) {
        char text[64];
        std::snprintf(text, sizeof text, "List does not allow duplicates ($0%llX)",
                      static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(Item)));
        throw EListError(text);
    }
}

void TThreadList::Remove(void* Item) {
    RemoveItem(Item, FromBeginning);
}

void TThreadList::RemoveItem(void* Item, TDirection Direction) {
    std::lock_guard<TCriticalSection> guard(FLock);
    FList.RemoveItem(Item, Direction);
}

void TThreadList::Clear() {
    std::lock_guard<TCriticalSection> guard(FLock);
    FList.Clear();
}

TList* TThreadList::LockList() {
    FLock.Enter();
    return &FList;
}

void TThreadList::UnlockList() {
    FLock.Leave();
}

} // namespace jov
