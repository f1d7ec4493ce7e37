// The WebSocket client: its option objects, the client connection that writes the upgrade request (HTTP/1.1)
// or the extended CONNECT (over HTTP/2) and checks the server's answer, the parser of the 101 reply, and the
// client component.
//
// Threads: the connection is written by the thread that connects (the upgrade request) and by any writer
// afterwards; the handshake answer and every frame are read on the TCP client's read thread, which calls
// ReadData.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "jovNetTCPConnection.h"
#include "jovWebSocket_Classes.h"
#include "jovWebSocket_Classes_Net.h"
#include "jovWebSocket_Types.h"

namespace jov {

class TjovHTTPComponentClient_JWT;
class TjovHTTPComponentClient_OAuth;
class TjovHTTP2_Frame;

// ---- client options ----

// Largest 101 reply head read by default (status line, fields and the empty line).
inline constexpr int32_t WSClientDefaultMaxHandshakeSize = 64 * 1024;

class TjovWSOptionsClient : public TPersistent {
public:
    // Copies every field from another TjovWSOptionsClient.
    void Assign(TPersistent* Source) override;

    bool CleanDisconnect = false;
    TwsFragmentedMessages FragmentedMessages = frgOnlyBuffer;
    // Sent as Origin; empty sends the host.
    std::string Origin;
    bool RaiseDisconnectExceptions = true;
    bool ValidateUTF8 = false;
    // Octets the server's handshake answer may take; past it the handshake fails. 0 or less: the default.
    int32_t MaxHandshakeSize = WSClientDefaultMaxHandshakeSize;

    // The request path with its query. Reading puts a "/" in front of a stored text that does not begin
    // with one, and stores that form.
    std::string Parameters() const;
    void SetParameters(const std::string& AValue);

private:
    mutable std::string FParameters;
};

class TjovWSAuthenticationClient_Session : public TjovWSAuthentication_Session {
public:
    void Assign(TPersistent* Source) override;
    // What the session request answered.
    std::string ID;
    std::string Extensions;
    std::string Protocols;
};

class TjovWSAuthenticationClient_URL : public TjovWSAuthentication_URL {
public:
    TjovWSAuthenticationClient_URL() { Enabled = true; }
    void Assign(TPersistent* Source) override;
};

class TjovWSAuthenticationClient_Basic : public TjovWSAuthentication_Basic {
public:
    void Assign(TPersistent* Source) override;
};

class TjovWSAuthenticationClient_Token : public TjovWSAuthentication_Token {
public:
    void Assign(TPersistent* Source) override;
    // The components that deliver the token; owned elsewhere (the component clears them when they go).
    TjovHTTPComponentClient_JWT* JWT = nullptr;
    TjovHTTPComponentClient_OAuth* OAuth = nullptr;
};

class TjovWSAuthenticationClient_Options : public TjovWSAuthentication_Options {
public:
    TjovWSAuthenticationClient_Options();
    ~TjovWSAuthenticationClient_Options() override;
    // Copies Enabled, User, Password and the four sub-objects.
    void Assign(TPersistent* Source) override;

    TjovWSAuthenticationClient_URL* URL() const { return FURL.get(); }
    void SetURL(TjovWSAuthenticationClient_URL* AValue) { FURL->Assign(AValue); }
    TjovWSAuthenticationClient_Session* Session() const { return FSession.get(); }
    void SetSession(TjovWSAuthenticationClient_Session* AValue) { FSession->Assign(AValue); }
    TjovWSAuthenticationClient_Basic* Basic() const { return FBasic.get(); }
    void SetBasic(TjovWSAuthenticationClient_Basic* AValue) { FBasic->Assign(AValue); }
    TjovWSAuthenticationClient_Token* Token() const { return FToken.get(); }
    void SetToken(TjovWSAuthenticationClient_Token* AValue) { FToken->Assign(AValue); }

