// Small values and lists that several threads share, each behind its own lock.
#pragma once

#include <cstdint>

#include "Lists.h"
#include "Objects.h"
#include "Sync.h"

namespace jov {

// Root of the locked values: one re-entrant lock, which callers may also hold around several steps.
class TNetThreadSafe : public TObject {
public:
    void Lock() { FCriticalSection.Enter(); }
    void Unlock() { FCriticalSection.Leave(); }

private:
    TCriticalSection FCriticalSection;
};

class TNetThreadSafeInteger : public TNetThreadSafe {
public:
    int32_t Value();
    void SetValue(int32_t AValue);
    // Both return the value before the change; the arithmetic wraps at 32 bits.
    int32_t Increment();
    int32_t Increment(int32_t AValue);
    int32_t Decrement();
    int32_t Decrement(int32_t AValue);

private:
    int32_t FValue = 0;
};

class TNetThreadSafeBoolean : public TNetThreadSafe {
public:
    bool Value();
    void SetValue(bool AValue);
    // Inverts the value and returns the new one.
    bool Toggle();

private:
    bool FValue = false;
};

// A locked list of untyped references.
class TNetThreadSafeList : public TThreadList {
public:
    int Count();
    bool IsCountLessThan(uint32_t AValue);
    // The same test for a list that may not exist: an absent list holds nothing.
    static bool IsCountLessThan(TNetThreadSafeList* AList, uint32_t AValue);
    bool IsEmpty() { return IsCountLessThan(1); }
    static bool IsEmpty(TNetThreadSafeList* AList) { return IsCountLessThan(AList, 1); }
    // Take out and return the last (Pop) or the first (Pull) item; nullptr on an empty list.
    void* Pop();
    void* Pull();
    // Replaces the items by the source's, in order. Assigning a list to itself changes nothing.
    void Assign(TList* AList);
    // The source is copied under its own lock, and this list is filled after that lock is released, so
    // two lists assigned to each other from two threads cannot deadlock.
    void Assign(TThreadList* AThreadList);
};

// A locked list of objects that, with OwnsObjects, frees its objects when it is freed.
class TNetThreadSafeObjectList : public TNetThreadSafeList {
public:
    ~TNetThreadSafeObjectList() override;

    bool OwnsObjects = false;

    // Frees every object in index order and empties the list, all under the lock. The list is emptied
    // before the first object goes, so an object that removes itself from the list while it is freed
    // finds nothing to remove. When a destructor raises, the rest are freed anyway and the first error
    // is raised at the end.
    void ClearAndFree();
};

} // namespace jov
