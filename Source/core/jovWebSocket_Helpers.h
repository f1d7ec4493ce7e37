// Helpers of the WebSocket units: main-thread hand-off, and the free-and-clear routine of the base helpers.
#pragma once

#include <functional>

#include "Objects.h"
#include "jovBase_Helpers.h"

namespace jov {

// Hands AMethod to the main thread and returns at once; on the main thread it runs at once. AOwner tags
// the call, so TThread::RemoveQueuedEvents(AOwner) drops it when the owner goes before it ran.
void QueueMethod(std::function<void()> AMethod, TObject* AOwner = nullptr);
// Runs AMethod on the main thread and waits for it; on the main thread it runs at once. An exception of
// AMethod is raised again in the caller.
void SynchronizeMethod(std::function<void()> AMethod);

} // namespace jov
