// The component root of the socket layer: every TNetComponent counts as a user of the socket stack (the
// first one creates GSocketStack, the last frees it) and reports work progress and status.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "Format.h"
#include "jovNetBaseComponent.h"

namespace jov {

enum TWorkMode { wmRead, wmWrite };

enum TNetStatus {
    hsResolving,
    hsConnecting,
    hsConnected,
    hsDisconnecting,
    hsDisconnected,
    hsStatusText,
    ftpTransfer,
    ftpReady,
    ftpAborted
};

// The format of each status's text.
inline constexpr std::string_view NetStatusTexts[] = {"Resolving hostname %s.",
                                                      "Connecting to %s.",
                                                      "Connected.",
                                                      "Disconnecting.",
                                                      "Disconnected.",
                                                      "%s",
                                                      "%s",
                                                      "%s",
                                                      "%s"};

using TNetStatusEvent =
    std::function<void(TObject* ASender, TNetStatus AStatus, const std::string& AStatusText)>;
using TWorkEvent = std::function<void(TObject* ASender, TWorkMode AWorkMode, int64_t AWorkCount)>;
using TWorkBeginEvent = std::function<void(TObject* ASender, TWorkMode AWorkMode, int64_t AWorkCountMax)>;
using TWorkEndEvent = std::function<void(TObject* ASender, TWorkMode AWorkMode)>;

// Progress of one work mode; Level counts nested BeginWork calls.
struct TNetWorkInfo {
    int64_t Current = 0;
    int64_t Max = 0;
    int32_t Level = 0;
};

class TNetComponent : public TNetBaseComponent {
public:
    explicit TNetComponent(TComponent* AOwner = nullptr) : TNetBaseComponent(AOwner) {}
    // Unregisters from the socket stack.
    ~TNetComponent() override;

    // The outermost BeginWork of a mode starts it (OnWorkBegin); nested pairs raise no events of their own.
    virtual void BeginWork(TWorkMode AWorkMode, int64_t ASize = 0);
    // Adds ACount and reports the running total (OnWork); nothing outside BeginWork/EndWork.
    virtual void DoWork(TWorkMode AWorkMode, int64_t ACount);
    // The outermost EndWork ends the mode (OnWorkEnd). An EndWork without its BeginWork does nothing.
    virtual void EndWork(TWorkMode AWorkMode);

    // All zero while the component never began a work of its own.
    const TNetWorkInfo& WorkInfo(TWorkMode AWorkMode) const {
        static const TNetWorkInfo kNoWork{};
        return FWorkInfos ? (*FWorkInfos)[AWorkMode] : kNoWork;
    }

    // Another component to which the work calls are forwarded; not owned, cleared when it is freed.
    TNetComponent* WorkTarget() const { return FWorkTarget; }
    void SetWorkTarget(TNetComponent* AValue);

    void Notification(TComponent* AComponent, TOperation Operation) override;

    TNetStatusEvent OnStatus;
    TWorkEvent OnWork;
    TWorkBeginEvent OnWorkBegin;
    TWorkEndEvent OnWorkEnd;

protected:
    // Registers with the socket stack.
    void InitializeComponent() override;

    // Fires OnStatus with the status's text, formatted with the English settings from Args (one empty text
    // when none are given).
    void DoStatus(TNetStatus AStatus);
    void DoStatus(TNetStatus AStatus, std::initializer_list<TVarRec> Args);

private:
    // Made by the first BeginWork that is not forwarded: most components (every connection's transport,
    // which forwards to its connection) never report work of their own.
    std::unique_ptr<std::array<TNetWorkInfo, 2>> FWorkInfos;
    TNetComponent* FWorkTarget = nullptr;
    // Set once the stack usage is taken, so only a registered component unregisters.
    bool FStackUser = false;
};

} // namespace jov
