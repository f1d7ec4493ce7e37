#include "FJWT_Client.h"

#include <initializer_list>

#include "DateTime.h"
#include "Exceptions.h"
#include "Text.h"
#include "Threads.h"

namespace jov {

TFRMJWT_Client::TFRMJWT_Client(TComponent* AOwner) : TForm(AOwner) {
    SetName("FRMJWT_Client");
    auto make = [this](auto* AControl, const char* AName, TWinControl* AParent) {
        AControl->SetName(AName);
        AControl->SetParent(AParent);
        return AControl;
    };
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
    JWTClient = New<TjovHTTP_JWT_Client>(this);
    JWTClient->SetName("JWTClient");

    TProgramSettings settings(SettingsName);
    settings.Load();
    RegisterSettings(settings);
    settings.Apply();
}

TFRMJWT_Client::~TFRMJWT_Client() = default;

void TFRMJWT_Client::BeforeDestruction() {
    // Lines queued from other threads that the loop has not drained yet would reach a freed memo.
    TThread::RemoveQueuedEvents(this);
    TForm::BeforeDestruction();
}

void TFRMJWT_Client::LoadPrivateKey(TStringList& AKey, const std::string& AFileName) {
    const std::string error = ReadPEMKeyFile(AFileName, TPEMKeyKind::pkPrivate, AKey);
    if (!error.empty()) DoLog("#" + error);
}

void TFRMJWT_Client::RegisterSettings(TProgramSettings& S) {
    // ---- the window and its controls ----
    S.AddForm(*this);
    S.AddEvent("FRMJWT_Client.OnCreate", "FormCreate", [this](bool on) {
        OnCreate = on ? TNotifyEvent([this](TObject* s) { FormCreate(s); }) : nullptr;
    });
    S.AddText("FRMJWT_Client.ServerHost", [this](const std::string& v) { ServerHost = v; });
    S.AddInteger("FRMJWT_Client.ServerPort", [this](int32_t v) { ServerPort = v; });
    for (TControl* c : std::initializer_list<TControl*>{
             pnlTop, Label2, cboAlgorithm, Label1, txtIssuer, Label4, dateValidFrom, timeValidFrom, Label3,
             dateExpiration, timeExpiration, btnOpenWebSocket, btnCloseWebSocket, Button1, memoLog})
        S.AddControl(*c);
    S.AddEnum<TComboBoxStyle>(
        "cboAlgorithm.Style", [this](TComboBoxStyle v) { cboAlgorithm->SetStyle(v); },
        {{"csDropDown", csDropDown}, {"csSimple", csSimple}, {"csDropDownList", csDropDownList}});
    S.AddText("cboAlgorithm.Items", [this](const std::string& v) { cboAlgorithm->Items()->SetText(v); });
    S.Add(
        "cboAlgorithm.ItemIndex",
        [this](const std::string&, const std::string& v) { cboAlgorithm->SetItemIndex(StrToInt(v)); }, true);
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

    // ---- the JWT component ----
    TjovHTTP_JWT_Client_Options& o = JWTClient->JWTOptions();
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
    auto claim = [&S](const std::string& AName, int64_t& AClaim) {
        int64_t* target = &AClaim;
        S.Add(AName, [target](const std::string&, const std::string& v) { *target = StrToInt64(v); });
    };
    claim("JWTClient.JWTOptions.Payload.exp", o.Payload().exp);
    claim("JWTClient.JWTOptions.Payload.iat", o.Payload().iat);
    claim("JWTClient.JWTOptions.Payload.nbf", o.Payload().nbf);
    S.AddText("JWTClient.JWTOptions.Algorithms.HS.Secret",
              [&o](const std::string& v) { o.Algorithms().HS().Secret = v; });
    S.AddText("JWTClient.JWTOptions.Algorithms.RS.PrivateKeyFile",
              [this, &o](const std::string& v) { LoadPrivateKey(o.Algorithms().RS().PrivateKey(), v); });
    S.AddText("JWTClient.JWTOptions.Algorithms.ES.PrivateKeyFile",
              [this, &o](const std::string& v) { LoadPrivateKey(o.Algorithms().ES().PrivateKey(), v); });
}

// ---- handlers ----

void TFRMJWT_Client::FormCreate(TObject*) {
    SetValidity(Now());
}

void TFRMJWT_Client::SetValidity(TDateTime AFrom) {
    // Both ends are whole local date-times: the end of a window that starts at 23:55 is 00:05 on the
    // next day, not 00:05 of the same day (which would have expired before the token was made).
    const TDateTime to = IncSecond(AFrom, DefaultValidity);
    dateValidFrom->SetDateTime(AFrom);
    timeValidFrom->SetDateTime(AFrom);
    dateExpiration->SetDateTime(to);
    timeExpiration->SetDateTime(to);
}

int64_t TFRMJWT_Client::PickedUnixTime(const TDateTimePicker& ADate, const TDateTimePicker& ATime) {
    uint16_t y, mo, d, h, mi, s, ms;
    DecodeDate(ADate.DateTime(), y, mo, d);
    DecodeTime(ATime.DateTime(), h, mi, s, ms);
    // To the second the picker shows; 64-bit, so a date after 2038 stays what it is.
    return DateTimeToUnix(EncodeDateTime(y, mo, d, h, mi, s, 0), false);
}

void TFRMJWT_Client::BuildClaims(TDateTime AAt) {
    TjovHTTP_JWT_Client_Options& o = JWTClient->JWTOptions();
    // The items are the nine algorithms in their order: the index + 1 is the algorithm's ordinal.
    const int index = cboAlgorithm->ItemIndex();
    o.Header().alg = index >= 0 && index < static_cast<int>(jwtES512)
                         ? static_cast<TjovHTTP_JWT_Algorithm>(index + 1)
                         : jwtNone;
    TjovHTTP_JWTPayload& p = o.Payload();
    p.iss = txtIssuer->Text();
    p.iat = DateTimeToUnix(AAt, false);
    p.nbf = PickedUnixTime(*dateValidFrom, *timeValidFrom);
    p.exp = PickedUnixTime(*dateExpiration, *timeExpiration);
}

void TFRMJWT_Client::btnOpenWebSocketClick(TObject*) {
    BuildClaims(Now());
}

void TFRMJWT_Client::btnCloseWebSocketClick(TObject*) {}

void TFRMJWT_Client::DoLog(const std::string& aText) {
    if (TThread::IsMainThread()) {
        memoLog->Lines()->Add(aText);
        return;
    }
    // Tagged with the window, which drops what is still queued when it goes.
    TThread::Queue(this, [this, aText] {
        if (memoLog != nullptr) memoLog->Lines()->Add(aText);
    });
}

} // namespace jov
