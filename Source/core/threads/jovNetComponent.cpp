#include "jovNetComponent.h"

#include "jovNetGlobal.h"
#include "jovNetStack.h"

namespace jov {

TNetComponent::~TNetComponent() {
    // Only the field: the links themselves go when the component root notifies and unlinks everyone,
    // and unlinking here would also drop links that the target holds on this component for other reasons.
    FWorkTarget = nullptr;
    if (FStackUser) {
        FStackUser = false;
        try {
            TNetStack::DecUsage();
        } catch (...) {
            // A destructor cannot raise; DecUsage only fails when the stack unit never started.
        }
    }
}

void TNetComponent::InitializeComponent() {
    TNetBaseComponent::InitializeComponent();
    TNetStack::IncUsage();
    FStackUser = true;
}

void TNetComponent::BeginWork(TWorkMode AWorkMode, int64_t ASize) {
    if (FWorkTarget) {
        FWorkTarget->BeginWork(AWorkMode, ASize);
        return;
    }
    if (!FWorkInfos) FWorkInfos = std::make_unique<std::array<TNetWorkInfo, 2>>();
    TNetWorkInfo& info = (*FWorkInfos)[AWorkMode];
    ++info.Level;
    if (info.Level == 1) {
        info.Max = ASize;
        info.Current = 0;
        if (OnWorkBegin) OnWorkBegin(this, AWorkMode, ASize);
    }
}

void TNetComponent::DoWork(TWorkMode AWorkMode, int64_t ACount) {
    if (FWorkTarget) {
        FWorkTarget->DoWork(AWorkMode, ACount);
        return;
    }
    if (!FWorkInfos) return;
    TNetWorkInfo& info = (*FWorkInfos)[AWorkMode];
    if (info.Level >= 1) {
        info.Current += ACount;
        if (OnWork) OnWork(this, AWorkMode, info.Current);
    }
}

void TNetComponent::EndWork(TWorkMode AWorkMode) {
    if (FWorkTarget) {
        FWorkTarget->EndWork(AWorkMode);
        return;
    }
    if (!FWorkInfos) return;
    TNetWorkInfo& info = (*FWorkInfos)[AWorkMode];
    // Below zero the next BeginWork would no longer be the outermost one, and work reports would stop.
    if (info.Level < 1) return;
    if (info.Level == 1 && OnWorkEnd) OnWorkEnd(this, AWorkMode);
    --info.Level;
}

void TNetComponent::SetWorkTarget(TNetComponent* AValue) {
    if (FWorkTarget == AValue) return;
    if (FWorkTarget) FWorkTarget->RemoveFreeNotification(this);
    FWorkTarget = AValue;
    if (FWorkTarget) FWorkTarget->FreeNotification(this);
}

void TNetComponent::Notification(TComponent* AComponent, TOperation Operation) {
    if (Operation == opRemove && AComponent == FWorkTarget) FWorkTarget = nullptr;
    TNetBaseComponent::Notification(AComponent, Operation);
}

void TNetComponent::DoStatus(TNetStatus AStatus) {
    DoStatus(AStatus, {std::string_view()});
}

void TNetComponent::DoStatus(TNetStatus AStatus, std::initializer_list<TVarRec> Args) {
    if (!OnStatus) return;
    const std::string text =
        FormatBuf(EnglishFormatSettings(), NetStatusTexts[AStatus], Args.begin(), Args.size());
    OnStatus(this, AStatus, text);
}

} // namespace jov
