/*
 * Passes work to TThread; only the queued call takes an owner, as it may outlive its caller.
 */
#include "jovWebSocket_Helpers.h"

#include "Threads.h"

namespace jov {

void QueueMethod(std::function<void()> AMethod, TObject* AOwner) {
    TThread::Queue(AOwner, std::move(AMethod));
}

void SynchronizeMethod(std::function<void()> AMethod) {
    TThread::Synchronize(std::move(AMethod));
}

} // namespace jov
