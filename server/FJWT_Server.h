// The window of the JWT server program: a WebSocket-and-HTTP server that admits only requests with a valid
// JSON Web Token, started as soon as the window exists, and a log of what happens to the tokens.
//
// Its stored settings come from the embedded resource forms/FJWT_Server.json; a file of the same name in
// the configuration folder may override any of them (same layout, only the values to change). The RS and
// ES public keys are read from the files the settings name, in the configuration folder:
// RAVELNET_CONFIG_DIR when set, else ${XDG_CONFIG_HOME:-$HOME/.config}/ravelnet (scripts/genkeys makes
// them). A key file that is missing or unreadable is one log line; that family then refuses its tokens.
#pragma once

#include <mutex>
#include <string>

#include "Vcl.h"
#include "jovHTTP.h"
#include "jovProgramSettings.h"
#include "jovWebSocket_Server.h"

namespace jov {

class TFRMJWTServer : public TForm {
public:
    explicit TFRMJWTServer(TComponent* AOwner);
    ~TFRMJWTServer() override;

    void BeforeDestruction() override;

    TPanel* pnlLeft = nullptr;
    TButton* btnStart = nullptr;
    TButton* btnStop = nullptr;
    TPanel* pnlOptions = nullptr;
    TLabel* lblOptions = nullptr;
    TLabel* lblHost = nullptr;
    TLabel* lblPort = nullptr;
    TLabel* lblDefault = nullptr;
    TEdit* txtHost = nullptr;
    TEdit* txtDefaultPort = nullptr;
    TMemo* memoLog = nullptr;
    TjovWebSocketHTTPServer* server = nullptr;
    TjovHTTP_JWT_Server* JWTServer = nullptr;

    void FormCreate(TObject* Sender);
    void btnStartClick(TObject* Sender);
    void btnStopClick(TObject* Sender);
    void serverStartup(TObject* Sender);
    void serverShutdown(TObject* Sender);
    void serverConnect(TjovWSConnection* Connection);
    void serverCommandGet(TNetContext* AContext, TNetHTTPRequestInfo* ARequestInfo,
                          TNetHTTPResponseInfo* AResponseInfo);
    void JWTServerJWTAfterValidateToken(TObject* Sender, TjovWSConnection* aConnection,
                                        const std::string& aToken, const std::string& aHeader,
                                        const std::string& aPayload, const std::string& aError, bool& Valid);
    void JWTServerJWTException(TObject* Sender, TjovWSConnection* aConnection, const std::exception& E);
    // Queues the line for the memo and returns at once; the main thread appends it.
    void DoLog(const std::string& aText);

    // The name of the settings resource and of the override file.
    static constexpr const char* SettingsName = "forms/FJWT_Server.json";

private:
    // What each stored setting does.
    void RegisterSettings(TProgramSettings& S);
    void LoadPublicKey(TStringList& AKey, const std::string& AFileName);
    // "host:port" as the edits show it; off the main thread, the pair the server was started with.
    std::string Address();

    std::mutex FAddressLock;
    std::string FStartedAddress;
};

} // namespace jov
