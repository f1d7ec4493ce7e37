#include "Forms.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <cstdio>
#include <mutex>

#include "Threads.h"
#include "VclWidgets.h"

namespace jov {

namespace {

// Events the application posts to itself: a call was queued, or Terminate was asked for.
const QEvent::Type WakeEventType = static_cast<QEvent::Type>(QEvent::User + 418);

class TWakeReceiver : public QObject {
public:
    bool event(QEvent* e) override;
};

// Reached from any thread that queues work, so never destroyed; the receiver lives while the toolkit does.
struct TWakeState {
    std::mutex Lock;
    TWakeReceiver* Receiver = nullptr; // guarded by Lock
    // One wake event at a time is enough: the drain takes everything queued so far.
    std::atomic<bool> Pending{false};
    QEventLoop* Loop = nullptr; // main thread only
};

TWakeState& Wake() {
    static TWakeState* state = new TWakeState;
    return *state;
}

void PostWake() {
    TWakeState& s = Wake();
    if (s.Pending.exchange(true)) return;
    std::lock_guard<std::mutex> lock(s.Lock);
    if (s.Receiver) {
        QCoreApplication::postEvent(s.Receiver, new QEvent(WakeEventType));
    } else {
        s.Pending.store(false);
    }
}

// Runs the main-thread queue; a failing call is shown and the rest still runs.
void DrainQueue() {
    for (int rounds = 0; rounds < 1000000; ++rounds) {
        try {
            CheckSynchronize(0);
            return;
        } catch (...) {
            Application->HandleException(nullptr);
        }
    }
}

bool TWakeReceiver::event(QEvent* e) {
    if (e->type() != WakeEventType) return QObject::event(e);
    TWakeState& s = Wake();
    // Cleared first: work queued while we drain posts a new event.
    s.Pending.store(false);
    DrainQueue();
    if (Application->Terminated() && s.Loop) s.Loop->quit();
    return true;
}

int GArgc = 1;
char GArgv0[] = "jov";
char* GArgvDefault[] = {GArgv0, nullptr};
char** GArgv = GArgvDefault;
QApplication* GQtApp = nullptr; // made by Initialize

struct TFormImpl : TControlImpl {
    TFormImpl() : TControlImpl(new QWidget(nullptr, Qt::Window)) {
        IsForm = true;
        VisibleFlag = false;
    }
};

std::unique_ptr<TControlImpl> MakeFormImpl() {
    PrepareWidgets();
    return std::make_unique<TFormImpl>();
}

} // namespace

// ---- TForm ---------------------------------------------------------------------------------------------

TForm::TForm(TComponent* AOwner) : TWinControl(AOwner, MakeFormImpl()) {
    Impl().W().setAttribute(Qt::WA_DeleteOnClose, false);
}

TForm::~TForm() {
    TThread::RemoveQueuedEvents(this);
    Application->FormDestroyed(this);
}

void TForm::AfterConstruction() {
    TWinControl::AfterConstruction();
    // A failing OnCreate is shown; the form is made all the same.
    try {
        DoCreate();
    } catch (...) {
        Application->HandleException(this);
    }
}

void TForm::BeforeDestruction() {
    try {
        DoDestroy();
    } catch (...) {
        Application->HandleException(this);
    }
    TWinControl::BeforeDestruction();
}

void TForm::DoCreate() {
    if (OnCreate) OnCreate(this);
}

void TForm::DoDestroy() {
    if (OnDestroy) OnDestroy(this);
}

void TForm::DoShow() {
    if (OnShow) OnShow(this);
}

void TForm::DoClose(TCloseAction& Action) {
    if (OnClose) OnClose(this, Action);
}

bool TForm::CloseQuery() {
    bool canClose = true;
    if (OnCloseQuery) OnCloseQuery(this, canClose);
    return canClose;
}

void TForm::SetPosition(TPosition value) {
    RequireMainThread();
    FPosition = value;
    if (Impl().W().isVisible()) ApplyPosition();
}

void TForm::ApplyPosition() {
    QWidget& w = Impl().W();
    QRect target;
    switch (FPosition) {
    case poScreenCenter:
    case poDesktopCenter:
        if (QScreen* screen = w.screen() ? w.screen() : QGuiApplication::primaryScreen()) {
            target = screen->geometry();
        }
        break;
    case poMainFormCenter:
    case poOwnerFormCenter: {
        TForm* main = Application->MainForm();
        if (auto* ownerForm = dynamic_cast<TForm*>(Owner()); FPosition == poOwnerFormCenter && ownerForm) {
            main = ownerForm;
        }
        if (main && main != this) {
            target = main->Impl().W().frameGeometry();
        } else if (QScreen* screen = QGuiApplication::primaryScreen()) {
            target = screen->geometry();
        }
        break;
    }
    default:
        return;
    }
    if (target.isEmpty()) return;
    const QRect frame = w.frameGeometry();
    w.move(target.x() + (target.width() - frame.width()) / 2,
           target.y() + (target.height() - frame.height()) / 2);
}

void TForm::SetVisible(bool value) {
    RequireMainThread();
    if (value && !Impl().W().isVisible()) {
        ApplyPosition();
        TWinControl::SetVisible(true);
        // The frame is known only once the window is shown: place it again with it.
        ApplyPosition();
        Realign();
        DoShow();
        return;
    }
    TWinControl::SetVisible(value);
}

void TForm::Close() {
    RequireMainThread();
    // The toolkit sends the close event, which asks CloseRequested.
    if (Impl().W().isVisible()) {
        Impl().W().close();
    } else {
        CloseRequested();
    }
}

bool TForm::CloseRequested() {
    RequireMainThread();
    if (!CloseQuery()) return false;
    TCloseAction action = caHide;
    DoClose(action);
    if (action == caNone) return false;
    Impl().VisibleFlag = false;
    if (Application->MainForm() == this) {
        Application->Terminate();
    } else if (action == caFree) {
        Release();
    } else if (action == caMinimize) {
        Impl().W().showMinimized();
        return false;
    }
    return true;
}

void TForm::Release() {
    RequireMainThread();
    // Tagged with the form: freeing it in some other way drops this call.
    TThread::ForceQueue(this, [this] { Free(this); });
}

void TForm::BringToFront() {
    RequireMainThread();
    Show();
    Impl().W().raise();
    Impl().W().activateWindow();
}

// ---- TApplication --------------------------------------------------------------------------------------

TApplication& TApplicationRef::Get() {
    // Never destroyed: forms and threads may reach it while the process ends.
    static TApplication* app = New<TApplication>();
    return *app;
}

TApplication::TApplication() : TComponent(nullptr) {}

TApplication::~TApplication() = default;

bool TApplication::Initialized() const {
    return QCoreApplication::instance() != nullptr;
}

void TApplication::Initialize() {
    Initialize(0, nullptr);
}

void TApplication::Initialize(int argc, char** argv) {
    RequireMainThread();
    if (!QCoreApplication::instance()) {
        if (argc > 0 && argv) {
            GArgc = argc;
            GArgv = argv;
        }
        GQtApp = new QApplication(GArgc, GArgv);
        // The main form decides when the loop ends, not the last window.
        QGuiApplication::setQuitOnLastWindowClosed(false);
    }
    TWakeState& s = Wake();
    {
        std::lock_guard<std::mutex> lock(s.Lock);
        if (!s.Receiver) s.Receiver = new TWakeReceiver;
    }
    SetWakeMainThread([] { PostWake(); });
    // Work queued before the loop existed.
    s.Pending.store(false);
    PostWake();
}

void TApplication::EnsureInitialized() {
    if (!Initialized()) Initialize();
}

void TApplication::FormCreated(TForm* form) {
    if (!FMainForm) FMainForm = form;
}

void TApplication::FormDestroyed(TForm* form) {
    if (FMainForm == form) FMainForm = nullptr;
}

void TApplication::Run() {
    RequireMainThread();
    EnsureInitialized();
    if (FMainForm && ShowMainForm && !FTerminated.load()) {
        try {
            FMainForm->Show();
        } catch (...) {
            HandleException(FMainForm);
        }
    }
    TWakeState& s = Wake();
    if (!FTerminated.load()) {
        QEventLoop loop;
        QEventLoop* outer = s.Loop;
        s.Loop = &loop;
        FRunning = true;
        // Calls queued before the loop started.
        PostWake();
        if (!FTerminated.load()) loop.exec();
        FRunning = false;
        s.Loop = outer;
    }
    // Terminated is over once the loop has ended, so that the loop can run again (tests do).
    FTerminated.store(false);
}

void TApplication::Terminate() {
    FTerminated.store(true);
    // The wake event ends the loop on the main thread, also when asked from another one.
    TWakeState& s = Wake();
    s.Pending.store(false);
    PostWake();
}

void TApplication::ProcessMessages() {
    RequireMainThread();
    EnsureInitialized();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    DrainQueue();
}

bool TApplication::ProcessMessagesUntil(const std::function<bool()>& done, int timeoutMs) {
    RequireMainThread();
    EnsureInitialized();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The timer wakes the wait so that done() is asked again even when nothing else happens.
    QTimer tick;
    tick.start(5);
    while (true) {
        DrainQueue();
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
}

void TApplication::HandleException(TObject* Sender) {
    std::exception_ptr current = std::current_exception();
    if (!current) return;
    auto report = [&](const Exception& e) {
        // Always on stderr, so that a program without a display, or with a hook, still leaves a trace.
        std::fprintf(stderr, "%s: %s\n", e.ClassName().c_str(), e.Message().c_str());
        std::fflush(stderr);
        if (OnException) {
            OnException(Sender, e);
        } else {
            ShowMessageBox(e);
        }
    };
    try {
        try {
            std::rethrow_exception(current);
        } catch (const Exception& e) {
            report(e);
        } catch (const std::exception& e) {
            report(Exception(e.what()));
        } catch (...) {
            report(Exception("Unknown exception"));
        }
    } catch (const std::exception& e) {
        // The handler of handlers failed: stderr is all that is left.
        std::fprintf(stderr, "Exception in OnException: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "Exception in OnException\n");
    }
}

void TApplication::ShowException(const Exception& E) {
    std::fprintf(stderr, "%s: %s\n", E.ClassName().c_str(), E.Message().c_str());
    std::fflush(stderr);
    ShowMessageBox(E);
}

void TApplication::ShowMessageBox(const Exception& E) {
    if (!IsMainThread() || !Initialized() || !HasDisplay()) return;
    QMessageBox::critical(nullptr, ToQ(Title.empty() ? std::string("Error") : Title),
                          ToQ(E.ClassName() + ": " + E.Message()));
}

void TApplication::Guard(TObject* Sender, const std::function<void()>& fn) {
    try {
        fn();
    } catch (...) {
        HandleException(Sender);
    }
}

bool TApplication::HasDisplay() const {
    if (!QGuiApplication::instance()) return false;
    const QString platform = QGuiApplication::platformName();
    return platform != "offscreen" && platform != "minimal";
}

void TApplication::Finalize() {
    RequireMainThread();
    DestroyComponents();
    FMainForm = nullptr;
    SetWakeMainThread(nullptr);
    TWakeState& s = Wake();
    {
        std::lock_guard<std::mutex> lock(s.Lock);
        delete s.Receiver;
        s.Receiver = nullptr;
    }
    s.Pending.store(false);
    delete GQtApp;
    GQtApp = nullptr;
}

// ---- TScreen and images --------------------------------------------------------------------------------

int TScreen::Width() const {
    PrepareWidgets();
    QScreen* s = QGuiApplication::primaryScreen();
    return s ? s->geometry().width() : 0;
}

int TScreen::Height() const {
    PrepareWidgets();
    QScreen* s = QGuiApplication::primaryScreen();
    return s ? s->geometry().height() : 0;
}

TRect TScreen::WorkAreaRect() const {
    PrepareWidgets();
    QScreen* s = QGuiApplication::primaryScreen();
    if (!s) return {};
    const QRect r = s->availableGeometry();
    return TRect{r.x(), r.y(), r.x() + r.width(), r.y() + r.height()};
}

bool SaveFormImage(TForm& form, const std::string& path) {
    RequireMainThread();
    return form.Impl().W().grab().save(ToQ(path), "PNG");
}

bool SaveScreenImage(const std::string& path) {
    PrepareWidgets();
    QScreen* s = QGuiApplication::primaryScreen();
    return s && s->grabWindow(0).save(ToQ(path), "PNG");
}

} // namespace jov