    std::string User;
    std::string Password;

private:
    TOwned<TjovWSAuthenticationClient_URL> FURL;
    TOwned<TjovWSAuthenticationClient_Session> FSession;
    TOwned<TjovWSAuthenticationClient_Basic> FBasic;
    TOwned<TjovWSAuthenticationClient_Token> FToken;
};

// ---- handshake ----

inline constexpr const char* RSWSClientSwitchingProtocols = "Error Decoding Header: Switching Protocols";
inline constexpr const char* RSWSClientUpgrade = "Error Decoding Header: Upgrade";
inline constexpr const char* RSWSClientInvalidAcceptKey = "Handshake Error: Invalid Accept Key";
inline constexpr const char* RSWSClientProtocolNotSupported = "Protocol not supported %s.";
inline constexpr const char* RSWSClientConnectNotEnabled =
    "Error reading Frame Settings: connect is not enabled.";
inline constexpr const char* RSWSClientStatusNot200 = "Error reading Frame Headers: status <> 200";
inline constexpr const char* RSWSClientInvalidFrameType = "Invalid Frame Type.";
inline constexpr const char* RSWSClientHandshakeTooLarge =
    "Handshake Error: reply head larger than %d octets";
inline constexpr const char* RSWSClientMalformedReply = "Handshake Error: malformed reply header";
inline constexpr const char* RSWSClientExtensionNotOffered = "Handshake Error: extension not offered %s.";
inline constexpr const char* RSWSClientInvalidSetting = "Invalid character in %s";
inline constexpr const char* RSWSClientClosedInHandshake = "Handshake Error: connection closed by the server";

// The server's 101 reply, parsed once: its status line and its fields (name and trimmed value).
class TjovWSHandShakeClient : public TjovWSHandshake {
public:
    // Parses AHeaders (one received line each, without line ends; the status line first) at once; a reply
    // that is no 101 upgrade raises.
    TjovWSHandShakeClient(TNetTCPConnection* AConnection, TStrings* AHeaders);
    ~TjovWSHandShakeClient() override;

    // Sec-WebSocket-Accept ("" without one).
    const std::string& Accept() const { return FAccept; }
    // The status line as received.
    const std::string& StatusLine() const { return FStatusLine; }
    int32_t StatusCode() const { return FStatusCode; }
    TNetTCPConnection* TCPConnection() const { return FTCPConnection; }

private:
    std::string FAccept;
    std::string FStatusLine;
    int32_t FStatusCode = 0;
    TNetTCPConnection* FTCPConnection = nullptr;
};

// ---- the client connection ----

using TjovWSClientBeforeDisconnectEvent = std::function<void(TObject* Sender, int32_t Code)>;

class TjovWSConnectionClient : public TjovWSConnection_Net {
public:
    TjovWSConnectionClient();
    ~TjovWSConnectionClient() override;

    // The server's host and port, as the request names them.
    std::string Host;
    int32_t Port = 80;

    TjovWSOptionsClient* Options() const { return FOptions.get(); }
    void SetOptions(TjovWSOptionsClient* AValue) { FOptions->Assign(AValue); }
    TjovWSAuthenticationClient_Options* Authentication() const { return FAuthentication.get(); }
    void SetAuthentication(TjovWSAuthenticationClient_Options* AValue) { FAuthentication->Assign(AValue); }

    // The protocol TLS negotiated by ALPN ("" without TLS or without ALPN).
    std::string ALPNProtocol() { return GetALPNProtocol(); }
    // The Sec-WebSocket-Key sent (empty before the request).
    std::string Key() const { return FKey; }
    // The parsed reply (nullptr before it arrived, and over HTTP/2).
    TjovWSHandShakeClient* Handshake() const { return FHandshake.get(); }
    // The stream of the extended CONNECT over HTTP/2 (0 before it, and over HTTP/1.1).
    uint32_t HTTP2StreamIdentifier() const { return FH2Stream.load(); }

