/*
 * Builds the window of a WebSocket and HTTP server, wires it from stored settings and logs token
 * results to a memo. The constructor creates the controls and the two components, registers a
 * function per setting name, then applies the stored values, which also attach the event handlers.
 * FormCreate clicks the start button, whose handler copies host and port from the edits into the
 * server and activates it. Server and token events may arrive on connection threads, so their log
 * lines go through DoLog, which hands them to the main thread. Teardown runs in a fixed order:
 * stop the server, detach the handlers, discard queued log lines, then let the base class finish.
 */
#include "FJWT_Server.h"

#include <initializer_list>

#include "Exceptions.h"
#include "Text.h"
#include "Threads.h"

namespace jov {

namespace {

constexpr const char* kTestPage =
    "<html><head><title>Ravelnet JWT Server</title></head><body>JWT Test Page.</body></html>";

} // namespace

// The order matters: controls and components come first, then their names are used to register
// settings, and only then are values applied. memoLog has to exist before that last step, because
// applying a public key setting can already write a log line. Errors from Load or Apply are not
// caught here and leave the constructor.
TFRMJWTServer::TFRMJWTServer(TComponent* AOwner) : TForm(AOwner) {
    SetName("FRMJWTServer");
    // The name given here is the prefix under which AddControl later finds the control's settings,
    // so it has to be set before RegisterSettings runs. A parent must be made before its children:
    // pnlLeft is still null until its own line has run.
    auto make = [this](auto* AControl, const char* AName, TWinControl* AParent) {
        AControl->SetName(AName);
        AControl->SetParent(AParent);
        return AControl;
    };
    pnlLeft = make(new TPanel(this), "pnlLeft", this);
    btnStart = make(new TButton(this), "btnStart", pnlLeft);
    btnStop = make(new TButton(this), "btnStop", pnlLeft);
    pnlOptions = make(new TPanel(this), "pnlOptions", this);
    lblOptions = make(new TLabel(this), "lblOptions", pnlOptions);
    lblHost = make(new TLabel(this), "lblHost", pnlOptions);
    lblPort = make(new TLabel(this), "lblPort", pnlOptions);
    lblDefault = make(new TLabel(this), "lblDefault", pnlOptions);
    txtHost = make(new TEdit(this), "txtHost", pnlOptions);
    txtDefaultPort = make(new TEdit(this), "txtDefaultPort", pnlOptions);
    memoLog = make(new TMemo(this), "memoLog", this);
    memoLog->SetReadOnly(true);
    memoLog->SetScrollBars(ssBoth);
    // Both components are owned by the window, like the controls, so the window frees them and no
    // delete appears in this class. They stay idle here; activation waits for btnStartClick.
    server = New<TjovWebSocketHTTPServer>(this);
    server->SetName("server");
    JWTServer = New<TjovHTTP_JWT_Server>(this);
    JWTServer->SetName("JWTServer");

    // The settings object lives only until the constructor ends. The registered functions go with
    // it, while the event closures they assign stay in the controls and components.
    TProgramSettings settings(SettingsName);
    settings.Load();
    RegisterSettings(settings);
    settings.Apply();
}

// Nothing is released by hand: the owned components go with the base class, and the work that
// needs a complete window is done earlier, in BeforeDestruction.
TFRMJWTServer::~TFRMJWTServer() = default;

// Runs before the destructors, while the members used by the handlers are still intact. Stopping
// has to come first, since a connection thread that is still running could queue another line
// after the queue had been emptied.
void TFRMJWTServer::BeforeDestruction() {
    // The server stops while the window and its memo still exist: its shutdown line is written on this
    // thread at once, and no connection thread is left that could log into a window being freed.
    try {
        server->SetActive(false);
    } catch (...) {
        // The window goes all the same; what stopping raised is shown like a handler's error.
        Application->HandleException(this);
    }
    // Detached after the stop and not before it, because OnShutdown is still needed to write the
    // shutdown line. The closures hold a bare pointer to this window, so none may remain set once
    // the window is gone.
    server->OnStartup = nullptr;
    server->OnShutdown = nullptr;
    server->OnConnect = nullptr;
    server->OnCommandGet = nullptr;
    JWTServer->OnJWTAfterValidateToken = nullptr;
    JWTServer->OnJWTException = nullptr;
    // Lines queued by connection threads that the loop has not drained yet would reach a freed memo.
    TThread::RemoveQueuedEvents(this);
    // The base class comes last, when no handler and no queued line refers to the window any more.
    TForm::BeforeDestruction();
}

// A key that cannot be read does not stop the window from opening: AKey stays empty and the reason
// is logged, for example "#Key file not found: PATH". An empty file name clears the key and logs
// nothing. This runs inside Apply, so it relies on memoLog having been created.
void TFRMJWTServer::LoadPublicKey(TStringList& AKey, const std::string& AFileName) {
    const std::string error = ReadPEMKeyFile(AFileName, TPEMKeyKind::pkPublic, AKey);
    if (!error.empty()) DoLog("#" + error);
}

// Only fills the table; nothing changes until Apply runs. Apply refuses a stored name that is
// missing here, so a new entry in the settings resource needs its registration in this method too.
// The functions run after this method has returned, so locals they need are captured by value.
void TFRMJWTServer::RegisterSettings(TProgramSettings& S) {
    // ---- the window and its controls ----
    S.AddForm(*this);
    // The stored text is the handler's name: "FormCreate" calls this function with true and
    // attaches the handler, "" calls it with false and clears the event. The same scheme serves
    // the other events below.
    S.AddEvent("FRMJWTServer.OnCreate", "FormCreate", [this](bool on) {
        OnCreate = on ? TNotifyEvent([this](TObject* s) { FormCreate(s); }) : nullptr;
    });
    // A control left out of this list has no registered names, so a stored caption or position for
    // it would make Apply raise.
    for (TControl* c :
         std::initializer_list<TControl*>{pnlLeft, btnStart, btnStop, pnlOptions, lblOptions, lblHost,
                                          lblPort, lblDefault, txtHost, txtDefaultPort, memoLog})
        S.AddControl(*c);
    S.AddEvent("btnStart.OnClick", "btnStartClick", [this](bool on) {
        btnStart->OnClick = on ? TNotifyEvent([this](TObject* s) { btnStartClick(s); }) : nullptr;
    });
    S.AddEvent("btnStop.OnClick", "btnStopClick", [this](bool on) {
        btnStop->OnClick = on ? TNotifyEvent([this](TObject* s) { btnStopClick(s); }) : nullptr;
    });

    // ---- the server component ----
    TjovWebSocketHTTPServer* s = server;
    // This port holds only until the start button is clicked, when btnStartClick replaces it with
    // the number in txtDefaultPort. No name is registered for the active state, so settings cannot
    // open the server by themselves.
    S.AddInteger("server.Port", [s](int32_t v) { s->SetPort(v); });
    S.AddEvent("server.OnStartup", "serverStartup", [this](bool on) {
        server->OnStartup = on ? TNotifyEvent([this](TObject* x) { serverStartup(x); }) : nullptr;
    });
    S.AddEvent("server.OnShutdown", "serverShutdown", [this](bool on) {
        server->OnShutdown = on ? TNotifyEvent([this](TObject* x) { serverShutdown(x); }) : nullptr;
    });
    S.AddEvent("server.OnConnect", "serverConnect", [this](bool on) {
        // Cleared first, so an empty handler name needs no branch of its own and leaves the event
        // off.
        server->OnConnect = nullptr;
        if (on) server->OnConnect = [this](TjovWSConnection* c) { serverConnect(c); };
    });
    S.AddEvent("server.OnCommandGet", "serverCommandGet", [this](bool on) {
        server->OnCommandGet = nullptr;
        if (on)
            server->OnCommandGet = [this](TNetContext* c, TNetHTTPRequestInfo* q, TNetHTTPResponseInfo* r) {
                serverCommandGet(c, q, r);
            };
    });
    S.AddBoolean("server.Authentication.Enabled", [s](bool v) { s->Authentication()->Enabled = v; });
    S.AddBoolean("server.Authentication.AllowNonAuth",
                 [s](bool v) { s->Authentication()->AllowNonAuth = v; });
    S.AddBoolean("server.Authentication.URL.Enabled",
                 [s](bool v) { s->Authentication()->URL()->Enabled = v; });
    S.AddBoolean("server.Authentication.Session.Enabled",
                 [s](bool v) { s->Authentication()->Session()->Enabled = v; });
    S.AddBoolean("server.Authentication.Basic.Enabled",
                 [s](bool v) { s->Authentication()->Basic()->Enabled = v; });
    // The link is stored as a component name: "JWTServer" connects the token component to the
    // server's authentication, "" passes a null pointer and disconnects it.
    S.AddLink("server.Authentication.JWT.JWT", "JWTServer",
              [this](bool on) { server->Authentication()->JWT()->SetJWT(on ? JWTServer : nullptr); });
    // EnumSetting compares the text exactly, case included: "neAsynchronous" is accepted, while
    // "neasynchronous" raises EConvertError with the setting's name in it. Boolean settings, by
    // contrast, take any case.
    S.Add("server.NotifyEvents", [s](const std::string& n, const std::string& v) {
        s->SetNotifyEvents(EnumSetting<TwsNotifyEvent>(
            n, v,
            {{"neNoSync", neNoSync}, {"neAsynchronous", neAsynchronous}, {"neSynchronous", neSynchronous}}));
    });
    S.AddBoolean("server.Options.HTMLFiles", [s](bool v) { s->Options()->HTMLFiles = v; });
    S.AddBoolean("server.Options.JavascriptFiles", [s](bool v) { s->Options()->JavascriptFiles = v; });
    S.AddInteger("server.Options.ReadTimeOut", [s](int32_t v) { s->Options()->SetReadTimeOut(v); });
    S.AddInteger("server.Options.WriteTimeOut", [s](int32_t v) { s->Options()->WriteTimeOut = v; });
    S.AddBoolean("server.Options.RaiseDisconnectExceptions",
                 [s](bool v) { s->Options()->RaiseDisconnectExceptions = v; });
    S.AddBoolean("server.HeartBeat.Enabled", [s](bool v) { s->HeartBeat()->Enabled = v; });
    S.AddInteger("server.HeartBeat.Interval", [s](int32_t v) { s->HeartBeat()->Interval = v; });
    S.AddInteger("server.HeartBeat.Timeout", [s](int32_t v) { s->HeartBeat()->Timeout = v; });
    S.AddBoolean("server.WatchDog.Enabled", [s](bool v) { s->WatchDog()->Enabled = v; });
    S.AddInteger("server.WatchDog.Interval", [s](int32_t v) { s->WatchDog()->Interval = v; });
    S.AddInteger("server.WatchDog.Monitor.TimeOut",
                 [s](int32_t v) { s->WatchDog()->Monitor()->TimeOut = v; });
    S.AddBoolean("server.LoadBalancer.Enabled", [s](bool v) { s->LoadBalancer()->Enabled = v; });
    S.AddInteger("server.LoadBalancer.Port", [s](int32_t v) { s->LoadBalancer()->Port = v; });
    S.AddInteger("server.LoadBalancer.AutoRestart", [s](int32_t v) { s->LoadBalancer()->AutoRestart = v; });
    S.AddBoolean("server.ThreadPool", [s](bool v) { s->SetThreadPool(v); });
    S.AddInteger("server.ThreadPoolOptions.PoolSize",
                 [s](int32_t v) { s->ThreadPoolOptions()->PoolSize = v; });
    S.Add("server.IOHandlerOptions.IOHandlerType", [s](const std::string& n, const std::string& v) {
        s->IOHandlerOptions()->IOHandlerType =
            EnumSetting<TwsIOHandler>(n, v, {{"iohDefault", iohDefault}, {"iohIOCP", iohIOCP}});
    });
    S.AddInteger("server.IOHandlerOptions.IOCP.IOCPThreads",
                 [s](int32_t v) { s->IOHandlerOptions()->IOCP()->IOCPThreads = v; });
    S.AddInteger("server.IOHandlerOptions.IOCP.WorkOpThreads",
                 [s](int32_t v) { s->IOHandlerOptions()->IOCP()->WorkOpThreads = v; });
    S.AddInteger("server.IOHandlerOptions.IOCP.TimeOut",
                 [s](int32_t v) { s->IOHandlerOptions()->IOCP()->TimeOut = v; });
    S.AddBoolean("server.HTTP2Options.Enabled", [s](bool v) { s->HTTP2Options()->Enabled = v; });
    S.AddBoolean("server.Extensions.DeflateFrame.Enabled",
                 [s](bool v) { s->Extensions()->DeflateFrame()->Enabled = v; });
    S.AddBoolean("server.Extensions.PerMessage_Deflate.Enabled",
                 [s](bool v) { s->Extensions()->PerMessage_Deflate()->Enabled = v; });
    S.AddBoolean("server.FallBack.Flash.Enabled", [s](bool v) { s->FallBack()->Flash()->Enabled = v; });
    S.AddBoolean("server.FallBack.ServerSentEvents.Enabled",
                 [s](bool v) { s->FallBack()->ServerSentEvents()->Enabled = v; });
    S.AddBoolean("server.Specifications.RFC6455", [s](bool v) { s->Specifications()->RFC6455 = v; });
    S.AddBoolean("server.Specifications.Drafts.Hixie76",
                 [s](bool v) { s->Specifications()->Drafts()->Hixie76 = v; });
    S.AddBoolean("server.KeepAlive", [s](bool v) { s->SetKeepAlive(v); });
    S.AddBoolean("server.SessionState", [s](bool v) { s->SetSessionState(v); });
    S.AddInteger("server.MaxConnections", [s](int32_t v) { s->SetMaxConnections(v); });
    S.AddBoolean("server.LogFile.Enabled", [s](bool v) { s->LogFile()->Enabled = v; });
    S.AddBoolean("server.Throttle.Enabled", [s](bool v) { s->Throttle()->Enabled = v; });
    // One name table for the three queue levels below. The lambda is copied into their closures
    // because this local is gone by the time Apply calls them.
    auto level = [](const std::string& n, const std::string& v) {
        return EnumSetting<TwsQueueMsgLevels>(
            n, v,
            {{"qmNone", qmNone}, {"qmLevel0", qmLevel0}, {"qmLevel1", qmLevel1}, {"qmLevel2", qmLevel2}});
    };
    S.Add("server.QueueOptions.Binary.Level", [s, level](const std::string& n, const std::string& v) {
        s->QueueOptions()->Binary()->Level.store(level(n, v));
    });
    S.Add("server.QueueOptions.Ping.Level", [s, level](const std::string& n, const std::string& v) {
        s->QueueOptions()->Ping()->Level.store(level(n, v));
    });
    S.Add("server.QueueOptions.Text.Level", [s, level](const std::string& n, const std::string& v) {
        s->QueueOptions()->Text()->Level.store(level(n, v));
    });
    S.AddBoolean("server.SSL", [s](bool v) { s->SetSSL(v); });
    S.AddInteger("server.SSLOptions.Port", [s](int32_t v) { s->SSLOptions()->Port = v; });
    S.Add("server.SSLOptions.Version", [s](const std::string& n, const std::string& v) {
        s->SSLOptions()->Version = EnumSetting<TwsTLSVersions>(n, v,
                                                               {{"tlsUndefined", tlsUndefined},
                                                                {"tls1_0", tls1_0},
                                                                {"tls1_1", tls1_1},
                                                                {"tls1_2", tls1_2},
                                                                {"tls1_3", tls1_3}});
    });
    S.Add("server.SSLOptions.OpenSSL_Options.APIVersion", [s](const std::string& n, const std::string& v) {
        s->SSLOptions()->OpenSSL_Options()->APIVersion =
            EnumSetting<TwsOpenSSLAPI>(n, v, {{"oslAPI_1_0", oslAPI_1_0}, {"oslAPI_1_1", oslAPI_1_1}});
    });
    S.AddBoolean("server.SSLOptions.OpenSSL_Options.ECDHE",
                 [s](bool v) { s->SSLOptions()->OpenSSL_Options()->ECDHE = v; });
    S.AddBoolean("server.SSLOptions.VerifyCertificate",
                 [s](bool v) { s->SSLOptions()->VerifyCertificate = v; });
    S.AddInteger("server.SSLOptions.VerifyDepth", [s](int32_t v) { s->SSLOptions()->VerifyDepth = v; });
    // The certificate and its key sit beside the program.
    auto besideProgram = [](const std::string& v) {
        // An absolute path is kept, and an empty name stays empty instead of turning into the
        // folder's own path. With the program in "/opt/app/", "cert.pem" becomes
        // "/opt/app/cert.pem". If the program folder is unknown the name stays relative. The
        // public key files of the token component follow another rule: their relative names are
        // looked up in the configuration folder.
        if (v.empty() || v[0] == '/') return v;
        return ProgramFolder() + v;
    };
    S.AddText("server.SSLOptions.CertFile",
              [s, besideProgram](const std::string& v) { s->SSLOptions()->CertFile = besideProgram(v); });
    S.AddText("server.SSLOptions.KeyFile",
              [s, besideProgram](const std::string& v) { s->SSLOptions()->KeyFile = besideProgram(v); });
    S.AddText("server.SSLOptions.Password", [s](const std::string& v) { s->SSLOptions()->Password = v; });

    // ---- the JWT component ----
    auto& algs = JWTServer->JWTOptions().Algorithms();
    // Both references name option objects held outside this method, not locals, so the closures
    // that capture them stay usable when Apply runs later.
    auto& checks = JWTServer->JWTOptions().Validations();
    S.AddBoolean("JWTServer.JWTOptions.Algorithms.HS.Enabled", [&algs](bool v) { algs.HS().Enabled = v; });
    S.AddText("JWTServer.JWTOptions.Algorithms.HS.Secret",
              [&algs](const std::string& v) { algs.HS().Secret = v; });
    S.AddBoolean("JWTServer.JWTOptions.Algorithms.RS.Enabled", [&algs](bool v) { algs.RS().Enabled = v; });
    // The setting holds a file name, but what ends up in the options is the key text read from
    // that file. The file is read once, when the settings are applied, so a changed key file takes
    // effect only with a new window.
    S.AddText("JWTServer.JWTOptions.Algorithms.RS.PublicKeyFile",
              [this, &algs](const std::string& v) { LoadPublicKey(algs.RS().PublicKey(), v); });
    S.AddBoolean("JWTServer.JWTOptions.Algorithms.ES.Enabled", [&algs](bool v) { algs.ES().Enabled = v; });
    S.AddText("JWTServer.JWTOptions.Algorithms.ES.PublicKeyFile",
              [this, &algs](const std::string& v) { LoadPublicKey(algs.ES().PublicKey(), v); });
    S.AddBoolean("JWTServer.JWTOptions.Validations.Expiration", [&checks](bool v) { checks.Expiration = v; });
    S.AddBoolean("JWTServer.JWTOptions.Validations.Issued", [&checks](bool v) { checks.Issued = v; });
    S.AddBoolean("JWTServer.JWTOptions.Validations.NotBefore", [&checks](bool v) { checks.NotBefore = v; });
    // The closure passes the server's own Valid flag on by reference, so whatever the handler did
    // to it would reach the caller.
    S.AddEvent("JWTServer.OnJWTAfterValidateToken", "JWTServerJWTAfterValidateToken", [this](bool on) {
        JWTServer->OnJWTAfterValidateToken = nullptr;
        if (on)
            JWTServer->OnJWTAfterValidateToken = [this](TObject* o, TjovWSConnection* c, const std::string& t,
                                                        const std::string& h, const std::string& p,
                                                        const std::string& e, bool& valid) {
                JWTServerJWTAfterValidateToken(o, c, t, h, p, e, valid);
            };
    });
    S.AddEvent("JWTServer.OnJWTException", "JWTServerJWTException", [this](bool on) {
        JWTServer->OnJWTException = nullptr;
        if (on)
            JWTServer->OnJWTException = [this](TObject* o, TjovWSConnection* c, const std::exception& e) {
                JWTServerJWTException(o, c, e);
            };
    });
}

// ---- handlers ----

void TFRMJWTServer::FormCreate(TObject*) {
    // Going through the button gives the automatic start the same checks as a manual one. It
    // depends on btnStart.OnClick having been attached by the settings; with an empty handler name
    // there, the server stays stopped.
    btnStart->Click();
}

// Host and port are taken from the edits at the moment of the click, so a change typed while the
// server runs takes effect at the next stop and start. Clicking while it is active changes
// nothing.
void TFRMJWTServer::btnStartClick(TObject*) {
    // The conversion comes first: a port text that is no number leaves the server as it was.
    const int32_t port = StrToInt(txtDefaultPort->Text());
    // The bindings belong to the running listeners: they are changed only while the server is stopped.
    if (server->Active()) return;
    server->SetPort(port);
    // Emptied before adding, so that a second start does not keep the binding of the first: after
    // stopping on port 8080 and starting on 8081, only 8081 remains in the list.
    server->Bindings()->Clear();
    TNetSocketHandle* binding = server->Bindings()->Add();
    binding->Port = static_cast<uint16_t>(StrToInt(txtDefaultPort->Text()));
    binding->IP = txtHost->Text();
    {
        // Stored before activation, because the startup handler may ask for the address from
        // another thread. The block releases the lock before SetActive, so such a handler cannot
        // be held up by it. With host "localhost" and port "8080" the text is "localhost:8080".
        std::lock_guard guard(FAddressLock);
        FStartedAddress = txtHost->Text() + ":" + txtDefaultPort->Text();
    }
    server->SetActive(true);
}

void TFRMJWTServer::btnStopClick(TObject*) {
    server->SetActive(false);
}

// The edits may be read only on the main thread, which owns the controls. Other threads get a copy
// of the stored text, made under the lock so that a start in progress cannot change it halfway.
std::string TFRMJWTServer::Address() {
    if (TThread::IsMainThread()) return txtHost->Text() + ":" + txtDefaultPort->Text();
    std::lock_guard guard(FAddressLock);
    return FStartedAddress;
}

void TFRMJWTServer::serverStartup(TObject*) {
    DoLog("#Server Started: " + Address());
}

void TFRMJWTServer::serverShutdown(TObject*) {
    DoLog("#Server Stopped: " + Address());
}

// No token is examined here: the same text is sent to whichever connection the server reports, so
// admission has to be settled before this event.
void TFRMJWTServer::serverConnect(TjovWSConnection* Connection) {
    Connection->WriteData("JWT Token Successful");
}

// Answers with the fixed page and status 200 whatever path was asked for. It uses no control or
// member of the window, so it needs no lock or queueing.
void TFRMJWTServer::serverCommandGet(TNetContext*, TNetHTTPRequestInfo* ARequestInfo,
                                     TNetHTTPResponseInfo* AResponseInfo) {
    AResponseInfo->SetResponseNo(200);
    AResponseInfo->SetContentType(ARequestInfo->ContentType());
    AResponseInfo->ContentText = kTestPage;
}

// Valid is only read, so the verdict reached by the token component stands. An accepted token is
// logged as its header and payload, a refused one by its error text alone; the raw token is left
// out of the log in both cases.
void TFRMJWTServer::JWTServerJWTAfterValidateToken(TObject*, TjovWSConnection*, const std::string&,
                                                   const std::string& aHeader, const std::string& aPayload,
                                                   const std::string& aError, bool& Valid) {
    if (Valid)
        DoLog("#Valid JWT: " + aHeader + " " + aPayload);
    else
        DoLog("#Invalid JWT: " + aError);
}

// Only logs: the exception is turned into text at once, so nothing refers to E after the handler
// returns.
void TFRMJWTServer::JWTServerJWTException(TObject*, TjovWSConnection*, const std::exception& E) {
    DoLog("#exception: " + WSServerExceptionText(E));
}

// The text is captured by copy, since the caller's string is often a temporary that is gone before
// the main thread gets to the line. Handlers on connection threads must use this method and not
// touch the memo directly.
void TFRMJWTServer::DoLog(const std::string& aText) {
    // Tagged with the window, which drops what is still queued when it goes, so the closure never finds
    // a freed memo.
    TThread::Queue(this, [this, aText] {
        if (memoLog != nullptr) memoLog->Lines()->Add(aText);
    });
}

} // namespace jov
