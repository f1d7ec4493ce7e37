/*
 * Runs a window that opens a WebSocket connection authenticated by a JSON Web Token built from
 * what the user picks on screen. The constructor creates the controls and both components, then
 * loads, registers and applies the settings, which also attach the event handlers. Clicking the
 * open button copies the host, port, algorithm and claims into the components before activating
 * the socket, because activation signs the token and connects. Connection events come back to the
 * form, which logs them in the memo and closes the connection after a received message. The
 * connection flag is shared by the connect and disconnect handlers, while logging can be called
 * from the main thread or from another one.
 */
#include "FJWT_Client.h"

#include <initializer_list>

#include "DateTime.h"
#include "Exceptions.h"
#include "Text.h"
#include "Threads.h"

namespace jov {

TFRMJWT_Client::TFRMJWT_Client(TComponent* AOwner) : TForm(AOwner) {
    SetName("FRMJWT_Client");
    // Returns the pointer with its concrete type, so each result can be assigned straight to its
    // typed field. The name is set here because RegisterSettings builds keys from it, for example
    // "dateValidFrom.Kind" out of the picker's name.
    auto make = [this](auto* AControl, const char* AName, TWinControl* AParent) {
        AControl->SetName(AName);
        AControl->SetParent(AParent);
        return AControl;
    };
    // The panel has to exist before the controls below, since they take it as their parent.
    pnlTop = make(new TPanel(this), "pnlTop", this);
    Label2 = make(new TLabel(this), "Label2", pnlTop);
    cboAlgorithm = make(new TComboBox(this), "cboAlgorithm", pnlTop);
    Label1 = make(new TLabel(this), "Label1", pnlTop);
    txtIssuer = make(new TEdit(this), "txtIssuer", pnlTop);
    Label4 = make(new TLabel(this), "Label4", pnlTop);
    dateValidFrom = make(new TDateTimePicker(this), "dateValidFrom", pnlTop);
    timeValidFrom = make(new TDateTimePicker(this), "timeValidFrom", pnlTop);
    Label3 = make(new TLabel(this), "Label3", pnlTop);
    dateExpiration = make(new TDateTimePicker(this), "dateExpiration", pnlTop);
    timeExpiration = make(new TDateTimePicker(this), "timeExpiration", pnlTop);
    btnOpenWebSocket = make(new TButton(this), "btnOpenWebSocket", pnlTop);
    btnCloseWebSocket = make(new TButton(this), "btnCloseWebSocket", pnlTop);
    Button1 = make(new TButton(this), "Button1", pnlTop);
    memoLog = make(new TMemo(this), "memoLog", this);
    memoLog->SetReadOnly(true);
    memoLog->SetScrollBars(ssBoth);
    WSClient = New<TjovWebSocketClient>(this);
    WSClient->SetName("WSClient");
    JWTClient = New<TjovHTTP_JWT_Client>(this);
    JWTClient->SetName("JWTClient");

    // This must stay last in the constructor: the registered setters dereference the controls and
    // both components, and a key file that can't be read is reported in memoLog. The settings
    // object is local, so the handlers it installs must capture the form or its components, not
    // the settings object.
    TProgramSettings settings(SettingsName);
    settings.Load();
    RegisterSettings(settings);
    settings.Apply();
}

// The teardown that needs a live window is done in BeforeDestruction, so nothing is left for the
// destructor body.
TFRMJWT_Client::~TFRMJWT_Client() = default;

void TFRMJWT_Client::BeforeDestruction() {
    // The connection goes while the window and its memo still exist.
    try {
        // The handlers are still attached during the close, so a disconnect reported at this point
        // can still be logged. If closing raises, the catch below lets the rest of the teardown go
        // on.
        WSClient->SetActive(false);
    } catch (...) {
        // The window goes all the same; what closing raised is shown like a handler's error.
        Application->HandleException(this);
    }
    // Each handler captures the form's raw pointer, so all four are detached before the form goes.
    // A later event would otherwise call into a destroyed object.
    WSClient->OnConnect = nullptr;
    WSClient->OnMessage = nullptr;
    WSClient->OnDisconnect = nullptr;
    WSClient->OnException = nullptr;
    // Lines queued from other threads that the loop has not drained yet would reach a freed memo.
    TThread::RemoveQueuedEvents(this);
    // The inherited step comes after the form's own cleanup, once no handler or queued line refers
    // to the window any more.
    TForm::BeforeDestruction();
}

// Fills AKey in place from a PEM file. An empty result from the reader means success; any other
// text is logged and not thrown, so one unreadable key file doesn't stop the remaining settings
// from being applied.
void TFRMJWT_Client::LoadPrivateKey(TStringList& AKey, const std::string& AFileName) {
    const std::string error = ReadPEMKeyFile(AFileName, TPEMKeyKind::pkPrivate, AKey);
    if (!error.empty()) DoLog("#" + error);
}

// Pairs each settings key with a small setter that writes to a control or component. Several
// setters hold raw pointers to option objects fetched here, so those objects must stay in place
// until the settings have been applied. Some values are only starting values, because
// btnOpenWebSocketClick writes them again before each connection.
void TFRMJWT_Client::RegisterSettings(TProgramSettings& S) {
    // ---- the window and its controls ----
    S.AddForm(*this);
    // For an event, the setter receives a flag instead of a value: true attaches the named method,
    // false leaves the event empty. The other AddEvent calls follow the same pattern.
    S.AddEvent("FRMJWT_Client.OnCreate", "FormCreate", [this](bool on) {
        OnCreate = on ? TNotifyEvent([this](TObject* s) { FormCreate(s); }) : nullptr;
    });
    S.AddText("FRMJWT_Client.ServerHost", [this](const std::string& v) { ServerHost = v; });
    S.AddInteger("FRMJWT_Client.ServerPort", [this](int32_t v) { ServerPort = v; });
    // The element type is spelled out because these pointers have different classes, and a bare
    // braced list could not deduce a common one. The picker loop further down needs no such help,
    // as its four pointers share one type.
    for (TControl* c : std::initializer_list<TControl*>{
             pnlTop, Label2, cboAlgorithm, Label1, txtIssuer, Label4, dateValidFrom, timeValidFrom, Label3,
             dateExpiration, timeExpiration, btnOpenWebSocket, btnCloseWebSocket, Button1, memoLog})
        S.AddControl(*c);
    S.AddEnum<TComboBoxStyle>(
        "cboAlgorithm.Style", [this](TComboBoxStyle v) { cboAlgorithm->SetStyle(v); },
        {{"csDropDown", csDropDown}, {"csSimple", csSimple}, {"csDropDownList", csDropDownList}});
    // BuildClaims goes by an item's position and never reads its text. Reordering the items in the
    // settings therefore changes which algorithm signs the token, even though the captions still
    // look right.
    S.AddText("cboAlgorithm.Items", [this](const std::string& v) { cboAlgorithm->Items()->SetText(v); });
    // Registered after the items because an index only has meaning against a filled list. Values 0
    // to 8 select an algorithm in BuildClaims, and any other value ends up as jwtNone.
    S.Add(
        "cboAlgorithm.ItemIndex",
        [this](const std::string&, const std::string& v) { cboAlgorithm->SetItemIndex(StrToInt(v)); }, true);
    // The lambdas take p by value, so each setter keeps its own picker. A capture by reference
    // would refer to a loop variable that is gone by the time the settings are applied.
    for (TDateTimePicker* p : {dateValidFrom, timeValidFrom, dateExpiration, timeExpiration}) {
        const std::string n = p->Name();
        S.AddEnum<TDateTimeKind>(n + ".Kind", [p](TDateTimeKind v) { p->SetKind(v); },
                                 {{"dtkDate", dtkDate}, {"dtkTime", dtkTime}});
        S.AddEnum<TDTDateMode>(n + ".DateMode", [p](TDTDateMode v) { p->SetDateMode(v); },
                               {{"dmComboBox", dmComboBox}, {"dmUpDown", dmUpDown}});
    }
    S.AddEvent("btnOpenWebSocket.OnClick", "btnOpenWebSocketClick", [this](bool on) {
        btnOpenWebSocket->OnClick =
            on ? TNotifyEvent([this](TObject* s) { btnOpenWebSocketClick(s); }) : nullptr;
    });
    S.AddEvent("btnCloseWebSocket.OnClick", "btnCloseWebSocketClick", [this](bool on) {
        btnCloseWebSocket->OnClick =
            on ? TNotifyEvent([this](TObject* s) { btnCloseWebSocketClick(s); }) : nullptr;
    });

    // ---- the WebSocket client ----
    TjovWebSocketClient* w = WSClient;
    // This holds only until the open button is clicked, which replaces it with ServerPort.
    S.AddInteger("WSClient.Port", [w](int32_t v) { w->Port = v; });
    S.AddBoolean("WSClient.TLS", [w](bool v) { w->TLS = v; });
    S.AddInteger("WSClient.ConnectTimeout", [w](int32_t v) { w->ConnectTimeout = v; });
    S.AddInteger("WSClient.ReadTimeout", [w](int32_t v) { w->ReadTimeout = v; });
    S.AddInteger("WSClient.WriteTimeout", [w](int32_t v) { w->WriteTimeout = v; });
    S.AddEnum<TNetIPVersion>("WSClient.IPVersion", [w](TNetIPVersion v) { w->IPVersion = v; },
                             {{"Net_IPv4", Net_IPv4}, {"Net_IPv6", Net_IPv6}});
    S.AddBoolean("WSClient.Proxy.Enabled", [w](bool v) { w->Proxy()->Enabled = v; });
    S.AddInteger("WSClient.Proxy.Port", [w](int32_t v) { w->Proxy()->Port = v; });
    S.AddEnum<TwsProxy>("WSClient.Proxy.ProxyType", [w](TwsProxy v) { w->Proxy()->ProxyType = v; },
                        {{"pxyHTTP", pxyHTTP},
                         {"pxySocks4", pxySocks4},
                         {"pxySocks4A", pxySocks4A},
                         {"pxySocks5", pxySocks5}});
    S.AddBoolean("WSClient.HeartBeat.Enabled", [w](bool v) { w->HeartBeat()->Enabled = v; });
    S.AddInteger("WSClient.HeartBeat.Interval", [w](int32_t v) { w->HeartBeat()->Interval = v; });
    S.AddInteger("WSClient.HeartBeat.Timeout", [w](int32_t v) { w->HeartBeat()->Timeout = v; });
    // The open click forces Enabled and Token on, URL off, and the token's JWT link to JWTClient,
    // whatever is configured here. It doesn't touch Session, Basic or AuthName, so those keep
    // their configured values.
    TjovWSAuthenticationClient_Options* auth = w->Authentication();
    S.AddBoolean("WSClient.Authentication.Enabled", [auth](bool v) { auth->Enabled = v; });
    S.AddBoolean("WSClient.Authentication.URL.Enabled", [auth](bool v) { auth->URL()->Enabled = v; });
    S.AddBoolean("WSClient.Authentication.Session.Enabled", [auth](bool v) { auth->Session()->Enabled = v; });
    S.AddBoolean("WSClient.Authentication.Basic.Enabled", [auth](bool v) { auth->Basic()->Enabled = v; });
    S.AddBoolean("WSClient.Authentication.Token.Enabled", [auth](bool v) { auth->Token()->Enabled = v; });
    S.AddText("WSClient.Authentication.Token.AuthName",
              [auth](const std::string& v) { auth->Token()->AuthName = v; });
    S.AddLink("WSClient.Authentication.Token.JWT", "JWTClient",
              [this, auth](bool on) { auth->Token()->JWT = on ? JWTClient : nullptr; });
    TjovWSExtensions* ext = w->Extensions();
    S.AddBoolean("WSClient.Extensions.DeflateFrame.Enabled",
                 [ext](bool v) { ext->DeflateFrame()->Enabled = v; });
    S.AddInteger("WSClient.Extensions.DeflateFrame.WindowBits",
                 [ext](int32_t v) { ext->DeflateFrame()->SetWindowBits(v); });
    S.AddBoolean("WSClient.Extensions.PerMessage_Deflate.Enabled",
                 [ext](bool v) { ext->PerMessage_Deflate()->Enabled = v; });
    // Window sizes are given as powers of two: 15 bits stand for a window of 32768 bytes, and each
    // bit less halves it.
    S.AddInteger("WSClient.Extensions.PerMessage_Deflate.ClientMaxWindowBits",
                 [ext](int32_t v) { ext->PerMessage_Deflate()->SetClientMaxWindowBits(v); });
    S.AddInteger("WSClient.Extensions.PerMessage_Deflate.ServerMaxWindowBits",
                 [ext](int32_t v) { ext->PerMessage_Deflate()->SetServerMaxWindowBits(v); });
    S.AddInteger("WSClient.Extensions.PerMessage_Deflate.MemLevel",
                 [ext](int32_t v) { ext->PerMessage_Deflate()->MemLevel = v; });
    // Without context takeover the compressor starts afresh for each message, which saves memory
    // between messages but usually compresses small, similar messages less well.
    S.AddBoolean("WSClient.Extensions.PerMessage_Deflate.ClientNoContextTakeOver",
                 [ext](bool v) { ext->PerMessage_Deflate()->ClientNoContextTakeOver = v; });
    S.AddBoolean("WSClient.Extensions.PerMessage_Deflate.ServerNoContextTakeOver",
                 [ext](bool v) { ext->PerMessage_Deflate()->ServerNoContextTakeOver = v; });
    TjovWSOptionsClient* opt = w->Options();
    S.AddText("WSClient.Options.Parameters", [opt](const std::string& v) { opt->SetParameters(v); });
    S.AddBoolean("WSClient.Options.CleanDisconnect", [opt](bool v) { opt->CleanDisconnect = v; });
    S.AddEnum<TwsFragmentedMessages>(
        "WSClient.Options.FragmentedMessages",
        [opt](TwsFragmentedMessages v) { opt->FragmentedMessages = v; },
        {{"frgOnlyBuffer", frgOnlyBuffer}, {"frgOnlyFragmented", frgOnlyFragmented}, {"frgAll", frgAll}});
    S.AddBoolean("WSClient.Options.RaiseDisconnectExceptions",
                 [opt](bool v) { opt->RaiseDisconnectExceptions = v; });
    S.AddBoolean("WSClient.Options.ValidateUTF8", [opt](bool v) { opt->ValidateUTF8 = v; });
    S.AddBoolean("WSClient.Specifications.RFC6455", [w](bool v) { w->Specifications()->RFC6455 = v; });
    S.AddBoolean("WSClient.Specifications.Drafts.Hixie76",
                 [w](bool v) { w->Specifications()->Drafts()->Hixie76 = v; });
    // This choice affects how the handlers below are called. DoLog checks its thread for itself,
    // so log lines reach the memo on the main thread in either case.
    S.AddEnum<TwsNotifyEvent>(
        "WSClient.NotifyEvents", [w](TwsNotifyEvent v) { w->SetNotifyEvents(v); },
        {{"neNoSync", neNoSync}, {"neAsynchronous", neAsynchronous}, {"neSynchronous", neSynchronous}});
    S.AddBoolean("WSClient.LogFile.Enabled", [w](bool v) { w->LogFile()->Enabled = v; });
    // S is captured by reference because it is used only while this helper runs. The inner setter
    // runs later, so it takes its own copy of the queue pointer.
    auto level = [&S](const std::string& AName, TjovWSQueue* AQueue) {
        S.AddEnum<TwsQueueMsgLevels>(
            AName, [AQueue](TwsQueueMsgLevels v) { AQueue->Level.store(v); },
            {{"qmNone", qmNone}, {"qmLevel0", qmLevel0}, {"qmLevel1", qmLevel1}, {"qmLevel2", qmLevel2}});
    };
    level("WSClient.QueueOptions.Binary.Level", w->QueueOptions()->Binary());
    level("WSClient.QueueOptions.Ping.Level", w->QueueOptions()->Ping());
    level("WSClient.QueueOptions.Text.Level", w->QueueOptions()->Text());
    S.AddBoolean("WSClient.WatchDog.Enabled", [w](bool v) { w->WatchDog()->Enabled = v; });
    S.AddInteger("WSClient.WatchDog.Interval", [w](int32_t v) { w->WatchDog()->Interval = v; });
    S.AddInteger("WSClient.WatchDog.Attempts", [w](int32_t v) { w->WatchDog()->Attempts = v; });
    S.AddBoolean("WSClient.Throttle.Enabled", [w](bool v) { w->Throttle()->Enabled = v; });
    S.AddBoolean("WSClient.LoadBalancer.Enabled", [w](bool v) { w->LoadBalancer()->Enabled = v; });
    // The OpenSSL and SChannel groups are both registered whatever IOHandler is selected, so
    // switching the handler needs no change to this list.
    TjovWSTLS_Options* tls = w->TLSOptions();
    S.AddBoolean("WSClient.TLSOptions.VerifyCertificate", [tls](bool v) { tls->VerifyCertificate = v; });
    S.AddInteger("WSClient.TLSOptions.VerifyDepth", [tls](int32_t v) { tls->VerifyDepth = v; });
    S.AddEnum<TwsTLSVersions>("WSClient.TLSOptions.Version", [tls](TwsTLSVersions v) { tls->Version = v; },
                              {{"tlsUndefined", tlsUndefined},
                               {"tls1_0", tls1_0},
                               {"tls1_1", tls1_1},
                               {"tls1_2", tls1_2},
                               {"tls1_3", tls1_3}});
    S.AddEnum<TwsTLSIOHandler>("WSClient.TLSOptions.IOHandler",
                               [tls](TwsTLSIOHandler v) { tls->IOHandler = v; },
                               {{"iohOpenSSL", iohOpenSSL}, {"iohSChannel", iohSChannel}});
    S.AddEnum<TwsOpenSSLAPI>("WSClient.TLSOptions.OpenSSL_Options.APIVersion",
                             [tls](TwsOpenSSLAPI v) { tls->OpenSSL_Options()->APIVersion = v; },
                             {{"oslAPI_1_0", oslAPI_1_0}, {"oslAPI_1_1", oslAPI_1_1}});
    S.AddEnum<TjovSChannelCertStoreName>(
        "WSClient.TLSOptions.SChannel_Options.CertStoreName",
        [tls](TjovSChannelCertStoreName v) { tls->SChannel_Options()->CertStoreName = v; },
        {{"scsnMY", scsnMY}, {"scsnRoot", scsnRoot}, {"scsnTrust", scsnTrust}, {"scsnCA", scsnCA}});
    S.AddEnum<TjovSChannelCertStorePath>(
        "WSClient.TLSOptions.SChannel_Options.CertStorePath",
        [tls](TjovSChannelCertStorePath v) { tls->SChannel_Options()->CertStorePath = v; },
        {{"scspStoreCurrentUser", scspStoreCurrentUser}, {"scspStoreLocalMachine", scspStoreLocalMachine}});
    // The old handler is cleared first, so turning the event off leaves none attached and turning
    // it on attaches just the form's method. The three events below work the same way, and
    // BeforeDestruction clears all four again.
    S.AddEvent("WSClient.OnConnect", "WSClientConnect", [this](bool on) {
        WSClient->OnConnect = nullptr;
        if (on) WSClient->OnConnect = [this](TjovWSConnection* c) { WSClientConnect(c); };
    });
    S.AddEvent("WSClient.OnMessage", "WSClientMessage", [this](bool on) {
        WSClient->OnMessage = nullptr;
        if (on)
            WSClient->OnMessage = [this](TjovWSConnection* c, const std::string& t) {
                WSClientMessage(c, t);
            };
    });
    S.AddEvent("WSClient.OnDisconnect", "WSClientDisconnect", [this](bool on) {
        WSClient->OnDisconnect = nullptr;
        if (on)
            WSClient->OnDisconnect = [this](TjovWSConnection* c, int32_t code) {
                WSClientDisconnect(c, code);
            };
    });
    S.AddEvent("WSClient.OnException", "WSClientException", [this](bool on) {
        WSClient->OnException = nullptr;
        if (on)
            WSClient->OnException = [this](TjovWSConnection* c, const std::exception& e) {
                WSClientException(c, e);
            };
    });

    // ---- the JWT component ----
    TjovHTTP_JWT_Client_Options& o = JWTClient->JWTOptions();
    // Since o is itself a reference, [&o] binds to the options object inside JWTClient and not to
    // something local to this method. The setters therefore stay valid as long as JWTClient does.
    // The algorithm set here is replaced by BuildClaims on each open click.
    S.AddEnum<TjovHTTP_JWT_Algorithm>("JWTClient.JWTOptions.Header.alg",
                                      [&o](TjovHTTP_JWT_Algorithm v) { o.Header().alg = v; },
                                      {{"jwtNone", jwtNone},
                                       {"jwtHS256", jwtHS256},
                                       {"jwtHS384", jwtHS384},
                                       {"jwtHS512", jwtHS512},
                                       {"jwtRS256", jwtRS256},
                                       {"jwtRS384", jwtRS384},
                                       {"jwtRS512", jwtRS512},
                                       {"jwtES256", jwtES256},
                                       {"jwtES384", jwtES384},
                                       {"jwtES512", jwtES512}});
    S.AddText("JWTClient.JWTOptions.Header.typ", [&o](const std::string& v) { o.Header().typ = v; });
    // Claims are 64-bit because they count seconds since 1970, and a 32-bit signed count ends at
    // 2147483647, in January 2038. The setter keeps the address of the claim, so the payload
    // object must not be replaced before the settings are applied. BuildClaims overwrites all
    // three claims before a connection.
    auto claim = [&S](const std::string& AName, int64_t& AClaim) {
        int64_t* target = &AClaim;
        S.Add(AName, [target](const std::string&, const std::string& v) { *target = StrToInt64(v); });
    };
    claim("JWTClient.JWTOptions.Payload.exp", o.Payload().exp);
    claim("JWTClient.JWTOptions.Payload.iat", o.Payload().iat);
    claim("JWTClient.JWTOptions.Payload.nbf", o.Payload().nbf);
    S.AddText("JWTClient.JWTOptions.Algorithms.HS.Secret",
              [&o](const std::string& v) { o.Algorithms().HS().Secret = v; });
    // The setting holds a file name, and the key text is read when the setting is applied.
    // Changing the file afterwards has no effect on a window that is already open.
    S.AddText("JWTClient.JWTOptions.Algorithms.RS.PrivateKeyFile",
              [this, &o](const std::string& v) { LoadPrivateKey(o.Algorithms().RS().PrivateKey(), v); });
    S.AddText("JWTClient.JWTOptions.Algorithms.ES.PrivateKeyFile",
              [this, &o](const std::string& v) { LoadPrivateKey(o.Algorithms().ES().PrivateKey(), v); });
}

// ---- handlers ----

void TFRMJWT_Client::FormCreate(TObject*) {
    // The pickers are filled once, at creation. The open click reads whatever they hold by then,
    // so the validity window doesn't move along with the clock.
    SetValidity(Now());
}

// Sets the proposed validity window, from AFrom to DefaultValidity seconds later.
void TFRMJWT_Client::SetValidity(TDateTime AFrom) {
    // Both ends are whole local date-times: the end of a window that starts at 23:55 is 00:05 on the
    // next day, not 00:05 of the same day (which would have expired before the token was made).
    const TDateTime to = IncSecond(AFrom, DefaultValidity);
    // Both pickers of a pair receive the full date-time, although PickedUnixTime later takes only
    // the day from one and only the time from the other. That way, neither picker holds a stray
    // default in the part it doesn't show.
    dateValidFrom->SetDateTime(AFrom);
    timeValidFrom->SetDateTime(AFrom);
    dateExpiration->SetDateTime(to);
    timeExpiration->SetDateTime(to);
}

// Joins the day of one picker with the time of the other and converts the result from local time
// to UTC seconds. With 1 January 2024 in ADate, 02:00:00 in ATime and a machine two hours ahead of
// UTC, the result is 1704067200, which is midnight UTC.
int64_t TFRMJWT_Client::PickedUnixTime(const TDateTimePicker& ADate, const TDateTimePicker& ATime) {
    uint16_t y, mo, d, h, mi, s, ms;
    DecodeDate(ADate.DateTime(), y, mo, d);
    // The milliseconds are decoded only because the call delivers them. They are replaced by 0
    // below, so 00:05:30.250 counts as 00:05:30.
    DecodeTime(ATime.DateTime(), h, mi, s, ms);
    // To the second the picker shows; 64-bit, so a date after 2038 stays what it is.
    return DateTimeToUnix(EncodeDateTime(y, mo, d, h, mi, s, 0), false);
}

// Copies the user's choices into the JWT component. It has to run before the socket is activated,
// because the token is signed from these values. AAt becomes the issue time, while the validity
// limits come from the pickers.
void TFRMJWT_Client::BuildClaims(TDateTime AAt) {
    TjovHTTP_JWT_Client_Options& o = JWTClient->JWTOptions();
    // The items are the nine algorithms in their order: the index + 1 is the algorithm's ordinal.
    const int index = cboAlgorithm->ItemIndex();
    // Index 0 gives ordinal 1, jwtHS256, and index 8 gives 9, jwtES512. With nothing selected the
    // index is -1, and that or an index of 9 and above falls back to jwtNone, so the cast never
    // produces a value outside the enumeration.
    o.Header().alg = index >= 0 && index < static_cast<int>(jwtES512)
                         ? static_cast<TjovHTTP_JWT_Algorithm>(index + 1)
                         : jwtNone;
    TjovHTTP_JWTPayload& p = o.Payload();
    p.iss = txtIssuer->Text();
    // The false argument marks the input as local time, as in PickedUnixTime, so all three claims
    // are on the same UTC scale.
    p.iat = DateTimeToUnix(AAt, false);
    p.nbf = PickedUnixTime(*dateValidFrom, *timeValidFrom);
    p.exp = PickedUnixTime(*dateExpiration, *timeExpiration);
}

// Everything the connection depends on is written before activation on the last line. A new option
// that affects the handshake or the token belongs above that call.
void TFRMJWT_Client::btnOpenWebSocketClick(TObject*) {
    WSClient->Host = ServerHost;
    WSClient->Port = ServerPort;
    BuildClaims(Now());
    // These switches are set on each click, so the connection uses the token from JWTClient even
    // if the settings turned it off or linked nothing.
    TjovWSAuthenticationClient_Options* auth = WSClient->Authentication();
    auth->Enabled = true;
    auth->URL()->Enabled = false;
    auth->Token()->Enabled = true;
    auth->Token()->JWT = JWTClient;
    // Signs through JWTClient (its Expiry stays 0, so the claims above go as they are) and connects with
    // the token; a failure on the way comes back as one OnException.
    WSClient->SetActive(true);
}

void TFRMJWT_Client::btnCloseWebSocketClick(TObject*) {
    // The log line for the close comes from WSClientDisconnect, not from here. Unlike in
    // BeforeDestruction, an exception raised by the close is passed on to the caller.
    WSClient->SetActive(false);
}

void TFRMJWT_Client::WSClientConnect(TjovWSConnection*) {
    // This lets WSClientDisconnect tell the end of an established connection from that of a
    // refused one.
    FConnected = true;
    DoLog("#connected");
}

// Each received message is logged and then ends the connection, so a session normally consists of
// connect, one message and disconnect. Code that expects a longer exchange has to change this
// handler first.
void TFRMJWT_Client::WSClientMessage(TjovWSConnection* Connection, const std::string& aText) {
    // Received text is logged without a prefix, while the form's own status lines start with "#".
    DoLog(aText);
    if (Connection != nullptr) Connection->Disconnect();
}

void TFRMJWT_Client::WSClientDisconnect(TjovWSConnection*, int32_t) {
    // A connection the server refused during the handshake never connected: its end is already the
    // one "#exception: " line, so a "#disconnected" without a "#connected" before it is not logged.
    if (!FConnected) return;
    // Resetting the flag makes a repeated disconnect event silent and prepares for the next
    // connection, which must report its own connect before its end is logged.
    FConnected = false;
    DoLog("#disconnected");
}

// Only logs. FConnected stays as it is, so an error on an established connection can still be
// followed by its "#disconnected" line.
void TFRMJWT_Client::WSClientException(TjovWSConnection*, const std::exception& E) {
    DoLog("#exception: " + WSServerExceptionText(E));
}

// May be called from any thread. Empty text still adds an empty line to the memo.
void TFRMJWT_Client::DoLog(const std::string& aText) {
    // One call is one line: a message that spans lines (the socket layer's "Socket Error # 10061" and
    // its text) is joined with blanks.
    std::string line;
    // Remembers a line break without writing anything yet, so a run of CR and LF characters counts
    // as a single break.
    bool inBreak = false;
    for (const char c : aText) {
        if (c == '\r' || c == '\n') {
            inBreak = true;
            continue;
        }
        // The blank is written only when another character follows and the line has already begun.
        // Breaks at either end therefore vanish: "\r\nSocket Error\r\n\r\nrefused\n" becomes
        // "Socket Error refused".
        if (inBreak && !line.empty()) line += ' ';
        inBreak = false;
        line += c;
    }
    // The memo is a window control and may be touched only from the main thread. Other threads
    // queue a copy of the line and go on without waiting, so a line logged directly by the main
    // thread can appear ahead of one queued earlier.
    if (TThread::IsMainThread()) {
        memoLog->Lines()->Add(line);
        return;
    }
    // Tagged with the window, which drops what is still queued when it goes.
    TThread::Queue(this, [this, line] {
        if (memoLog != nullptr) memoLog->Lines()->Add(line);
    });
}

} // namespace jov
