#include "TlsLibrary.h"

#include <dlfcn.h>

#include <mutex>

namespace jov::win::tls {

const TCalls* Calls() {
    static std::once_flag once;
    static TCalls calls;
    static bool complete = false;
    std::call_once(once, [] {
        // Kept open until the process ends, as the network library keeps its own handles.
        void* crypto = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
        void* ssl = crypto != nullptr ? dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL) : nullptr;
        if (ssl == nullptr) return;
        bool all = true;
#define JOV_TLS_BIND(lib, name)                                                                              \
    calls.name = reinterpret_cast<decltype(&::name)>(dlsym(lib, #name));                                     \
    all = all && calls.name != nullptr;
        JOV_TLS_CALLS(JOV_TLS_BIND)
#undef JOV_TLS_BIND
        complete = all;
    });
    return complete ? &calls : nullptr;
}

} // namespace jov::win::tls
