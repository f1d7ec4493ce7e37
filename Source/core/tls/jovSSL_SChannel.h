// The TLS client engine over the system's security provider: one TSSLInfo is one TLS session on an already
// connected blocking socket (credentials, handshake, server certificate check, client certificates, ALPN,
// record encryption and decryption). Failures record a text in the session or the open attempt; nothing
// here raises except a PKCS #12 file that cannot be opened.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Objects.h"
#include "Streams.h"
#include "StringList.h"
#include "jovSSL_WinSSPI.h"
#include "jovWebSocket_Types.h"

namespace jov {

class TjovSChannelCertificate : public TPersistent {
public:
    std::string CertFilePassword;
    std::string CertHash;
    std::string CertFile;
    TjovSChannelCertStoreName CertStoreName = scsnMY;
    TjovSChannelCertStorePath CertStorePath = scspStoreCurrentUser;
    // The server's chain and host name are checked unless this is turned off.
    bool VerifyCertificate = true;

    void Assign(TPersistent* ASource) override;
};

// The bytes of a file, read whole.
class TjovSChannelStream : public TObject {
public:
    const uint8_t* Data() const { return FData.data(); }
    int32_t DataSize() const { return static_cast<int32_t>(FData.size()); }
    void LoadFromFile(const std::string& AFileName);
    void LoadFromStream(TStream* ASource);

private:
    std::vector<uint8_t> FData;
};

enum TSSLInitItem : uint8_t { iCredentials = 1, iContext = 2 };
using TSSLInit = uint8_t;

struct TSSLInfo;
using TCredentialsCallBack = void (*)(TSSLInfo* ASession, void* AUserData);

struct TSSLInfo {
    TSSLInit Init = 0;
    // Written by a read and a write that may run at once.
    std::atomic<uint32_t> Error{0};
    TCredentialsCallBack CredentialsCallBack = nullptr;
    void* UserData = nullptr;
    int32_t Socket = -1;
    std::string Servername;
    win::SCHANNEL_CRED SChannel{};
    win::SecHandle Credentials{};
    win::SecHandle Context{};
    std::vector<uint8_t> RecvBuffer;
    int32_t RecvCount = 0;
    std::vector<uint8_t> DataBuffer;
    int32_t DataCount = 0;
    int32_t DataStart = 0;
    win::SecPkgContext_StreamSizes BuffSizes{};
    std::vector<uint8_t> SendBuffer;
    TwsTLSVersions Version = tlsUndefined;
    TStrings* ALPNProtocols = nullptr;
    win::SecPkgContext_ApplicationProtocol alpn_result{};
    bool CertVerify = true;
    std::string CertHash;
    std::string CertFile;
    std::string CertFilePassword;
    TjovSChannelCertStorePath CertStorePath = scspStoreCurrentUser;
    TjovSChannelCertStoreName CertStoreName = scsnMY;

    // The session's last error text (of the handshake and of reads; WriteError: of writes, which may run
    // at the same time) and the last certificate policy status.
    std::string LastError;
    std::string WriteError;
    uint32_t CertStatus = 0;
    // The peer ended the stream with its closure alert: later reads answer 0.
    bool PeerClosed = false;
    // The last decrypt asked for more bytes.
    bool FLastIncomplete = false;
    // Readable stops where it would receive.
    bool FNoReceive = false;
    // Milliseconds a receive waits for bytes (0: no limit); past it the receive fails with 10060.
    int ReceiveTimeout = 0;

    void Clean();
    int Read();
    int ReadLoop();
    bool InitBuffer();
    bool GetClientCredentials();
    bool DoGetCertificate();
    bool DoImportCertPFX(const std::string& AFileName, const std::string& APassword);
    bool DoVerifyCertificate();
    int Readable();
    // Readable without touching the socket: SChannelWouldBlock when the bytes held hold no whole record
    // of application data.
    int ReadableHeld();
    int Decrypt(void* AData, int ASize);
    int Encrypt(const void* AData, int ASize);
    std::string GetALPN();

    // Takes credentials that present ACert (dwVersion 4, protocols and flags as set for the session).
    bool AcquireWithCertificate(win::PCCERT_CONTEXT ACert);
    // Fetches what the provider has to send after the handshake (an alert, a key update) and sends it.
    bool SendPending();
};

// The outcome of a failed open.
struct TSChannelOpenError {
    std::string Text;
    uint32_t CertStatus = 0;
};

inline constexpr int SChannelWouldBlock = -2;

bool SChannelInit(std::string* AErrorText = nullptr);
TSSLInfo* SChannelOpen(int32_t ASocket, TjovSChannelCertificate* ACertificate, const std::string& AServername,
                       TStrings* AALPNProtocols, TwsTLSVersions AVersion,
                       TSChannelOpenError* AError = nullptr);
int32_t SChannelRead(TSSLInfo* ASession, void* ABuffer, int32_t ASize);
int32_t SChannelWrite(TSSLInfo* ASession, const void* AData, int32_t ASize);
void SChannelClose(TSSLInfo* ASession);
void SChannelSetCallback(TSSLInfo* ASession, TCredentialsCallBack ACallback, void* AUserData);
std::string SChannelGetALPN(TSSLInfo* ASession);

bool SChannelConnect(TSSLInfo* ASession);
int SocketSendAll(int32_t ASocket, const uint8_t* AData, int ACount, std::string* AErrorText);
bool SendToken(TSSLInfo* ASession, win::SecBuffer& AOutput);

// The protocol bits of a version; versions before TLS 1.2 enable TLS 1.2 and 1.3.
uint32_t SChannelProtocols(TwsTLSVersions AVersion);
// The SECBUFFER_APPLICATION_PROTOCOLS buffer for the names (empty ones skipped); false when the list does
// not fit the 128-byte buffer or a name is longer than 255 bytes.
bool BuildALPNBuffer(TStrings* AProtocols, std::vector<uint8_t>& ABuffer);

// This unit's shutdown step: the personal store is closed and the next open initialises again.
void ShutDownSChannelUnit();

} // namespace jov
