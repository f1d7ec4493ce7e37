// The lock and the locked list that the WebSocket, HTTP/2 and completion-port units build on.
#pragma once

#include <atomic>

#include "Lists.h"
#include "Objects.h"
#include "Sync.h"

namespace jov {

// A re-entrant lock. Release never raises, so it can sit in clean-up paths; Acquire raises when the section
// cannot be entered, and the caller then holds nothing.
class TjovCriticalSection : public TSynchroObject {
public:
    TjovCriticalSection() = default;
    ~TjovCriticalSection() override = default;

    void Acquire() override;
    void Release() override;
    // True when the section was entered without waiting.
    bool TryAcquire();

    // For std::lock_guard / std::unique_lock.
    void lock() { Acquire(); }
    void unlock() { Release(); }
    bool try_lock() { return TryAcquire(); }

private:
    TCriticalSection FSection;
};

enum TjovThreadListType { tdlThreadDictionary, tdlOnlyThread, tdlOnlyDictionary };

// A list of untyped references behind a TjovCriticalSection. There is no key dictionary: the key
// variants act on the list and ignore the key.
class TjovThreadList : public TObject {
public:
    TjovThreadList();
    ~TjovThreadList() override;

    // With dupError a duplicate raises EListError "List does not allow duplicates ($0%x)".
    void Add(void* Item);
    void AddKey(void* Item, const void* aKey);
    // Index outside the list raises the list's index error.
    void Delete(int Index);
    void DeleteKey(int Index, const void* aKey);
    void Remove(void* Item);
    void RemoveItem(void* Item, TDirection Direction);
    // Empties the list; frees nothing.
    virtual void Clear();
    void* GetValue(const void* aKey) const;
    bool IsEmpty() const;

    // Takes the lock and hands out the list; pair every call with UnlockList.
    TList* LockList();
    void UnlockList();

    std::atomic<TDuplicates> Duplicates{dupIgnore};

    TjovThreadListType ListType() const { return tdlOnlyThread; }
    // Whatever the value, only tdlOnlyThread exists.
    void SetListType(TjovThreadListType) {}

protected:
    TList* List = nullptr;
    TjovCriticalSection* Lock = nullptr;
};

} // namespace jov
