#include "FJWT_Server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "Exceptions.h"
#include "Resources.h"
#include "Text.h"
#include "Threads.h"
#include "jovJSON.h"

namespace jov {

namespace {

constexpr const char* kTestPage =
    "<html><head><title>Ravelnet JWT Server</title></head><body>JWT Test Page.</body></html>";

// Nested objects become dotted names ("server.Options.ReadTimeOut"); values are kept as text.
void Flatten(const IjovJSONRef& AJSON, const std::string& APrefix, std::map<std::string, std::string>& AOut) {
    for (int i = 0; i < AJSON->Count(); ++i) {
        IjovObjectJSONRef item = AJSON->Item(i);
        if (!item) continue;
        const std::string name = APrefix + item->Name();
        if (item->JSONType() == jovJSONObject)
            Flatten(item->JSONObject(), name + ".", AOut);
        else
            AOut[name] = item->Value().AsString();
    }
}

void ReadSettingsText(const std::string& AText, const std::string& AWhere,
                      std::map<std::string, std::string>& AOut) {
    std::shared_ptr<TjovJSON> json = TjovJSON::Create();
    json->Read(AText);
    // The reader is lenient: a text that gives nothing is a broken file, not an empty one.
    if (json->Count() == 0 && AText.find_first_not_of(" \t\r\n{}") != std::string::npos)
        throw EConvertError("Settings file " + AWhere + " could not be read");
    Flatten(json, "", AOut);
}

bool BoolSetting(const std::string& AName, const std::string& AValue) {
    if (SameText(AValue, "true")) return true;
    if (SameText(AValue, "false")) return false;
    throw EConvertError("Setting " + AName + ": '" + AValue + "' is not a valid Boolean value");
}

template <typename E>
E EnumSetting(const std::string& AName, const std::string& AValue,
              std::initializer_list<std::pair<const char*, E>> ANames) {
    for (const auto& [text, value] : ANames)
        if (AValue == text) return value;
    throw EConvertError("Setting " + AName + ": '" + AValue + "' is not a valid value");
}

// The folder of the running program, with a trailing "/"; empty when the system does not say.
std::string ProgramFolder() {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    std::string p(path, static_cast<size_t>(n));
    return p.substr(0, p.rfind('/') + 1);
}

bool IsFile(const std::string& APath) {
    struct stat st {};
    return ::stat(APath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

std::string TFRMJWTServer::ConfigurationFolder() {
    const char* own = std::getenv("RAVELNET_CONFIG_DIR");
    if (own != nullptr && *own != '\0') return own;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is not a configuration folder: it is ignored, as for an unset one.
    if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/ravelnet";
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "") + "/.config/ravelnet";
}

TFRMJWTServer::TFRMJWTServer(TComponent* AOwner) : TForm(AOwner) {
    SetName("FRMJWTServer");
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
    server = New<TjovWebSocketHTTPServer>(this);
    server->SetName("server");
    JWTServer = New<TjovHTTP_JWT_Server>(this);
    JWTServer->SetName("JWTServer");

    TSettings settings;
    LoadSettings(settings);
    ApplySettings(settings);
}

TFRMJWTServer::~TFRMJWTServer() = default;

void TFRMJWTServer::BeforeDestruction() {
    // The server stops while the window and its memo still exist: its shutdown line is written on this
    // thread at once, and no connection thread is left that could log into a window being freed.
    try {
        server->SetActive(false);
    } catch (...) {
        // The window goes all the same; what stopping raised is shown like a handler's error.
        Application->HandleException(this);
    }
    server->OnStartup = nullptr;
    server->OnShutdown = nullptr;
    server->OnConnect = nullptr;
    server->OnCommandGet = nullptr;
    JWTServer->OnJWTAfterValidateToken = nullptr;
    JWTServer->OnJWTException = nullptr;
    // Lines queued by connection threads that the loop has not drained yet would reach a freed memo.
    TThread::RemoveQueuedEvents(this);
    TForm::BeforeDestruction();
}

void TFRMJWTServer::LoadSettings(TSettings& ASettings) {
    const std::vector<uint8_t> stored = win::LoadResourceBytes(SettingsName);
    ReadSettingsText(std::string(stored.begin(), stored.end()), SettingsName, ASettings);
    const std::string overrides = ConfigurationFolder() + "/FJWT_Server.json";
    if (IsFile(overrides)) {
        std::ifstream f(overrides, std::ios::binary);
        std::stringstream text;
        text << f.rdbuf();
        ReadSettingsText(text.str(), overrides, ASettings);
    }
}

void TFRMJWTServer::LoadPublicKey(TStringList& AKey, const std::string& AFileName) {
    AKey.Clear();
    if (AFileName.empty()) return;
    const std::string path = AFileName[0] == '/' ? AFileName : ConfigurationFolder() + "/" + AFileName;
    if (!IsFile(path)) {
        DoLog("#Key file not found: " + path);
        return;
    }
    std::ifstream f(path, std::ios::binary);
    std::stringstream text;
    if (f) text << f.rdbuf();
    if (!f || text.str().find("-----BEGIN PUBLIC KEY-----") == std::string::npos) {
        const int err = errno;
        DoLog("#Key file not readable: " + path +
              (f ? std::string(": not a PEM public key") : std::string(": ") + std::strerror(err)));
        return;
    }
    AKey.SetText(text.str());
}

void TFRMJWTServer::ApplySettings(const TSettings& ASettings) {
    using TApply = std::function<void(const std::string& AName, const std::string& AValue)>;
    std::map<std::string, TApply> table;
    auto boolean = [&](const std::string& AKey, std::function<void(bool)> ASet) {
        table[AKey] = [ASet](const std::string& n, const std::string& v) { ASet(BoolSetting(n, v)); };
    };
    auto integer = [&](const std::string& AKey, std::function<void(int32_t)> ASet) {
        table[AKey] = [ASet](const std::string&, const std::string& v) { ASet(StrToInt(v)); };
    };
    auto text = [&](const std::string& AKey, std::function<void(const std::string&)> ASet) {
        table[AKey] = [ASet](const std::string&, const std::string& v) { ASet(v); };
    };
    // An event names its handler; only the handler the window has for it is accepted ("" leaves it off).
    auto event = [&](const std::string& AKey, const char* AHandler, std::function<void(bool)> ASet) {
        table[AKey] = [ASet, AHandler](const std::string& n, const std::string& v) {
            if (!v.empty() && v != AHandler) throw EConvertError("Setting " + n + ": no handler '" + v + "'");
            ASet(!v.empty());
        };
    };

    // ---- the window and its controls ----
    text("FRMJWTServer.Caption", [this](const std::string& v) { SetCaption(v); });
    integer("FRMJWTServer.ClientWidth", [this](int32_t v) { SetClientWidth(v); });
    integer("FRMJWTServer.ClientHeight", [this](int32_t v) { SetClientHeight(v); });
    table["FRMJWTServer.Position"] = [this](const std::string& n, const std::string& v) {
        SetPosition(EnumSetting<TPosition>(
            n, v,
            {{"poDesigned", poDesigned}, {"poScreenCenter", poScreenCenter}, {"poDefault", poDefault}}));
    };
    text("FRMJWTServer.Font.Name", [this](const std::string& v) { Font().SetName(v); });
    integer("FRMJWTServer.Font.Size", [this](int32_t v) { Font().SetSize(v); });
    event("FRMJWTServer.OnCreate", "FormCreate",
          [this](bool on) { OnCreate = on ? TNotifyEvent([this](TObject* s) { FormCreate(s); }) : nullptr; });
    const std::pair<const char*, TControl*> controls[] = {
        {"pnlLeft", pnlLeft},       {"btnStart", btnStart},
        {"btnStop", btnStop},       {"pnlOptions", pnlOptions},
        {"lblOptions", lblOptions}, {"lblHost", lblHost},
        {"lblPort", lblPort},       {"lblDefault", lblDefault},
        {"txtHost", txtHost},       {"txtDefaultPort", txtDefaultPort},
        {"memoLog", memoLog}};
    for (const auto& [name, control] : controls) {
        const std::string n = name;
        TControl* c = control;
        text(n + ".Caption", [c](const std::string& v) { c->SetCaption(v); });
        text(n + ".Text", [c](const std::string& v) { c->SetText(v); });
        integer(n + ".Left", [c](int32_t v) { c->SetLeft(v); });
        integer(n + ".Top", [c](int32_t v) { c->SetTop(v); });
        integer(n + ".Width", [c](int32_t v) { c->SetWidth(v); });
        integer(n + ".Height", [c](int32_t v) { c->SetHeight(v); });
        table[n + ".Align"] = [c](const std::string& sn, const std::string& v) {
            c->SetAlign(EnumSetting<TAlign>(sn, v,
                                            {{"alNone", alNone},
                                             {"alTop", alTop},
                                             {"alBottom", alBottom},
                                             {"alLeft", alLeft},
                                             {"alRight", alRight},
                                             {"alClient", alClient}}));
        };
        table[n + ".Font.Style"] = [c](const std::string& sn, const std::string& v) {
            TFontStyles styles;
            std::stringstream words(v);
            std::string word;
            while (std::getline(words, word, ','))
                styles.Include(EnumSetting<TFontStyle>(sn, Trim(word),
                                                       {{"fsBold", fsBold},
                                                        {"fsItalic", fsItalic},
                                                        {"fsUnderline", fsUnderline},
                                                        {"fsStrikeOut", fsStrikeOut}}));
            c->Font().SetStyle(styles);
        };
    }
    event("btnStart.OnClick", "btnStartClick", [this](bool on) {
        btnStart->OnClick = on ? TNotifyEvent([this](TObject* s) { btnStartClick(s); }) : nullptr;
    });
    event("btnStop.OnClick", "btnStopClick", [this](bool on) {
        btnStop->OnClick = on ? TNotifyEvent([this](TObject* s) { btnStopClick(s); }) : nullptr;
    });

    // ---- the server component ----
    TjovWebSocketHTTPServer* s = server;
    integer("server.Port", [s](int32_t v) { s->SetPort(v); });
    event("server.OnStartup", "serverStartup", [this](bool on) {
        server->OnStartup = on ? TNotifyEvent([this](TObject* x) { serverStartup(x); }) : nullptr;
    });
    event("server.OnShutdown", "serverShutdown", [this](bool on) {
        server->OnShutdown = on ? TNotifyEvent([this](TObject* x) { serverShutdown(x); }) : nullptr;
    });
    event("server.OnConnect", "serverConnect", [this](bool on) {
        server->OnConnect = nullptr;
        if (on) server->OnConnect = [this](TjovWSConnection* c) { serverConnect(c); };
    });
    event("server.OnCommandGet", "serverCommandGet", [this](bool on) {
        server->OnCommandGet = nullptr;
        if (on)
            server->OnCommandGet = [this](TNetContext* c, TNetHTTPRequestInfo* q, TNetHTTPResponseInfo* r) {
                serverCommandGet(c, q, r);
            };
    });
    boolean("server.Authentication.Enabled", [s](bool v) { s->Authentication()->Enabled = v; });
    boolean("server.Authentication.AllowNonAuth", [s](bool v) { s->Authentication()->AllowNonAuth = v; });
    boolean("server.Authentication.URL.Enabled", [s](bool v) { s->Authentication()->URL()->Enabled = v; });
    boolean("server.Authentication.Session.Enabled",
            [s](bool v) { s->Authentication()->Session()->Enabled = v; });
    boolean("server.Authentication.Basic.Enabled",
            [s](bool v) { s->Authentication()->Basic()->Enabled = v; });
    table["server.Authentication.JWT.JWT"] = [this](const std::string& n, const std::string& v) {
        if (!v.empty() && v != "JWTServer")
            throw EConvertError("Setting " + n + ": no component '" + v + "'");
        server->Authentication()->JWT()->SetJWT(v.empty() ? nullptr : JWTServer);
    };
    table["server.NotifyEvents"] = [s](const std::string& n, const std::string& v) {
        s->SetNotifyEvents(EnumSetting<TwsNotifyEvent>(
            n, v,
            {{"neNoSync", neNoSync}, {"neAsynchronous", neAsynchronous}, {"neSynchronous", neSynchronous}}));
    };
    boolean("server.Options.HTMLFiles", [s](bool v) { s->Options()->HTMLFiles = v; });
    boolean("server.Options.JavascriptFiles", [s](bool v) { s->Options()->JavascriptFiles = v; });
    integer("server.Options.ReadTimeOut", [s](int32_t v) { s->Options()->SetReadTimeOut(v); });
    integer("server.Options.WriteTimeOut", [s](int32_t v) { s->Options()->WriteTimeOut = v; });
    boolean("server.Options.RaiseDisconnectExceptions",
            [s](bool v) { s->Options()->RaiseDisconnectExceptions = v; });
    boolean("server.HeartBeat.Enabled", [s](bool v) { s->HeartBeat()->Enabled = v; });
    integer("server.HeartBeat.Interval", [s](int32_t v) { s->HeartBeat()->Interval = v; });
    integer("server.HeartBeat.Timeout", [s](int32_t v) { s->HeartBeat()->Timeout = v; });
    boolean("server.WatchDog.Enabled", [s](bool v) { s->WatchDog()->Enabled = v; });
    integer("server.WatchDog.Interval", [s](int32_t v) { s->WatchDog()->Interval = v; });
    integer("server.WatchDog.Monitor.TimeOut", [s](int32_t v) { s->WatchDog()->Monitor()->TimeOut = v; });
    boolean("server.LoadBalancer.Enabled", [s](bool v) { s->LoadBalancer()->Enabled = v; });
    integer("server.LoadBalancer.Port", [s](int32_t v) { s->LoadBalancer()->Port = v; });
    integer("server.LoadBalancer.AutoRestart", [s](int32_t v) { s->LoadBalancer()->AutoRestart = v; });
    boolean("server.ThreadPool", [s](bool v) { s->SetThreadPool(v); });
    integer("server.ThreadPoolOptions.PoolSize", [s](int32_t v) { s->ThreadPoolOptions()->PoolSize = v; });
    table["server.IOHandlerOptions.IOHandlerType"] = [s](const std::string& n, const std::string& v) {
        s->IOHandlerOptions()->IOHandlerType =
            EnumSetting<TwsIOHandler>(n, v, {{"iohDefault", iohDefault}, {"iohIOCP", iohIOCP}});
    };
    integer("server.IOHandlerOptions.IOCP.IOCPThreads",
            [s](int32_t v) { s->IOHandlerOptions()->IOCP()->IOCPThreads = v; });
    integer("server.IOHandlerOptions.IOCP.WorkOpThreads",
            [s](int32_t v) { s->IOHandlerOptions()->IOCP()->WorkOpThreads = v; });
    integer("server.IOHandlerOptions.IOCP.TimeOut",
            [s](int32_t v) { s->IOHandlerOptions()->IOCP()->TimeOut = v; });
    boolean("server.HTTP2Options.Enabled", [s](bool v) { s->HTTP2Options()->Enabled = v; });
    boolean("server.Extensions.DeflateFrame.Enabled",
            [s](bool v) { s->Extensions()->DeflateFrame()->Enabled = v; });
    boolean("server.Extensions.PerMessage_Deflate.Enabled",
            [s](bool v) { s->Extensions()->PerMessage_Deflate()->Enabled = v; });
    boolean("server.FallBack.Flash.Enabled", [s](bool v) { s->FallBack()->Flash()->Enabled = v; });
    boolean("server.FallBack.ServerSentEvents.Enabled",
            [s](bool v) { s->FallBack()->ServerSentEvents()->Enabled = v; });
    boolean("server.Specifications.RFC6455", [s](bool v) { s->Specifications()->RFC6455 = v; });
    boolean("server.Specifications.Drafts.Hixie76",
            [s](bool v) { s->Specifications()->Drafts()->Hixie76 = v; });
    boolean("server.KeepAlive", [s](bool v) { s->SetKeepAlive(v); });
    boolean("server.SessionState", [s](bool v) { s->SetSessionState(v); });
    integer("server.MaxConnections", [s](int32_t v) { s->SetMaxConnections(v); });
    boolean("server.LogFile.Enabled", [s](bool v) { s->LogFile()->Enabled = v; });
    boolean("server.Throttle.Enabled", [s](bool v) { s->Throttle()->Enabled = v; });
    auto level = [](const std::string& n, const std::string& v) {
        return EnumSetting<TwsQueueMsgLevels>(
            n, v,
            {{"qmNone", qmNone}, {"qmLevel0", qmLevel0}, {"qmLevel1", qmLevel1}, {"qmLevel2", qmLevel2}});
    };
    table["server.QueueOptions.Binary.Level"] = [s, level](const std::string& n, const std::string& v) {
        s->QueueOptions()->Binary()->Level.store(level(n, v));
    };
    table["server.QueueOptions.Ping.Level"] = [s, level](const std::string& n, const std::string& v) {
        s->QueueOptions()->Ping()->Level.store(level(n, v));
    };
    table["server.QueueOptions.Text.Level"] = [s, level](const std::string& n, const std::string& v) {
        s->QueueOptions()->Text()->Level.store(level(n, v));
    };
    boolean("server.SSL", [s](bool v) { s->SetSSL(v); });
    integer("server.SSLOptions.Port", [s](int32_t v) { s->SSLOptions()->Port = v; });
    table["server.SSLOptions.Version"] = [s](const std::string& n, const std::string& v) {
        s->SSLOptions()->Version = EnumSetting<TwsTLSVersions>(n, v,
                                                               {{"tlsUndefined", tlsUndefined},
                                                                {"tls1_0", tls1_0},
                                                                {"tls1_1", tls1_1},
                                                                {"tls1_2", tls1_2},
                                                                {"tls1_3", tls1_3}});
    };
    table["server.SSLOptions.OpenSSL_Options.APIVersion"] = [s](const std::string& n, const std::string& v) {
        s->SSLOptions()->OpenSSL_Options()->APIVersion =
            EnumSetting<TwsOpenSSLAPI>(n, v, {{"oslAPI_1_0", oslAPI_1_0}, {"oslAPI_1_1", oslAPI_1_1}});
    };
    boolean("server.SSLOptions.OpenSSL_Options.ECDHE",
            [s](bool v) { s->SSLOptions()->OpenSSL_Options()->ECDHE = v; });
    boolean("server.SSLOptions.VerifyCertificate", [s](bool v) { s->SSLOptions()->VerifyCertificate = v; });
    integer("server.SSLOptions.VerifyDepth", [s](int32_t v) { s->SSLOptions()->VerifyDepth = v; });
    // The certificate and its key sit beside the program.
    auto besideProgram = [](const std::string& v) {
        if (v.empty() || v[0] == '/') return v;
        return ProgramFolder() + v;
    };
    text("server.SSLOptions.CertFile",
         [s, besideProgram](const std::string& v) { s->SSLOptions()->CertFile = besideProgram(v); });
    text("server.SSLOptions.KeyFile",
         [s, besideProgram](const std::string& v) { s->SSLOptions()->KeyFile = besideProgram(v); });
    text("server.SSLOptions.Password", [s](const std::string& v) { s->SSLOptions()->Password = v; });

    // ---- the JWT component ----
    auto& algs = JWTServer->JWTOptions().Algorithms();
    auto& checks = JWTServer->JWTOptions().Validations();
    boolean("JWTServer.JWTOptions.Algorithms.HS.Enabled", [&algs](bool v) { algs.HS().Enabled = v; });
    text("JWTServer.JWTOptions.Algorithms.HS.Secret",
         [&algs](const std::string& v) { algs.HS().Secret = v; });
    boolean("JWTServer.JWTOptions.Algorithms.RS.Enabled", [&algs](bool v) { algs.RS().Enabled = v; });
    text("JWTServer.JWTOptions.Algorithms.RS.PublicKeyFile",
         [this, &algs](const std::string& v) { LoadPublicKey(algs.RS().PublicKey(), v); });
    boolean("JWTServer.JWTOptions.Algorithms.ES.Enabled", [&algs](bool v) { algs.ES().Enabled = v; });
    text("JWTServer.JWTOptions.Algorithms.ES.PublicKeyFile",
         [this, &algs](const std::string& v) { LoadPublicKey(algs.ES().PublicKey(), v); });
    boolean("JWTServer.JWTOptions.Validations.Expiration", [&checks](bool v) { checks.Expiration = v; });
    boolean("JWTServer.JWTOptions.Validations.Issued", [&checks](bool v) { checks.Issued = v; });
    boolean("JWTServer.JWTOptions.Validations.NotBefore", [&checks](bool v) { checks.NotBefore = v; });
    event("JWTServer.OnJWTAfterValidateToken", "JWTServerJWTAfterValidateToken", [this](bool on) {
        JWTServer->OnJWTAfterValidateToken = nullptr;
        if (on)
            JWTServer->OnJWTAfterValidateToken = [this](TObject* o, TjovWSConnection* c, const std::string& t,
                                                        const std::string& h, const std::string& p,
                                                        const std::string& e, bool& valid) {
                JWTServerJWTAfterValidateToken(o, c, t, h, p, e, valid);
            };
    });
    event("JWTServer.OnJWTException", "JWTServerJWTException", [this](bool on) {
        JWTServer->OnJWTException = nullptr;
        if (on)
            JWTServer->OnJWTException = [this](TObject* o, TjovWSConnection* c, const std::exception& e) {
                JWTServerJWTException(o, c, e);
            };
    });

    // Every stored setting must be one the window knows: a misspelt name would otherwise be dropped
    // without a word. Applied in the order of the names, which puts a control's Align after its bounds.
    for (const auto& [name, value] : ASettings) {
        auto it = table.find(name);
        if (it == table.end()) throw EConvertError("Unknown setting " + name);
    }
    for (const auto& [name, value] : ASettings)
        if (name.size() < 6 || name.compare(name.size() - 6, 6, ".Align") != 0) table[name](name, value);
    for (const auto& [name, value] : ASettings)
        if (name.size() >= 6 && name.compare(name.size() - 6, 6, ".Align") == 0) table[name](name, value);
}

// ---- handlers ----

void TFRMJWTServer::FormCreate(TObject*) {
    btnStart->Click();
}

void TFRMJWTServer::btnStartClick(TObject*) {
    // The conversion comes first: a port text that is no number leaves the server as it was.
    const int32_t port = StrToInt(txtDefaultPort->Text());
    // The bindings belong to the running listeners: they are changed only while the server is stopped.
    if (server->Active()) return;
    server->SetPort(port);
    server->Bindings()->Clear();
    TNetSocketHandle* binding = server->Bindings()->Add();
    binding->Port = static_cast<uint16_t>(StrToInt(txtDefaultPort->Text()));
    binding->IP = txtHost->Text();
    {
        std::lock_guard guard(FAddressLock);
        FStartedAddress = txtHost->Text() + ":" + txtDefaultPort->Text();
    }
    server->SetActive(true);
}

void TFRMJWTServer::btnStopClick(TObject*) {
    server->SetActive(false);
}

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

void TFRMJWTServer::serverConnect(TjovWSConnection* Connection) {
    Connection->WriteData("JWT Token Successful");
}

void TFRMJWTServer::serverCommandGet(TNetContext*, TNetHTTPRequestInfo* ARequestInfo,
                                     TNetHTTPResponseInfo* AResponseInfo) {
    AResponseInfo->SetResponseNo(200);
    AResponseInfo->SetContentType(ARequestInfo->ContentType());
    AResponseInfo->ContentText = kTestPage;
}

void TFRMJWTServer::JWTServerJWTAfterValidateToken(TObject*, TjovWSConnection*, const std::string&,
                                                   const std::string& aHeader, const std::string& aPayload,
                                                   const std::string& aError, bool& Valid) {
    if (Valid)
        DoLog("#Valid JWT: " + aHeader + " " + aPayload);
    else
        DoLog("#Invalid JWT: " + aError);
}

void TFRMJWTServer::JWTServerJWTException(TObject*, TjovWSConnection*, const std::exception& E) {
    DoLog("#exception: " + WSServerExceptionText(E));
}

void TFRMJWTServer::DoLog(const std::string& aText) {
    // Tagged with the window, which drops what is still queued when it goes, so the closure never finds
    // a freed memo.
    TThread::Queue(this, [this, aText] {
        if (memoLog != nullptr) memoLog->Lines()->Add(aText);
    });
}

} // namespace jov
