// Keeps the main thread's window responsive while it blocks in socket calls: at most one instance per
// program; the class operations act through it on the main thread and reduce to plain waits without it.
#pragma once

#include <atomic>
#include <cstdint>

#include "jovNetBaseComponent.h"

namespace jov {

class TNetAntiFreezeBase : public TNetBaseComponent {
public:
    explicit TNetAntiFreezeBase(TComponent* AOwner = nullptr) : TNetBaseComponent(AOwner) {}
    ~TNetAntiFreezeBase() override;

    bool Active = true;
    bool ApplicationHasPriority = true;
    // Milliseconds between two calls of Process while Sleep waits.
    uint32_t IdleTimeOut = 250;
    bool OnlyWhenIdle = true;

    // Lets the application handle its pending messages.
    virtual void Process() = 0;

    // An instance exists and is active, and the caller is the main thread.
    static bool ShouldUse();
    static void DoProcess(bool AIdle = true, bool AOverride = false);
    // Waits ATimeout ms; with an instance in use, in steps of IdleTimeOut, processing after each step.
    static void Sleep(uint32_t ATimeout);

protected:
    // Sets the defaults and, outside the designer, records this one as the instance; a second one raises
    // ENetException.
    void InitializeComponent() override;
};

// The program's instance; nullptr when there is none.
extern std::atomic<TNetAntiFreezeBase*> GAntiFreeze;

} // namespace jov
