// Forms and the application object of the window layer.
//
// The application runs the toolkit's event loop on the main thread and drains the main-thread queue
// (TThread::Queue / Synchronize) from it: a call queued from any thread wakes the loop, which then runs
// CheckSynchronize. Exceptions from event handlers and queued calls are caught at that boundary and shown
// (TApplication::HandleException); they never end the loop.
#pragma once

#include <atomic>
#include <functional>
#include <new>
#include <string>

#include "Controls.h"
#include "Exceptions.h"

namespace jov {

class TApplication;

enum TPosition {
    poDesigned,
    poDefault,
    poDefaultPosOnly,
    poDefaultSizeOnly,
    poScreenCenter,
    poDesktopCenter,
    poMainFormCenter,
    poOwnerFormCenter
};

// What closing a form does: nothing, hide it, free it (later, from the loop), or minimise it.
enum TCloseAction { caNone, caHide, caFree, caMinimize };

using TCloseEvent = std::function<void(TObject* Sender, TCloseAction& Action)>;
using TCloseQueryEvent = std::function<void(TObject* Sender, bool& CanClose)>;
using TExceptionEvent = std::function<void(TObject* Sender, const Exception& E)>;

// A top-level window. Subclasses make their controls in the constructor (owned by the form) and assign
// the events there; OnCreate runs once the whole object exists (build forms with New<T> or
// Application->CreateForm), OnDestroy when it is freed.
class TForm : public TWinControl {
public:
    explicit TForm(TComponent* AOwner);
    ~TForm() override;

    void AfterConstruction() override;
    void BeforeDestruction() override;

    TPosition Position() const { return FPosition; }
    // Applied when the form is shown, and at once on a form that is showing.
    void SetPosition(TPosition value);

    // Asks OnCloseQuery, then OnClose decides: hidden by default, freed later with caFree. Closing the
    // main form ends the application's loop.
    void Close();
    // Frees the form from the loop, after the handler that called it has returned.
    void Release();
    // Shows the form and brings it to the front.
    void BringToFront();
    // Showing a form places it as Position says and runs OnShow.
    void SetVisible(bool value) override;

    TNotifyEvent OnCreate;
    TNotifyEvent OnDestroy;
    TNotifyEvent OnShow;
    TCloseEvent OnClose;
    TCloseQueryEvent OnCloseQuery;

    // Called by the toolkit when the user closes the window; true when it may go.
    bool CloseRequested();

protected:
    virtual void DoCreate();
    virtual void DoDestroy();
    virtual void DoShow();
    virtual void DoClose(TCloseAction& Action);
    virtual bool CloseQuery();

private:
    void ApplyPosition();
    TPosition FPosition = poDesigned;
};

class TApplication : public TComponent {
public:
    TApplication();
    ~TApplication() override;

    // Starts the toolkit (once; again after Finalize). Without arguments the program's name is "jov".
    // Must run on the main thread.
    void Initialize();
    void Initialize(int argc, char** argv);
    bool Initialized() const;

    // Stored; there is one task-bar button per top-level window on Linux.
    bool MainFormOnTaskbar = true;
    // Whether Run shows the main form.
    bool ShowMainForm = true;
    std::string Title;

    // The first form made by CreateForm.
    TForm* MainForm() const { return FMainForm; }

    // Makes a form owned by the application; Reference points to it before its constructor runs, as
    // handlers of its OnCreate may use it. The first one becomes the main form.
    template <typename T> void CreateForm(T*& Reference);

    // Shows the main form (ShowMainForm) and runs the loop until Terminate or until the main form closes.
    // Returns at once when Terminate was called before.
    void Run();
    // Ends Run's loop; may be called from any thread.
    void Terminate();
    bool Terminated() const { return FTerminated.load(); }
    // Handles the events that are waiting, and the main-thread queue, then returns.
    void ProcessMessages();
    // Runs the loop until done() is true or timeoutMs has passed (events and queue handled meanwhile,
    // sleeping while there is nothing to do); true when done() became true. For tests and modal waits.
    bool ProcessMessagesUntil(const std::function<bool()>& done, int timeoutMs);

    // Shows the exception being handled (call it in a catch block): its class and message go to stderr,
    // then to OnException when assigned, otherwise to a message box when there is a display. Never raises.
    void HandleException(TObject* Sender);
    // Writes the message to stderr and, when there is a display, shows it in a message box.
    void ShowException(const Exception& E);
    TExceptionEvent OnException;

    // Runs fn at an event boundary: its exception goes to HandleException(Sender).
    void Guard(TObject* Sender, const std::function<void()>& fn);

    // False under the offscreen and minimal platforms (no message boxes there).
    bool HasDisplay() const;

    // Frees the forms the application owns and stops the toolkit; Initialize may start it again. Controls
    // the application does not own must be freed before.
    void Finalize();

    // Internal: registers the form made by CreateForm.
    void FormCreated(TForm* form);
    void FormDestroyed(TForm* form);

private:
    void EnsureInitialized();
    void ShowMessageBox(const Exception& E);
    TForm* FMainForm = nullptr;
    std::atomic<bool> FTerminated{false};
    bool FRunning = false;
};

// The application object, made on first use (on the main thread). Application->Initialize() etc.
struct TApplicationRef {
    TApplication* operator->() const { return &Get(); }
    TApplication& operator*() const { return Get(); }
    operator TApplication*() const { return &Get(); }
    static TApplication& Get();
};
inline constexpr TApplicationRef Application{};

// The screen the forms are shown on (the primary one).
class TScreen {
public:
    int Width() const;
    int Height() const;
    // The screen without task bars and panels.
    TRect WorkAreaRect() const;
};
struct TScreenRef {
    const TScreen* operator->() const {
        static const TScreen screen;
        return &screen;
    }
};
inline constexpr TScreenRef Screen{};

// Saves what the form shows (its client area, rendered by the toolkit) as a PNG file; false on failure.
bool SaveFormImage(TForm& form, const std::string& path);
// Saves the whole primary screen as a PNG file (needs a real display); false on failure.
bool SaveScreenImage(const std::string& path);

template <typename T> void TApplication::CreateForm(T*& Reference) {
    EnsureInitialized();
    // Storage first, so that Reference is set while the constructor and OnCreate run.
    void* storage = ::operator new(sizeof(T));
    T* form = static_cast<T*>(storage);
    Reference = form;
    try {
        new (storage) T(this);
    } catch (...) {
        Reference = nullptr;
        ::operator delete(storage);
        throw;
    }
    FormCreated(form);
    try {
        form->AfterConstruction();
    } catch (...) {
        Reference = nullptr;
        delete form;
        throw;
    }
}

} // namespace jov
