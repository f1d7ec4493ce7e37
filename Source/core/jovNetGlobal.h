// Routines that every unit of the socket library uses: text encodings, byte arrays, text search and
// comparison, number and IP-address texts, ticks, HTTP and cookie dates, and stream helpers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "jovNetException.h"

namespace jov {

using TNetBytes = std::vector<uint8_t>;
// UTF-16 code units.
using TNetWideChars = std::vector<char16_t>;

// ===== Text encodings =====
// (declarations of the encoding interface, classes and shared encodings go here)
// ===== end of text encodings =====


// ===== Byte arrays, text and IP addresses =====
// (declarations go here)
// ===== end of byte arrays, text and IP addresses =====


// ===== Time, streams and system =====
} // namespace jov

#include <atomic>
#include <exception>
#include <string_view>

#include "Objects.h"

namespace jov {

JOV_DECLARE_NET_EXCEPTION(ENetEndOfStream, ENetException);
JOV_DECLARE_NET_EXCEPTION(ENetFailedToRetreiveTimeZoneInfo, ENetException);

// --- Ticks ---

// A millisecond tick count that only grows (it wraps at 2^64).
using TNetTicksFunc = uint64_t (*)();
// The process-wide tick source. It starts at a binding step that installs the monotonic clock on the
// first read; concurrent first reads install the same function.
extern std::atomic<TNetTicksFunc> GTickSource;

uint64_t ReadTicks64();
// Milliseconds from oldTicks to newTicks, across a wrap of the counter.
uint64_t TickDifference(uint64_t newTicks, uint64_t oldTicks);
uint64_t TicksSince(uint64_t oldTicks);

// --- System ---

// The address of an entry point of a module opened with dlopen; nullptr when the module is nil or lacks
// the name.
void* GetLibraryProc(void* module, const std::string& name);

// Raises the runtime's EOSError for the calling thread's last error (errno).
[[noreturn]] void NetRaiseLastOSError();

// Raises `outer` with the exception being handled (if any) as its inner exception.
template <typename E> [[noreturn]] void RaiseNestedException(E outer) {
    outer.SetInnerException(std::current_exception());
    throw outer;
}

// Atomically stores `value` in `target`; returns what it held.
template <typename T> T* ExchangePointer(T*& target, T* value) {
    return std::atomic_ref<T*>(target).exchange(value, std::memory_order_acq_rel);
}

// Atomically replaces `target` by `value` when it still holds `comparand`; returns what `target` held
// before (equal to `comparand` exactly when the exchange happened). Every other access to `target` by
// more than one thread must go through the std::atomic_* functions as well.
template <typename T>
std::shared_ptr<T> CompareExchangeInterface(std::shared_ptr<T>& target, std::shared_ptr<T> value,
                                            std::shared_ptr<T> comparand) {
    std::atomic_compare_exchange_strong(&target, &comparand, std::move(value));
    return comparand;
}
template <typename T>
std::shared_ptr<T> CompareExchangeInterface(std::atomic<std::shared_ptr<T>>& target, std::shared_ptr<T> value,
                                            std::shared_ptr<T> comparand) {
    target.compare_exchange_strong(comparand, std::move(value));
    return comparand;
}

// There is no leak-reporting memory manager here: objects that live until exit on purpose need no mark.
inline void RegisterExpectedLeak(const void*) {}

// Clears the variable first, then frees the object (nothing for nil).
template <typename T> void FreeObjectAndNil(T*& object) { FreeAndNil(object); }

// Suspends the calling thread; 0 gives up the rest of its time slice.
void SleepMs(uint32_t milliseconds);

// This platform reports no Windows version. The fixed answers are those of a current NT system, so code
// that tests for a version takes its modern paths.
constexpr int WindowsMajorVersion() { return 10; }
constexpr int WindowsMinorVersion() { return 0; }
// 2: the NT family.
constexpr int WindowsPlatformId() { return 2; }
constexpr bool IsWindowsVersionAtLeast(int major, int minor) {
    return WindowsMajorVersion() > major || (WindowsMajorVersion() == major && WindowsMinorVersion() >= minor);
}

// The case-sensitive substring search: the 1-based position of `sub` in `text`, 0 when it is absent or
// empty. The ANSI code page (Windows-1252) has no lead bytes, so this is always the plain search.
using TNetTextFindFunc = size_t (*)(std::string_view sub, std::string_view text);
extern TNetTextFindFunc GCaseSensitiveFind;

// ===== end of time, streams and system =====

} // namespace jov