    // Fires once the connection is enabled (handshake done, or at once for raw TCP).
    TNotifyEvent OnEnabled;
    // Fires once, before the first close or disconnect of this connection.
    TjovWSClientBeforeDisconnectEvent OnBeforeDisconnect;

    // Binds the TCP connection and starts the exchange by transport: raw TCP is enabled at once; RFC 8441
    // waits for the server's SETTINGS when TLS negotiated "h2" (else falls back to the upgrade request);
    // every other transport writes the upgrade request.
    virtual void DoInitialize(TNetTCPConnection* AConnection);

    // ---- virtual operations ----
    // Reads the HTTP/2 frames that arrived before the connection is enabled.
    virtual void ReadHTTP2Handshake();
    // Builds the extended CONNECT's header list and sends it on a new stream.
    virtual void WriteHTTP2Handshake();
    // The extensions take over the reply's Sec-WebSocket-Extensions.
    virtual void DecodeHandshakeExtensions();

    void DoClose(int32_t aCode) override;
    void DoDisconnect(const std::string& AMsg, int32_t ACode) override;
    // Reads the server's answer; the read step calls it until the connection is enabled.
    void DoHandshake() override;
    // Over HTTP/2 the frames are taken out of the stream's DATA frames first.
    void ReadData(bool AMaskRequired) override;

    // ---- transport primitives (over HTTP/2 they go through the stream) ----
    int64_t GetInputSize() override;
    int64_t ReadBytes(TNetBytes& VBytes, int64_t ACount) override;
    void WriteBytes(const TNetBytes& ABytes) override;

protected:
    std::string GetURL() override;
    virtual std::string GetALPNProtocol();
    // 16 random octets in standard Base64; stored in FKey.
    virtual std::string GenerateKey();
    // The HTTP/1.1 upgrade request.
    virtual void WriteHandshake();
    // The reply's protocol is one of the list sent (raises otherwise).
    virtual void CheckProtocol(const std::string& AProtocol);

    const uint8_t* PeekInput(int64_t& VCount) override;
    void ConsumeInput(int64_t ACount) override;

private:
    // Fires OnBeforeDisconnect the first time.
    void FireBeforeDisconnect(int32_t ACode);
    // The handshake's common tail: protocol, extensions, Enabled and OnEnabled.
    void EnableConnection();
    // The value of a header built from settings: CR, LF or NUL raise, naming AWhat.
    static const std::string& CheckHeaderValue(const std::string& AValue, const char* AWhat);
    // "host" or "host:port" (the port left out for 80 and 443).
    std::string HostHeader() const;
    // The Authorization values of the enabled schemes, Basic first.
    std::vector<std::string> AuthorizationValues() const;
    // Collects the reply head out of the transport's input; True once the empty line is in.
    bool CollectReplyHead();
    // HTTP/2: makes the frame objects (readers and writers) for the stream.
    void SetUpHTTP2();
    void HTTP2Write(const uint8_t* AData, size_t ACount);
    // Pulls what arrived on the socket through the HTTP/2 reader.
    void PumpHTTP2();

    TOwned<TjovWSOptionsClient> FOptions;
    TOwned<TjovWSAuthenticationClient_Options> FAuthentication;
    std::atomic<bool> FBeforeDisconnect{false};
    std::string FKey;
    TOwned<TjovWSHandShakeClient> FHandshake;
    // The reply head collected so far.
    std::string FReplyHead;

    // ---- HTTP/2 (RFC 8441) ----
    TOwned<TjovHTTP2_Frame> FH2Read;
    TOwned<TjovHTTP2_Frame> FH2Write;
    std::atomic<uint32_t> FH2Stream{0};
    bool FH2SettingsSeen = false;
    bool FH2Open = false;
    // The stream's DATA octets not read yet by the frame reader.
    TNetBytes FH2Input;
    size_t FH2InputPos = 0;
    // Serializes the HTTP/2 writer (the read thread answers PINGs and window updates meanwhile).
    std::recursive_mutex FH2WriteLock;
};

} // namespace jov

// ---- client component ----
