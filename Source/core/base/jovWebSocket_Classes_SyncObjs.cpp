/*
 * Guards a plain pointer list with a re-entrant lock. The methods that change the list hold the
 * lock for their own duration, while LockList leaves it held until the same thread calls
 * UnlockList. Because the lock is re-entrant, the thread holding it may go on calling Add or
 * Delete in between.
 */
#include "jovWebSocket_Classes_SyncObjs.h"

#include <cstdint>
#include <cstdio>
#include <mutex>

#include "Exceptions.h"

namespace jov {

// A failure to enter raises: carrying on without the lock would let the caller's Release unlock a
// section it never held.
void TjovCriticalSection::Acquire() {
    FSection.Enter();
}

// Runs in the destructor of std::lock_guard, where an escaping exception would end the program.
void TjovCriticalSection::Release() {
    try {
        FSection.Leave();
    } catch (...) {
    }
}

bool TjovCriticalSection::TryAcquire() {
    try {
        return FSection.TryEnter();
    } catch (...) {
        return false;
    }
}

TjovThreadList::TjovThreadList() : List(new TList), Lock(new TjovCriticalSection) {}

TjovThreadList::~TjovThreadList() {
    Lock->Acquire();
    // A failure here is swallowed so that the lock is still released, which has to happen before
    // the lock itself is freed.
    try {
        FreeAndNil(List);
    } catch (...) {
    }
    Lock->Release();
    FreeAndNil(Lock);
}

void TjovThreadList::Add(void* Item) {
    std::lock_guard<TjovCriticalSection> guard(*Lock);
    const TDuplicates duplicates = Duplicates.load();
    // dupAccept skips the linear search. With dupIgnore a known item is dropped without notice.
    if (duplicates == dupAccept || List->IndexOf(Item) < 0) {
        List->Add(Item);
    } else if (duplicates == dupError) {
        char text[64];
        std::snprintf(text, sizeof text, "List does not allow duplicates ($0%llX)",
                      static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(Item)));
        throw EListError(text);
    }
}

void TjovThreadList::AddKey(void* Item, const void*) {
    Add(Item);
}

void TjovThreadList::Delete(int Index) {
    std::lock_guard<TjovCriticalSection> guard(*Lock);
    List->Delete(Index);
}

void TjovThreadList::DeleteKey(int Index, const void*) {
    Delete(Index);
}

void TjovThreadList::Remove(void* Item) {
    RemoveItem(Item, FromBeginning);
}

void TjovThreadList::RemoveItem(void* Item, TDirection Direction) {
    std::lock_guard<TjovCriticalSection> guard(*Lock);
    List->RemoveItem(Item, Direction);
}

void TjovThreadList::Clear() {
    std::lock_guard<TjovCriticalSection> guard(*Lock);
    List->Clear();
}

void* TjovThreadList::GetValue(const void*) const {
    return nullptr;
}

bool TjovThreadList::IsEmpty() const {
    // Under the lock: an unlocked read of the count races with a writer.
    std::lock_guard<TjovCriticalSection> guard(*Lock);
    return List->Count() == 0;
}

TList* TjovThreadList::LockList() {
    // If entering raises, no list is handed out and UnlockList must not be called.
    Lock->Acquire();
    return List;
}

void TjovThreadList::UnlockList() {
    Lock->Release();
}

} // namespace jov
