/*
 * Keeps one registered instance per process and, on the main thread, splits long waits into short
 * sleeps with Process calls between them. InitializeComponent registers the instance and the
 * destructor removes it; the other methods look it up at each call.
 */
#include "jovNetAntiFreezeBase.h"

#include <algorithm>

#include "Sync.h"
#include "Threads.h"
#include "jovNetException.h"

namespace jov {

std::atomic<TNetAntiFreezeBase*> GAntiFreeze{nullptr};

TNetAntiFreezeBase::~TNetAntiFreezeBase() {
    TNetAntiFreezeBase* self = this;
    // Clears the pointer only if it names this object, so destroying an instance that never
    // registered leaves the registered one in place.
    GAntiFreeze.compare_exchange_strong(self, nullptr);
}

void TNetAntiFreezeBase::InitializeComponent() {
    TNetBaseComponent::InitializeComponent();
    Active = true;
    ApplicationHasPriority = true;
    IdleTimeOut = 250;
    OnlyWhenIdle = true;
    if (!InDesignState()) {
        TNetAntiFreezeBase* none = nullptr;
        if (!GAntiFreeze.compare_exchange_strong(none, this)) {
            throw ENetException("Only one TNetAntiFreeze can exist per application.");
        }
    }
}

bool TNetAntiFreezeBase::ShouldUse() {
    TNetAntiFreezeBase* instance = GAntiFreeze.load();
    return instance != nullptr && IsMainThread() && instance->Active;
}

void TNetAntiFreezeBase::DoProcess(bool AIdle, bool AOverride) {
    if (!ShouldUse()) return;
    TNetAntiFreezeBase* instance = GAntiFreeze.load();
    if (AIdle || !instance->OnlyWhenIdle || AOverride) instance->Process();
}

void TNetAntiFreezeBase::Sleep(uint32_t ATimeout) {
    if (!ShouldUse()) {
        jov::Sleep(ATimeout);
        return;
    }
    // A step of 0 ms would never use up the time.
    const uint32_t step = std::max<uint32_t>(GAntiFreeze.load()->IdleTimeOut, 1);
    // With a step of 250, a wait of 600 sleeps 250, 250 and 100, with DoProcess after each.
    while (ATimeout > step) {
        jov::Sleep(step);
        ATimeout -= step;
        DoProcess(true, false);
    }
    jov::Sleep(ATimeout);
    DoProcess(true, false);
}

} // namespace jov
