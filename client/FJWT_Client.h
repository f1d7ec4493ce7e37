// The window of the JWT client program: builds a JSON Web Token from an algorithm, an issuer and a
// validity window, connects to the server program with it and logs what happens.
//
// Its stored settings come from the embedded resource forms/FJWT_Client.json; a file of the same name in
// the configuration folder may override any of them (same layout, only the values to change). The RS and
// ES private keys are read from the files the settings name, in the configuration folder (scripts/genkeys
// makes them); a key file that is missing or unreadable is one log line, and that family's tokens then
// fail to sign.
#pragma once

#include <cstdint>
#include <string>

#include "Vcl.h"
#include "jovHTTP_JWT_Client.h"
#include "jovProgramSettings.h"
#include "jovWebSocket_Client.h"

namespace jov {

class TFRMJWT_Client : public TForm {
public:
    explicit TFRMJWT_Client(TComponent* AOwner);
    ~TFRMJWT_Client() override;

    void BeforeDestruction() override;

    TPanel* pnlTop = nullptr;
    TLabel* Label2 = nullptr;
    TComboBox* cboAlgorithm = nullptr;
    TLabel* Label1 = nullptr;
    TEdit* txtIssuer = nullptr;
    TLabel* Label4 = nullptr;
    TDateTimePicker* dateValidFrom = nullptr;
    TDateTimePicker* timeValidFrom = nullptr;
    TLabel* Label3 = nullptr;
    TDateTimePicker* dateExpiration = nullptr;
    TDateTimePicker* timeExpiration = nullptr;
    TButton* btnOpenWebSocket = nullptr;
    TButton* btnCloseWebSocket = nullptr;
    TButton* Button1 = nullptr;
    TMemo* memoLog = nullptr;
    TjovWebSocketClient* WSClient = nullptr;
    TjovHTTP_JWT_Client* JWTClient = nullptr;

    // Where "Open WebSocket" connects: the server program's address (settings, so that a test can run
    // the two windows on a free port).
    std::string ServerHost = "127.0.0.1";
    int32_t ServerPort = 5430;

    void FormCreate(TObject* Sender);
    void btnOpenWebSocketClick(TObject* Sender);
    void btnCloseWebSocketClick(TObject* Sender);
    // The client's events; with NotifyEvents neAsynchronous they run on the main thread.
    void WSClientConnect(TjovWSConnection* Connection);
    void WSClientMessage(TjovWSConnection* Connection, const std::string& aText);
    void WSClientDisconnect(TjovWSConnection* Connection, int32_t Code);
    void WSClientException(TjovWSConnection* Connection, const std::exception& E);
    // Appends the text as one line of the memo, line breaks inside it made blanks (queued to the main
    // thread when called elsewhere).
    void DoLog(const std::string& aText);

    // Puts the window AFrom .. AFrom + 600 s into the pickers: each end is one local date and time, split
    // into its date and its time of day, so an end after midnight lands on the next day.
    void SetValidity(TDateTime AFrom);
    // The header's algorithm and the claims from the controls, into JWTClient (AAt: when, local time).
    void BuildClaims(TDateTime AAt);
    // A date picker's date with a time picker's time of day, as Unix seconds (the pickers hold local time).
    static int64_t PickedUnixTime(const TDateTimePicker& ADate, const TDateTimePicker& ATime);

    // The name of the settings resource and of the override file.
    static constexpr const char* SettingsName = "forms/FJWT_Client.json";
    // How long the default validity window lasts, in seconds.
    static constexpr int64_t DefaultValidity = 600;

private:
    // What each stored setting does.
    void RegisterSettings(TProgramSettings& S);
    void LoadPrivateKey(TStringList& AKey, const std::string& AFileName);

    // The last connection logged "#connected" (main thread only).
    bool FConnected = false;
};

} // namespace jov
