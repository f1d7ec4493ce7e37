/*
 * Guards single values and pointer lists so that their operations run under a lock. The integer
 * and boolean methods copy the value to a local while they hold the lock and return that copy; the
 * list methods lock through a scope guard, which also unlocks on early returns and exceptions. A
 * returned value or count may be out of date once the lock is released, so a test followed by a
 * separate change is not one atomic step.
 */
#include "jovNetThreadSafe.h"

#include <exception>
#include <mutex>
#include <vector>

#include "Exceptions.h"

namespace jov {

namespace {

// Adds as unsigned, because signed overflow is undefined: 2147483647 plus 1 wraps to -2147483648.
int32_t WrappingAdd(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

int32_t WrappingSub(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// Holds a locked list for the life of a scope.
class TListLock {
public:
    explicit TListLock(TThreadList& list) : FOwner(list), FList(list.LockList()) {}
    ~TListLock() { FOwner.UnlockList(); }
    TListLock(const TListLock&) = delete;
    TListLock& operator=(const TListLock&) = delete;
    TList* operator->() const { return FList; }
    TList* Get() const { return FList; }

private:
    TThreadList& FOwner;
    TList* FList;
};

} // namespace

// --- TNetThreadSafeInteger -------------------------------------------------------------------------------

int32_t TNetThreadSafeInteger::Value() {
    Lock();
    int32_t result = FValue;
    Unlock();
    return result;
}

void TNetThreadSafeInteger::SetValue(int32_t AValue) {
    Lock();
    FValue = AValue;
    Unlock();
}

int32_t TNetThreadSafeInteger::Increment() {
    return Increment(1);
}

// Returns the value from before the change: with 5 stored, Increment(3) returns 5 and leaves 8.
int32_t TNetThreadSafeInteger::Increment(int32_t AValue) {
    Lock();
    int32_t result = FValue;
    FValue = WrappingAdd(FValue, AValue);
    Unlock();
    return result;
}

int32_t TNetThreadSafeInteger::Decrement() {
    return Decrement(1);
}

int32_t TNetThreadSafeInteger::Decrement(int32_t AValue) {
    Lock();
    int32_t result = FValue;
    FValue = WrappingSub(FValue, AValue);
    Unlock();
    return result;
}

// --- TNetThreadSafeBoolean -------------------------------------------------------------------------------

bool TNetThreadSafeBoolean::Value() {
    Lock();
    bool result = FValue;
    Unlock();
    return result;
}

void TNetThreadSafeBoolean::SetValue(bool AValue) {
    Lock();
    FValue = AValue;
    Unlock();
}

// Returns the new value, whereas Increment and Decrement return the old one.
bool TNetThreadSafeBoolean::Toggle() {
    Lock();
    FValue = !FValue;
    bool result = FValue;
    Unlock();
    return result;
}

// --- TNetThreadSafeList ----------------------------------------------------------------------------------

int TNetThreadSafeList::Count() {
    TListLock list(*this);
    return list->Count();
}

bool TNetThreadSafeList::IsCountLessThan(uint32_t AValue) {
    return static_cast<uint32_t>(Count()) < AValue;
}

// A null list passes for every limit, even 0, which an existing empty list does not.
bool TNetThreadSafeList::IsCountLessThan(TNetThreadSafeList* AList, uint32_t AValue) {
    return AList == nullptr || AList->IsCountLessThan(AValue);
}

// Takes the last item, and Pull the first. A nullptr result means an empty list or a stored null
// pointer.
void* TNetThreadSafeList::Pop() {
    TListLock list(*this);
    if (list->Count() == 0) return nullptr;
    const int last = list->Count() - 1;
    void* item = list->Items(last);
    list->Delete(last);
    return item;
}

void* TNetThreadSafeList::Pull() {
    TListLock list(*this);
    if (list->Count() == 0) return nullptr;
    void* item = list->Items(0);
    list->Delete(0);
    return item;
}

// Locks only this list; the caller must keep AList from changing during the copy.
void TNetThreadSafeList::Assign(TList* AList) {
    JOV_ASSERT(AList != nullptr);
    TListLock list(*this);
    // Clearing first would lose the items of a list assigned to itself.
    if (AList == list.Get()) return;
    list->Clear();
    list->SetCapacity(AList->Capacity());
    for (void* item : *AList)
        list->Add(item);
}

void TNetThreadSafeList::Assign(TThreadList* AThreadList) {
    JOV_ASSERT(AThreadList != nullptr);
    if (AThreadList == this) return;
    // The source's lock is released before Assign takes this list's lock, so two threads assigning
    // two lists to each other cannot deadlock.
    TList copy;
    {
        TListLock source(*AThreadList);
        copy.SetCapacity(source->Capacity());
        for (void* item : *source.Get())
            copy.Add(item);
    }
    Assign(&copy);
}

// --- TNetThreadSafeObjectList ----------------------------------------------------------------------------

TNetThreadSafeObjectList::~TNetThreadSafeObjectList() {
    if (OwnsObjects) {
        try {
            ClearAndFree();
        } catch (...) {
            // A destructor has nobody to report to; every object has been freed regardless.
        }
    }
}

void TNetThreadSafeObjectList::ClearAndFree() {
    TListLock list(*this);
    // The list is emptied before the first object is freed, so a destructor that looks into it
    // finds no dangling pointers and cannot disturb this loop.
    std::vector<void*> items(list->begin(), list->end());
    list->Clear();
    std::exception_ptr firstError;
    for (void* item : items) {
        try {
            Free(static_cast<TObject*>(item));
        } catch (...) {
            // Later errors are dropped, and the loop goes on so that one failing destructor does
            // not leak the remaining objects.
            if (!firstError) firstError = std::current_exception();
        }
    }
    if (firstError) std::rethrow_exception(firstError);
}

} // namespace jov
