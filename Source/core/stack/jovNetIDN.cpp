/*
 * Converts international host names to ASCII through a library that is opened at run time.
 * LoadIdnFunctions publishes the module handle and then the entry points as atomics,
 * HostNameToAscii calls through them, and UnloadIdnFunctions clears them before it closes the
 * module. While an entry is null, the code that reads it returns empty or falls back.
 */
#include "jovNetIDN.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

#include "Exceptions.h"
#include "jovNetGlobal.h"

namespace jov {

std::atomic<bool> GResolverConvertsIdn{true};

std::atomic<TIdnConvertFunc> IdnToAscii{nullptr};
std::atomic<TIdnConvertFunc> IdnToUnicode{nullptr};
std::atomic<TIdnFreeFunc> IdnFree{nullptr};
std::atomic<TIdnStrErrorFunc> IdnStrError{nullptr};

namespace {

std::atomic<void*> GIdnLibrary{nullptr};
// Guards GLibraryName, since a string cannot be read while another thread assigns it; callers get
// a copy.
std::mutex GNameLock;
std::string GLibraryName = "libidn2.so.0";

// The library's flag values: NFC on input, non-transitional processing (what the resolver uses too).
constexpr int IdnFlagNfcInput = 1;
constexpr int IdnFlagNonTransitional = 8;

template <typename F> void BindEntry(void* module, const char* name, std::atomic<F>& entry) {
    entry.store(reinterpret_cast<F>(GetLibraryProc(module, name)), std::memory_order_release);
}

void ClearEntries() {
    IdnToAscii.store(nullptr);
    IdnToUnicode.store(nullptr);
    IdnFree.store(nullptr);
    IdnStrError.store(nullptr);
}

} // namespace

std::string IdnLibraryName() {
    std::lock_guard lock(GNameLock);
    return GLibraryName;
}

void SetIdnLibraryName(const std::string& name) {
    std::lock_guard lock(GNameLock);
    GLibraryName = name;
}

void LoadIdnFunctions() {
    if (GIdnLibrary.load(std::memory_order_acquire) != nullptr) return;
    const std::string name = IdnLibraryName();
    if (name.empty()) return;
    // RTLD_NOW makes a library with unresolved symbols fail here and not in a later call;
    // RTLD_LOCAL keeps its symbols out of the lookups of other modules.
    void* module = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) return;
    // dlopen counts references, so two threads can both hold the module here. The exchange lets
    // one of them store it, and the other's dlclose leaves the winner's reference in place.
    void* expected = nullptr;
    if (!GIdnLibrary.compare_exchange_strong(expected, module)) {
        // Another thread loaded it meanwhile; drop our reference.
        dlclose(module);
        return;
    }
    BindEntry(module, "idn2_to_ascii_8z", IdnToAscii);
    BindEntry(module, "idn2_to_unicode_8z8z", IdnToUnicode);
    BindEntry(module, "idn2_free", IdnFree);
    BindEntry(module, "idn2_strerror", IdnStrError);
}

void UnloadIdnFunctions() {
    // Entries first, so nobody picks up a function of a library that is going away.
    ClearEntries();
    // The exchange hands the module to one caller only, so two concurrent unloads cannot close it
    // twice.
    void* module = GIdnLibrary.exchange(nullptr, std::memory_order_acq_rel);
    if (module != nullptr) dlclose(module);
}

bool ShouldUseIdnConversion() {
    // IdnFree and IdnStrError are not tested, because HostNameToAscii has a fallback for each of
    // them.
    return !GResolverConvertsIdn.load() && IdnToAscii.load() != nullptr && IdnToUnicode.load() != nullptr;
}

std::string HostNameToAscii(const std::string& name) {
    TIdnConvertFunc toAscii = IdnToAscii.load(std::memory_order_acquire);
    if (toAscii == nullptr) return {};
    char* output = nullptr;
    int rc = toAscii(name.c_str(), &output, IdnFlagNfcInput | IdnFlagNonTransitional);
    // A zero code without a buffer counts as a failure too, and is then raised with code 0.
    if (rc != 0 || output == nullptr) {
        TIdnStrErrorFunc strError = IdnStrError.load();
        std::string text = strError != nullptr ? strError(rc) : "International name conversion failed";
        throw EOSError(FormatEnglish("System Error.  Code: %d.\n%s", rc, text));
    }
    std::string result(output);
    // The library allocates with its own allocator; hand the buffer back to it.
    TIdnFreeFunc freeFn = IdnFree.load();
    if (freeFn != nullptr)
        freeFn(output);
    else
        free(output);
    return result;
}

} // namespace jov
