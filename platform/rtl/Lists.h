// Pointer lists of the runtime layer: TList (untyped references), TObjectList (owns its objects by
// default) and TThreadList (a TList behind a re-entrant lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "Objects.h"
#include "Sync.h"

namespace jov {

// What happened to a reference in a list; TList::Notify receives it.
enum TListNotification { lnAdded, lnExtracted, lnDeleted };

// From which end a search starts.
enum TDirection { FromBeginning, FromEnd };

// Sort order of two items: negative, zero or positive.
using TListSortCompare = std::function<int(void* Item1, void* Item2)>;

// Raises EListError "List index out of bounds (%d)".
[[noreturn]] void ListIndexError(int Index);

class TList : public TObject {
public:
    // The largest capacity a list accepts; more is a capacity error, never an allocation of that size.
    static constexpr int MaxListSize = 134217727;

    TList() = default;
    ~TList() override;

    // Appends and returns the new index.
    int Add(void* Item);
    // Index may be Count (append); anything else outside 0..Count is an index error.
    void Insert(int Index, void* Item);
    void Delete(int Index);
    // Deletes the first occurrence and returns its former index, -1 when absent.
    int Remove(void* Item);
    int RemoveItem(void* Item, TDirection Direction);
    int IndexOf(void* Item) const;
    int IndexOfItem(void* Item, TDirection Direction) const;
    // Takes the first occurrence out without deleting it (lnExtracted); nullptr when absent.
    void* Extract(void* Item);
    void* ExtractItem(void* Item, TDirection Direction);
    void Exchange(int Index1, int Index2);
    // Moves one item; the others keep their order. No add/delete notification is sent.
    void Move(int CurIndex, int NewIndex);
    // Deletes every item, last first, and releases the storage.
    virtual void Clear();
    // Drops the nil entries.
    void Pack();
    void Sort(const TListSortCompare& Compare);

    void* First() const;
    void* Last() const;
    int Count() const { return static_cast<int>(FList.size()); }
    int Capacity() const { return FCapacity; }
    // Raises EListError "List capacity out of bounds (%d)" below Count or above MaxListSize.
    void SetCapacity(int NewCapacity);
    void* Items(int Index) const;
    void Put(int Index, void* Item);

    std::vector<void*>::const_iterator begin() const { return FList.begin(); }
    std::vector<void*>::const_iterator end() const { return FList.end(); }

protected:
    // Called after an item went in (lnAdded) or came out (lnExtracted, lnDeleted); never for nil.
    virtual void Notify(void* Ptr, TListNotification Action);

private:
    void Grow();
    void CheckIndex(int Index) const;

    std::vector<void*> FList;
    int FCapacity = 0;
};

// A list of objects. With OwnsObjects (the default) Delete, Remove, Clear, Put and the destructor free
// the objects they drop, through Free; Extract hands the object back without freeing it.
class TObjectList : public TList {
public:
    explicit TObjectList(bool AOwnsObjects = true) : OwnsObjects(AOwnsObjects) {}
    ~TObjectList() override;

    bool OwnsObjects;

    int Add(TObject* AObject) { return TList::Add(AObject); }
    void Insert(int Index, TObject* AObject) { TList::Insert(Index, AObject); }
    int Remove(TObject* AObject) { return TList::Remove(AObject); }
    int IndexOf(TObject* AObject) const { return TList::IndexOf(AObject); }
    TObject* Extract(TObject* AObject) { return static_cast<TObject*>(TList::Extract(AObject)); }
    TObject* Items(int Index) const { return static_cast<TObject*>(TList::Items(Index)); }
    void Put(int Index, TObject* AObject) { TList::Put(Index, AObject); }
    TObject* First() const { return static_cast<TObject*>(TList::First()); }
    TObject* Last() const { return static_cast<TObject*>(TList::Last()); }

protected:
    void Notify(void* Ptr, TListNotification Action) override;
};

// A TList that several threads share. Every operation takes the lock; LockList hands out the list with
// the lock held (re-entrant) until the matching UnlockList, so a caller can do several steps at once.
class TThreadList : public TObject {
public:
    TThreadList() = default;
    ~TThreadList() override;

    // What Add does with an item that is already in the list.
    std::atomic<TDuplicates> Duplicates{dupIgnore};

    // With dupError a duplicate raises EListError "List does not allow duplicates ($0%x)".
    void Add(void* Item);
    void Remove(void* Item);
    void RemoveItem(void* Item, TDirection Direction);
    void Clear();
    TList* LockList();
    void UnlockList();

private:
    TCriticalSection FLock;
    TList FList;
};

} // namespace jov
