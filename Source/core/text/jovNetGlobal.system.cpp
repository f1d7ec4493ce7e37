// Small wrappers over the operating system: entry points, sleeping, thread names and priorities.
#include "jovNetGlobal.h"

#include <dlfcn.h>

#include <chrono>
#include <thread>

namespace jov {

namespace {

size_t PlainFind(std::string_view sub, std::string_view text) {
    if (sub.empty()) return 0;
    size_t at = text.find(sub);
    return at == std::string_view::npos ? 0 : at + 1;
}

} // namespace

constinit TNetTextFindFunc GCaseSensitiveFind = &PlainFind;

void* GetLibraryProc(void* module, const std::string& name) {
    // dlsym takes a nil handle as "search everything loaded"; a module that failed to load must not
    // seem to offer entry points.
    if (module == nullptr || name.empty()) return nullptr;
    return dlsym(module, name.c_str());
}

void NetRaiseLastOSError() {
    RaiseLastOSError();
}

void SleepMs(uint32_t milliseconds) {
    if (milliseconds == 0)
        std::this_thread::yield();
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void SetThreadPriorityOf(TThread* thread, TThreadPriority priority, int) {
    if (thread != nullptr) thread->SetPriority(priority);
}

void NameThreadForDebugger(const std::string& name, TThreadID threadId) {
    TThread::NameThreadForDebugger(name, threadId);
}

bool IsThreadCurrent(const TThread* thread) {
    return thread != nullptr && thread->ThreadID() == GetCurrentThreadId();
}

} // namespace jov
