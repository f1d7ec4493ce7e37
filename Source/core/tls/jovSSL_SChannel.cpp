/*
 * Runs the client side of TLS over a connected socket through the Schannel function table.
 * SChannelOpen does the handshake in SChannelConnect and ReadLoop, has the server's certificate
 * checked on request, and returns a TSSLInfo that the caller ends with SChannelClose. From then on
 * Encrypt cuts outgoing data into records and sends them, while Readable collects ciphertext in
 * RecvBuffer and decrypts it into DataBuffer, from which Decrypt copies it out. The Init flags
 * record which handles Clean must release. Sessions share GTable, so close them before
 * ShutDownSChannelUnit.
 */
#include "jovSSL_SChannel.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "Format.h"
#include "Unicode.h"
#include "jovNetWinsock2.h"

namespace jov {

namespace {

// Passed to each InitializeSecurityContextW call of a session, so that the first call, the
// handshake loop and SendPending ask for the same context.
constexpr uint32_t kContextRequirements = 0xC11C;
// The first flag stops Schannel from choosing a client certificate by itself, so ReadLoop has to
// supply one when asked. The second leaves judging the server's certificate to
// DoVerifyCertificate.
constexpr uint32_t kCredFlags = win::SCH_CRED_NO_DEFAULT_CREDS | win::SCH_CRED_MANUAL_CRED_VALIDATION;
// Upper limit for the whole ALPN buffer. Its fixed fields take 10 bytes, which leaves 118 for the
// length-prefixed names.
constexpr size_t kALPNBufferSize = 128;

// Guards setup and shutdown of the globals below. Sessions read GTable and GPersonalStore without
// it and rely on SChannelInit having succeeded first.
std::mutex GInitLock;
bool GInitialised = false;
bool GInitResult = false;
std::string GInitError;
win::SecurityFunctionTableW* GTable = nullptr;
win::HCERTSTORE GPersonalStore = nullptr;

std::string Hex8(uint32_t AValue) {
    char text[16];
    std::snprintf(text, sizeof text, "%.8X", AValue);
    return text;
}

// Turns the signed status into its unsigned bit pattern, so that -1 prints as FFFFFFFF.
std::string Hex8(int32_t AValue) {
    return Hex8(static_cast<uint32_t>(AValue));
}

// Error codes have the top bit set and are negative as signed numbers. The SEC_I_ codes are
// positive and ask for a next step, so they do not count as failures.
bool IsFailure(win::SECURITY_STATUS AStatus) {
    return AStatus < 0;
}

const char16_t* StoreName(TjovSChannelCertStoreName AName) {
    switch (AName) {
    case scsnRoot:
        return u"Root";
    case scsnTrust:
        return u"Trust";
    case scsnCA:
        return u"CA";
    default:
        return u"MY";
    }
}

} // namespace

// ---- TjovSChannelCertificate, TjovSChannelStream -------------------------------------------------------

void TjovSChannelCertificate::Assign(TPersistent* ASource) {
    // A source of another class, or null, is left to the base class.
    auto* source = dynamic_cast<TjovSChannelCertificate*>(ASource);
    if (source == nullptr) {
        TPersistent::Assign(ASource);
        return;
    }
    CertFilePassword = source->CertFilePassword;
    CertHash = source->CertHash;
    CertFile = source->CertFile;
    CertStoreName = source->CertStoreName;
    CertStorePath = source->CertStorePath;
    VerifyCertificate = source->VerifyCertificate;
}

void TjovSChannelStream::LoadFromFile(const std::string& AFileName) {
    TFileStream file(AFileName, fmOpenRead | fmShareDenyWrite);
    LoadFromStream(&file);
}

// Takes the bytes from the current position to the end, not the whole stream. Earlier contents are
// dropped even when nothing is left to read.
void TjovSChannelStream::LoadFromStream(TStream* ASource) {
    FData.clear();
    const int64_t count = ASource->Size() - ASource->Position();
    if (count <= 0) return;
    FData.resize(static_cast<size_t>(count));
    // Cuts the buffer to what was really read: 100 bytes expected and 60 delivered leaves 60. A
    // negative result counts as 0.
    FData.resize(static_cast<size_t>(std::max<int64_t>(ASource->Read(FData.data(), count), 0)));
}

// ---- unit functions ------------------------------------------------------------------------------------

uint32_t SChannelProtocols(TwsTLSVersions AVersion) {
    switch (AVersion) {
    case tls1_0:
    // Gives both newer versions, 0x3C00 in all, so a caller that asks for an old version can still
    // connect.
    case tls1_1:
        // TLS 1.0 and 1.1 are not offered any more (RFC 8996); the newer versions take their place.
        return 0xC00 | 0x3000;
    case tls1_2:
        return 0xC00;
    case tls1_3:
        return 0x3000;
    default:
        return 0;
    }
}

// Writes a 4-byte size, a 4-byte extension type and a 2-byte list size, followed by the names,
// each behind a length byte. For "h2" and "http/1.1" the list takes 3 + 9 = 12 bytes, the list
// size is 12, the first size is 18, and 22 bytes are in use. When it returns false, ABuffer is
// unchanged.
bool BuildALPNBuffer(TStrings* AProtocols, std::vector<uint8_t>& ABuffer) {
    std::vector<uint8_t> list;
    for (int i = 0; i < AProtocols->Count(); ++i) {
        const std::string name = AProtocols->Strings(i);
        // An empty name is skipped because ALPN does not allow a protocol name of length zero.
        if (name.empty()) continue;
        // The length has to fit in the single byte written before the name.
        if (name.size() > 255) return false;
        list.push_back(static_cast<uint8_t>(name.size()));
        list.insert(list.end(), name.begin(), name.end());
    }
    if (10 + list.size() > kALPNBufferSize) return false;
    ABuffer.assign(kALPNBufferSize, 0);
    // Counts what follows this field: 4 bytes of extension type, 2 of list size, and the list.
    const uint32_t listsSize = static_cast<uint32_t>(list.size() + 6);
    const uint32_t ext = win::SecApplicationProtocolNegotiationExt_ALPN;
    const uint16_t listSize = static_cast<uint16_t>(list.size());
    std::memcpy(ABuffer.data(), &listsSize, 4);
    std::memcpy(ABuffer.data() + 4, &ext, 4);
    std::memcpy(ABuffer.data() + 8, &listSize, 2);
    if (!list.empty()) std::memcpy(ABuffer.data() + 10, list.data(), list.size());
    return true;
}

// Does the setup once and remembers the outcome. A failure is remembered too: later calls return
// the same text without a new attempt until ShutDownSChannelUnit resets the state.
bool SChannelInit(std::string* AErrorText) {
    std::lock_guard guard(GInitLock);
    if (!GInitialised) {
        GInitialised = true;
        GTable = InitSecurityInterfaceW();
        if (GTable == nullptr) {
            GInitError = "InitSecurityInterface() returns nil";
        } else {
            GPersonalStore = jov::CertOpenSystemStoreW(0, u"MY");
            if (GPersonalStore == nullptr)
                GInitError = "CertOpenSystemStore(0, 'MY') returns 0";
            else
                GInitResult = true;
        }
    }
    if (!GInitResult && AErrorText != nullptr) *AErrorText = GInitError;
    return GInitResult;
}

// Returns the globals to their initial state, so a later SChannelInit starts afresh. Clean calls
// through GTable, so a session that is still open here could no longer be released.
void ShutDownSChannelUnit() {
    std::lock_guard guard(GInitLock);
    if (GPersonalStore != nullptr) jov::CertCloseStore(GPersonalStore, 0);
    GPersonalStore = nullptr;
    GTable = nullptr;
    GInitialised = false;
    GInitResult = false;
    GInitError.clear();
}

// Repeats send until all bytes are out, as a stream socket may accept a part. Returns ACount on
// success. On failure it returns the result of the last send, not the number of bytes that had
// already gone.
int SocketSendAll(int32_t ASocket, const uint8_t* AData, int ACount, std::string* AErrorText) {
    int sent = 0;
    while (sent < ACount) {
        ssize_t n;
        do {
            // MSG_NOSIGNAL turns a write to a closed connection into an error code instead of a
            // SIGPIPE that could end the process.
            n = win::send(ASocket, AData + sent, static_cast<size_t>(ACount - sent), MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            if (n < 0) SetWinsockErrorFromErrno(errno);
            if (AErrorText != nullptr) *AErrorText = "send returns " + std::to_string(win::WSAGetLastError());
            return static_cast<int>(n);
        }
        sent += static_cast<int>(n);
    }
    return sent;
}

// Sends a handshake token and releases it. Having no token counts as success, since not every
// handshake step produces one.
bool SendToken(TSSLInfo* ASession, win::SecBuffer& AOutput) {
    if (AOutput.cbBuffer == 0 || AOutput.pvBuffer == nullptr) return true;
    const int n = SocketSendAll(ASession->Socket, static_cast<const uint8_t*>(AOutput.pvBuffer),
                                static_cast<int>(AOutput.cbBuffer), &ASession->LastError);
    // The token is the provider's either way.
    GTable->FreeContextBuffer(AOutput.pvBuffer);
    // Cleared so that nobody sends or frees the released token again.
    AOutput.pvBuffer = nullptr;
    AOutput.cbBuffer = 0;
    return n > 0;
}

// Runs the handshake in a fixed order: credentials, first token, ReadLoop, certificate check,
// record buffers. On failure it returns at once and leaves the handles to Clean, which
// SChannelOpen calls.
bool SChannelConnect(TSSLInfo* S) {
    S->SChannel = win::SCHANNEL_CRED{};
    S->SChannel.dwVersion = win::SCHANNEL_CRED_VERSION;
    S->SChannel.grbitEnabledProtocols = SChannelProtocols(S->Version);
    S->SChannel.dwFlags = kCredFlags;
    win::TimeStamp expiry = 0;
    win::SECURITY_STATUS status =
        GTable->AcquireCredentialsHandleW(nullptr, win::UNISP_NAME_W, win::SECPKG_CRED_OUTBOUND, nullptr,
                                          &S->SChannel, nullptr, nullptr, &S->Credentials, &expiry);
    if (status != win::SEC_E_OK) {
        S->LastError = "AcquireCredentialsHandle returns " + Hex8(status);
        return false;
    }
    // Set right after success, so that Clean releases the credentials on each later error path.
    S->Init |= iCredentials;

    std::vector<uint8_t> alpn;
    win::SecBuffer inBuffer{};
    win::SecBufferDesc inDesc{win::SECBUFFER_VERSION, 0, nullptr};
    if (S->ALPNProtocols != nullptr && S->ALPNProtocols->Count() > 0) {
        if (!BuildALPNBuffer(S->ALPNProtocols, alpn)) {
            S->LastError = "ALPN protocol list too long";
            return false;
        }
        uint16_t listSize = 0;
        std::memcpy(&listSize, alpn.data() + 8, 2);
        // Passes the used length, not the 128 bytes of the vector: 10 + 12 = 22 for "h2" and
        // "http/1.1". The vector must stay alive until the call below has read it.
        inBuffer = win::SecBuffer{10u + listSize, win::SECBUFFER_APPLICATION_PROTOCOLS, alpn.data()};
        inDesc = win::SecBufferDesc{win::SECBUFFER_VERSION, 1, &inBuffer};
    }
    win::SecBuffer outBuffer{0, win::SECBUFFER_TOKEN, nullptr};
    win::SecBufferDesc outDesc{win::SECBUFFER_VERSION, 1, &outBuffer};
    // The same name is later matched against the certificate in DoVerifyCertificate.
    const std::u16string target = UTF8ToUTF16(S->Servername);
    uint32_t attributes = 0;
    status = GTable->InitializeSecurityContextW(&S->Credentials, nullptr, target.c_str(),
                                                kContextRequirements, 0, win::SECURITY_NATIVE_DREP, &inDesc,
                                                0, &S->Context, &outDesc, &attributes, &expiry);
    // The first call has no server data yet, so asking to continue is the one good answer. Even
    // SEC_E_OK is treated as an error here.
    if (status != win::SEC_I_CONTINUE_NEEDED) {
        S->LastError = "First call to InitializeSecurityContext returns " + Hex8(status);
        if (outBuffer.pvBuffer != nullptr) GTable->FreeContextBuffer(outBuffer.pvBuffer);
        return false;
    }
    S->Init |= iContext;
    if (!SendToken(S, outBuffer)) return false;
    // Handshake data is collected in this buffer. InitBuffer changes its size once the record
    // sizes are known.
    S->RecvBuffer.assign(65536, 0);
    S->RecvCount = 0;
    if (S->ReadLoop() < 0) return false;
    // Comes before SChannelOpen returns the session, so with CertVerify set no application data
    // goes to a server whose certificate was refused.
    if (S->CertVerify && !S->DoVerifyCertificate()) return false;
    return S->InitBuffer();
}

// Returns a session owned by the caller, or null with the reason in AError. The socket is neither
// opened nor closed here. The session keeps the AALPNProtocols pointer instead of copying the
// list.
TSSLInfo* SChannelOpen(int32_t ASocket, TjovSChannelCertificate* ACertificate, const std::string& AServername,
                       TStrings* AALPNProtocols, TwsTLSVersions AVersion, TSChannelOpenError* AError) {
    TSChannelOpenError local;
    // AError is optional. The local object takes its place, so the code below can write to error
    // without testing it.
    TSChannelOpenError& error = AError != nullptr ? *AError : local;
    error = TSChannelOpenError{};
    if (!SChannelInit(&error.Text)) return nullptr;
    auto* S = new TSSLInfo{};
    S->Socket = ASocket;
    S->Servername = AServername;
    S->Version = AVersion;
    S->ALPNProtocols = AALPNProtocols;
    if (ACertificate != nullptr) {
        S->CertVerify = ACertificate->VerifyCertificate;
        S->CertHash = ACertificate->CertHash;
        S->CertFile = ACertificate->CertFile;
        S->CertFilePassword = ACertificate->CertFilePassword;
        S->CertStorePath = ACertificate->CertStorePath;
        S->CertStoreName = ACertificate->CertStoreName;
    }
    bool ok = false;
    try {
        ok = SChannelConnect(S);
    } catch (...) {
        // Releases the handles when something throws during the handshake, then passes the
        // exception on to the caller.
        S->Clean();
        delete S;
        throw;
    }
    if (!ok) {
        // Copied out before the session that holds them is deleted.
        error.Text = S->LastError;
        error.CertStatus = S->CertStatus;
        S->Clean();
        delete S;
        return nullptr;
    }
    return S;
}

// Unlike SChannelClose, reading and writing do not test ASession, so it must not be null.
int32_t SChannelRead(TSSLInfo* ASession, void* ABuffer, int32_t ASize) {
    return ASession->Decrypt(ABuffer, ASize);
}

int32_t SChannelWrite(TSSLInfo* ASession, const void* AData, int32_t ASize) {
    return ASession->Encrypt(AData, ASize);
}

void SChannelClose(TSSLInfo* ASession) {
    if (ASession == nullptr) return;
    ASession->Clean();
    delete ASession;
}

void SChannelSetCallback(TSSLInfo* ASession, TCredentialsCallBack ACallback, void* AUserData) {
    if (ASession == nullptr) return;
    ASession->CredentialsCallBack = ACallback;
    ASession->UserData = AUserData;
}

std::string SChannelGetALPN(TSSLInfo* ASession) {
    return ASession != nullptr ? ASession->GetALPN() : std::string();
}

// ---- TSSLInfo ------------------------------------------------------------------------------------------

void TSSLInfo::Clean() {
    if ((Init & iCredentials) != 0) GTable->FreeCredentialsHandle(&Credentials);
    if ((Init & iContext) != 0) GTable->DeleteSecurityContext(&Context);
    Init = 0;
}

// Appends one recv to the RecvCount bytes already in RecvBuffer. Returns the number of new bytes,
// 0 when the peer has closed, or -1 on an error or a timeout. The caller must leave room in the
// buffer, because a recv of length 0 also returns 0.
int TSSLInfo::Read() {
    // A value of 0 or less skips the poll, and recv then waits as the socket's own mode decides.
    // An interrupted poll starts again with the full timeout.
    if (ReceiveTimeout > 0) {
        pollfd fd{Socket, POLLIN, 0};
        int ready;
        do {
            ready = ::poll(&fd, 1, ReceiveTimeout);
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0) {
            if (ready < 0)
                SetWinsockErrorFromErrno(errno);
            else
                win::WSASetLastError(win::WSAETIMEDOUT);
            Error = static_cast<uint32_t>(win::WSAGetLastError());
            LastError = "recv returns " + Hex8(Error.load());
            return -1;
        }
    }
    ssize_t n;
    do {
        n = win::recv(Socket, RecvBuffer.data() + RecvCount,
                      RecvBuffer.size() - static_cast<size_t>(RecvCount), 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        RecvCount += static_cast<int32_t>(n);
        return static_cast<int>(n);
    }
    if (n < 0) SetWinsockErrorFromErrno(errno);
    Error = static_cast<uint32_t>(win::WSAGetLastError());
    LastError = "recv returns " + Hex8(Error.load());
    return static_cast<int>(n);
}

// Feeds server data to Schannel and sends its answers until the handshake is finished. Bytes that
// follow the last handshake message stay in RecvBuffer for Readable.
int TSSLInfo::ReadLoop() {
    bool doRead = true;
    win::SECURITY_STATUS status;
    do {
        if (doRead) {
            doRead = false;
            const int n = Read();
            if (n <= 0) return n;
        }
        win::SecBuffer in[2] = {{static_cast<uint32_t>(RecvCount), win::SECBUFFER_TOKEN, RecvBuffer.data()},
                                {0, win::SECBUFFER_EMPTY, nullptr}};
        win::SecBufferDesc inDesc{win::SECBUFFER_VERSION, 2, in};
        win::SecBuffer out{0, win::SECBUFFER_TOKEN, nullptr};
        win::SecBufferDesc outDesc{win::SECBUFFER_VERSION, 1, &out};
        uint32_t attributes = 0;
        win::TimeStamp expiry = 0;
        status = GTable->InitializeSecurityContextW(&Credentials, &Context, nullptr, kContextRequirements, 0,
                                                    win::SECURITY_NATIVE_DREP, &inDesc, 0, nullptr, &outDesc,
                                                    &attributes, &expiry);
        // Sent before the status is examined, because a failing step may still hand over a token,
        // such as a TLS alert for the server.
        if (!SendToken(this, out)) return -1;
        if (in[1].BufferType == win::SECBUFFER_EXTRA && in[1].cbBuffer != 0) {
            const auto n = static_cast<int32_t>(in[1].cbBuffer);
            // Keeps the bytes that Schannel did not use. With 1000 received and 200 left over,
            // bytes 800 to 999 move to the front and RecvCount becomes 200. The ranges may
            // overlap, hence memmove.
            std::memmove(RecvBuffer.data(), RecvBuffer.data() + (RecvCount - n), static_cast<size_t>(n));
            RecvCount = n;
        } else if (status != win::SEC_E_INCOMPLETE_MESSAGE) {
            RecvCount = 0;
        }
        if (status == win::SEC_E_INCOMPLETE_MESSAGE || status == win::SEC_I_CONTINUE_NEEDED) {
            // The server wants a client certificate. CertHash takes precedence over CertFile, and
            // without either the personal store is searched. doRead stays false, so the next step
            // runs without waiting for the server.
            doRead = true;
        } else if (status == win::SEC_I_INCOMPLETE_CREDENTIALS) {
            bool ok;
            if (!CertHash.empty())
                ok = DoGetCertificate();
            else if (!CertFile.empty())
                ok = DoImportCertPFX(CertFile, CertFilePassword);
            else
                ok = GetClientCredentials();
            if (!ok) return -1;
        } else if (IsFailure(status)) {
            LastError = "InitializeSecurityContext returns " + Hex8(status);
            return -1;
        }
    } while (status != win::SEC_E_OK);
    return 0;
}

bool TSSLInfo::InitBuffer() {
    const win::SECURITY_STATUS status =
        GTable->QueryContextAttributesW(&Context, win::SECPKG_ATTR_STREAM_SIZES, &BuffSizes);
    if (status != win::SEC_E_OK) {
        LastError = "QueryContextAttributes(SECPKG_ATTR_STREAM_SIZES) returns " + Hex8(status);
        return false;
    }
    // Room for one full record: with a header of 5, a message of 16384 and a trailer of 16 that is
    // 16405 bytes.
    const size_t size = BuffSizes.cbHeader + BuffSizes.cbMaximumMessage + BuffSizes.cbTrailer;
    // Early application data may already be here after the handshake. The resize keeps it, and the
    // max prevents cutting it off.
    RecvBuffer.resize(std::max(size, static_cast<size_t>(RecvCount)));
    SendBuffer.assign(size, 0);
    DataCount = 0;
    DataStart = 0;
    return true;
}

// Replaces the session's credentials by ones that carry ACert. The rest comes from a copy of
// SChannel, so protocols and flags stay the same.
bool TSSLInfo::AcquireWithCertificate(win::PCCERT_CONTEXT ACert) {
    win::SCHANNEL_CRED cred = SChannel;
    cred.dwVersion = win::SCHANNEL_CRED_VERSION;
    cred.cCreds = 1;
    cred.paCred = &ACert;
    win::SecHandle handle{};
    win::TimeStamp expiry = 0;
    const win::SECURITY_STATUS status =
        GTable->AcquireCredentialsHandleW(nullptr, win::UNISP_NAME_W, win::SECPKG_CRED_OUTBOUND, nullptr,
                                          &cred, nullptr, nullptr, &handle, &expiry);
    if (status != win::SEC_E_OK) return false;
    // The old handle is freed after the new one exists, so a failure above leaves the session with
    // working credentials.
    if ((Init & iCredentials) != 0) GTable->FreeCredentialsHandle(&Credentials);
    Credentials = handle;
    Init |= iCredentials;
    return true;
}

bool TSSLInfo::DoGetCertificate() {
    if (CertHash.empty()) return false;
    const uint32_t location = CertStorePath == scspStoreLocalMachine ? win::CERT_SYSTEM_STORE_LOCAL_MACHINE
                                                                     : win::CERT_SYSTEM_STORE_CURRENT_USER;
    const char16_t* name = StoreName(CertStoreName);
    win::HCERTSTORE store =
        jov::CertOpenStore(win::CERT_STORE_PROV_SYSTEM_W, win::X509_ASN_ENCODING | win::PKCS_7_ASN_ENCODING,
                           0, location | win::CERT_STORE_OPEN_EXISTING_FLAG, name);
    if (store == nullptr) {
        LastError = "Cannot Open Certificate Store.";
        return false;
    }
    bool ok = false;
    // 40 hex digits make the 20 bytes of a SHA-1 hash. The check also guarantees that the
    // conversion below may read 40 characters and that the result fits in digest.
    if (CertHash.size() != 40) {
        LastError = Format("Invalid Certificate Hash Length, must be %d.", 40);
    } else {
        const std::u16string hash = UTF8ToUTF16(CertHash);
        uint8_t digest[20];
        uint32_t size = sizeof digest;
        if (!CryptStringToBinaryW(hash.c_str(), 40, win::CRYPT_STRING_HEX, digest, &size, nullptr, nullptr)) {
            LastError = "Error calling method CryptStringToBinary.";
        } else {
            win::CRYPT_HASH_BLOB blob{size, digest};
            win::PCCERT_CONTEXT cert =
                jov::CertFindCertificateInStore(store, win::X509_ASN_ENCODING | win::PKCS_7_ASN_ENCODING, 0,
                                                win::CERT_FIND_SHA1_HASH, &blob, nullptr);
            if (cert == nullptr) {
                LastError =
                    Format("Certificate not found in Store %s with Hash %s", UTF16ToUTF8(name), CertHash);
            } else {
                ok = AcquireWithCertificate(cert);
                jov::CertFreeCertificateContext(cert);
            }
        }
    }
    // Reached by every path that opened the store, which is why the errors above set LastError
    // instead of returning.
    jov::CertCloseStore(store, 0);
    return ok;
}

bool TSSLInfo::DoImportCertPFX(const std::string& AFileName, const std::string& APassword) {
    TjovSChannelStream file;
    file.LoadFromFile(AFileName);
    win::CRYPT_DATA_BLOB blob{static_cast<uint32_t>(file.DataSize()), const_cast<uint8_t*>(file.Data())};
    const std::u16string password = UTF8ToUTF16(APassword);
    win::HCERTSTORE store = jov::PFXImportCertStore(&blob, password.c_str(), 0);
    // PKCS #12 treats an empty password and no password as different, so a file without one may
    // open at the second attempt.
    if (store == nullptr && APassword.empty()) store = jov::PFXImportCertStore(&blob, nullptr, 0);
    if (store == nullptr) {
        LastError = "Cannot import the certificate.";
        return false;
    }
    bool ok = false;
    // Takes the first certificate that the imported store yields.
    win::PCCERT_CONTEXT cert = jov::CertFindCertificateInStore(
        store, win::X509_ASN_ENCODING | win::PKCS_7_ASN_ENCODING, 0, win::CERT_FIND_ANY, nullptr, nullptr);
    if (cert == nullptr) {
        LastError = "Cannot import the certificate.";
    } else {
        ok = AcquireWithCertificate(cert);
        jov::CertFreeCertificateContext(cert);
    }
    jov::CertCloseStore(store, 0);
    return ok;
}

// Picks a client certificate from the personal store by the issuers the server accepts, trying one
// chain after another until Schannel takes one.
bool TSSLInfo::GetClientCredentials() {
    if (CredentialsCallBack != nullptr) CredentialsCallBack(this, UserData);
    win::SecPkgContext_IssuerListInfoEx issuers{};
    const win::SECURITY_STATUS status =
        GTable->QueryContextAttributesW(&Context, win::SECPKG_ATTR_ISSUER_LIST_EX, &issuers);
    if (status != win::SEC_E_OK) {
        LastError = "QueryContextAttributes(SECPKG_ATTR_ISSUER_LIST_EX) returns " + Hex8(status);
        return false;
    }
    win::CERT_CHAIN_FIND_BY_ISSUER_PARA para{};
    para.cbSize = sizeof para;
    para.pszUsageIdentifier = "1.3.6.1.5.5.7.3.2";
    para.cIssuer = issuers.cIssuers;
    para.rgIssuer = issuers.aIssuers;
    win::PCCERT_CHAIN_CONTEXT chain = nullptr;
    bool ok = false;
    for (;;) {
        // Passing the previous chain continues the search after it and also frees it, so the loop
        // itself frees just the chain it stops at.
        chain = jov::CertFindChainInStore(GPersonalStore, win::X509_ASN_ENCODING, 0,
                                          win::CERT_CHAIN_FIND_BY_ISSUER, &para, chain);
        if (chain == nullptr) {
            LastError = "CertFindChainInStore returns nil";
            break;
        }
        // Element 0 of the first simple chain is the end certificate; the issuers follow it.
        if (AcquireWithCertificate(chain->rgpChain[0]->rgpElement[0]->pCertContext)) {
            ok = true;
            jov::CertFreeCertificateChain(chain);
            break;
        }
    }
    // Schannel allocated the list, so it goes back through the function table on success and on
    // failure.
    if (issuers.aIssuers != nullptr) GTable->FreeContextBuffer(issuers.aIssuers);
    return ok;
}

bool TSSLInfo::DoVerifyCertificate() {
    win::PCCERT_CONTEXT remote = nullptr;
    win::SECURITY_STATUS status =
        GTable->QueryContextAttributesW(&Context, win::SECPKG_ATTR_REMOTE_CERT_CONTEXT, &remote);
    if (status != win::SEC_E_OK) {
        LastError = "QueryCredentialsAttributes returns " + Hex8(status);
        return false;
    }
    static const char* usages[] = {"1.3.6.1.5.5.7.3.1", "1.3.6.1.4.1.311.10.3.3", "2.16.840.1.113730.4.1"};
    win::CERT_CHAIN_PARA chainPara{};
    chainPara.cbSize = sizeof chainPara;
    // With OR, one of the three usages is enough for the certificate.
    chainPara.RequestedUsage.dwType = win::USAGE_MATCH_TYPE_OR;
    chainPara.RequestedUsage.Usage = win::CERT_ENHKEY_USAGE{3, usages};
    win::PCCERT_CHAIN_CONTEXT chain = nullptr;
    bool ok = false;
    // The store that came with the remote certificate is passed as well, so the intermediates sent
    // by the server can be used to build the chain.
    if (jov::CertGetCertificateChain(nullptr, remote, nullptr, remote->hCertStore, &chainPara, 0, nullptr,
                                     &chain)) {
        const std::u16string name = UTF8ToUTF16(Servername);
        win::SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{sizeof ssl, win::AUTHTYPE_SERVER, 0, name.c_str()};
        win::CERT_CHAIN_POLICY_PARA policy{sizeof policy, 0, &ssl};
        win::CERT_CHAIN_POLICY_STATUS result{};
        result.cbSize = sizeof result;
        // The return value says whether the check could be carried out. The verdict is in dwError,
        // where 0 means accepted, so both have to be looked at.
        if (jov::CertVerifyCertificateChainPolicy(win::CERT_CHAIN_POLICY_SSL, chain, &policy, &result)) {
            // SChannelOpen copies this to the caller's CertStatus, so a refused certificate can be
            // told from other failures.
            CertStatus = result.dwError;
            if (result.dwError != 0)
                LastError = "CertVerifyCertificateChainPolicy.vStatus = " + Hex8(result.dwError);
            else
                ok = true;
        }
        jov::CertFreeCertificateChain(chain);
    }
    jov::CertFreeCertificateContext(remote);
    return ok;
}

bool TSSLInfo::SendPending() {
    win::SecBuffer in{0, win::SECBUFFER_TOKEN, nullptr};
    win::SecBufferDesc inDesc{win::SECBUFFER_VERSION, 1, &in};
    win::SecBuffer out{0, win::SECBUFFER_TOKEN, nullptr};
    win::SecBufferDesc outDesc{win::SECBUFFER_VERSION, 1, &out};
    uint32_t attributes = 0;
    win::TimeStamp expiry = 0;
    const win::SECURITY_STATUS status = GTable->InitializeSecurityContextW(
        &Credentials, &Context, nullptr, kContextRequirements, 0, win::SECURITY_NATIVE_DREP, &inDesc, 0,
        nullptr, &outDesc, &attributes, &expiry);
    if (IsFailure(status)) {
        // SendToken is not reached on this path, so the token has to be released here.
        if (out.pvBuffer != nullptr) GTable->FreeContextBuffer(out.pvBuffer);
        LastError = "InitializeSecurityContext returns " + Hex8(status);
        return false;
    }
    return SendToken(this, out);
}

// Returns how many decrypted bytes wait in DataBuffer, and receives and decrypts records when
// there are none. 0 means the end of the stream, -1 an error, and SChannelWouldBlock that more
// data is needed while FNoReceive is set.
int TSSLInfo::Readable() {
    if (DataCount - DataStart != 0) return DataCount - DataStart;
    DataCount = 0;
    DataStart = 0;
    if (PeerClosed) return 0;
    for (;;) {
        Error = 0;
        // Receives when the buffer is empty or the last attempt found half a record.
        // FLastIncomplete outlives the call, so the same half is not decrypted again before new
        // bytes have come.
        if (RecvCount == 0 || FLastIncomplete) {
            if (FNoReceive) return SChannelWouldBlock;
            const int n = Read();
            // The peer closed with part of a record pending, so data is missing and this must not
            // look like a normal end.
            if (n == 0 && RecvCount > 0) {
                LastError = "connection closed in the middle of a TLS record";
                return -1;
            }
            if (n <= 0) return n;
        }
        // DecryptMessage works in place and rewrites these entries: plaintext and leftover bytes
        // are then described by pointers into RecvBuffer.
        win::SecBuffer b[4] = {{static_cast<uint32_t>(RecvCount), win::SECBUFFER_DATA, RecvBuffer.data()},
                               {0, win::SECBUFFER_EMPTY, nullptr},
                               {0, win::SECBUFFER_EMPTY, nullptr},
                               {0, win::SECBUFFER_EMPTY, nullptr}};
        win::SecBufferDesc desc{win::SECBUFFER_VERSION, 4, b};
        const win::SECURITY_STATUS status = GTable->DecryptMessage(&Context, &desc, 0, nullptr);
        Error = static_cast<uint32_t>(status);
        FLastIncomplete = status == win::SEC_E_INCOMPLETE_MESSAGE;
        if (FLastIncomplete) {
            // A record longer than the buffer can never complete.
            if (static_cast<size_t>(RecvCount) >= RecvBuffer.size()) {
                LastError = "DecryptMessage returns " + Hex8(status);
                return -1;
            }
            continue;
        }
        if (status == win::SEC_I_CONTEXT_EXPIRED) {
            // The server's closure alert is the orderly end of the stream.
            PeerClosed = true;
            RecvCount = 0;
            return 0;
        }
        // The input is used up now. An EXTRA buffer in the loop below sets the count again if
        // another record has already begun.
        RecvCount = 0;
        for (int i = 1; i < 4; ++i) {
            if (b[i].BufferType == win::SECBUFFER_DATA && b[i].cbBuffer > 0) {
                const auto n = static_cast<int32_t>(b[i].cbBuffer);
                if (DataBuffer.size() < static_cast<size_t>(DataCount + n))
                    DataBuffer.resize(static_cast<size_t>(DataCount + n));
                // The plaintext lies in RecvBuffer, so it is copied out before the leftover bytes
                // are moved over it.
                std::memcpy(DataBuffer.data() + DataCount, b[i].pvBuffer, static_cast<size_t>(n));
                DataCount += n;
            } else if (b[i].BufferType == win::SECBUFFER_EXTRA && b[i].cbBuffer > 0) {
                const auto n = static_cast<int32_t>(b[i].cbBuffer);
                // With 1500 bytes received and a first record of 1000, the other 500 move to the
                // front and RecvCount becomes 500.
                std::memmove(RecvBuffer.data(), b[i].pvBuffer, static_cast<size_t>(n));
                RecvCount = n;
            }
        }
        if (status == win::SEC_I_RENEGOTIATE) {
            // A post-handshake message that wants an answer: send it and go on reading.
            if (!SendPending()) return -1;
        } else if (status != win::SEC_E_OK) {
            LastError = "DecryptMessage returns " + Hex8(status);
            return -1;
        }
        // A record without application data leaves DataCount at 0, and the loop goes on to the
        // next one. Returning 0 here would look like the end of the stream.
        if (DataCount > 0) return DataCount;
    }
}

// Asks Readable for data that can be had without touching recv. FNoReceive is a field of the
// session, so this must not run while another thread is reading.
int TSSLInfo::ReadableHeld() {
    FNoReceive = true;
    const int n = Readable();
    FNoReceive = false;
    return n;
}

int TSSLInfo::Decrypt(void* AData, int ASize) {
    const int n = Readable();
    if (n <= 0) return n;
    // Copies at most ASize bytes and leaves the rest for later. With 300 bytes ready and ASize
    // 100, three calls move DataStart to 100, 200 and 300, and the fourth makes Readable fetch new
    // data.
    const int count = std::min(n, ASize);
    std::memcpy(AData, DataBuffer.data() + DataStart, static_cast<size_t>(count));
    DataStart += count;
    return count;
}

// Returns ASize when everything was sent. After a failure, earlier chunks may already be with the
// peer, so the call cannot simply be repeated. SendBuffer is shared by all calls, so let one
// thread write at a time.
int TSSLInfo::Encrypt(const void* AData, int ASize) {
    const auto* data = static_cast<const uint8_t*>(AData);
    int done = 0;
    while (done < ASize) {
        // With a maximum of 16384, 40000 bytes go out as 16384, 16384 and 7232.
        const int chunk = std::min<int>(ASize - done, static_cast<int>(BuffSizes.cbMaximumMessage));
        std::memcpy(SendBuffer.data() + BuffSizes.cbHeader, data + done, static_cast<size_t>(chunk));
        // Header, data and trailer lie next to each other in SendBuffer, with the trailer right
        // behind the chunk even when it is short. The finished record can then go out as one
        // block.
        win::SecBuffer b[4] = {
            {BuffSizes.cbHeader, win::SECBUFFER_STREAM_HEADER, SendBuffer.data()},
            {static_cast<uint32_t>(chunk), win::SECBUFFER_DATA, SendBuffer.data() + BuffSizes.cbHeader},
            {BuffSizes.cbTrailer, win::SECBUFFER_STREAM_TRAILER,
             SendBuffer.data() + BuffSizes.cbHeader + chunk},
            {0, win::SECBUFFER_EMPTY, nullptr}};
        win::SecBufferDesc desc{win::SECBUFFER_VERSION, 4, b};
        const win::SECURITY_STATUS status = GTable->EncryptMessage(&Context, 0, &desc, 0);
        Error = static_cast<uint32_t>(status);
        if (IsFailure(status)) {
            // Writing has its own error text, so a failing write does not overwrite the LastError
            // of a read.
            WriteError = "EncryptMessage returns " + Hex8(status);
            return -1;
        }
        // The lengths are taken from the buffers after encryption, as the trailer may have turned
        // out shorter than cbTrailer.
        const int n =
            SocketSendAll(Socket, SendBuffer.data(),
                          static_cast<int>(b[0].cbBuffer + b[1].cbBuffer + b[2].cbBuffer), &WriteError);
        if (n <= 0) return n;
        done += chunk;
    }
    return ASize;
}

// Returns the protocol that the server chose. An empty string means that none was agreed on or
// that the query failed; in the second case LastError holds the reason.
std::string TSSLInfo::GetALPN() {
    const win::SECURITY_STATUS status =
        GTable->QueryContextAttributesW(&Context, win::SECPKG_ATTR_APPLICATION_PROTOCOL, &alpn_result);
    Error = static_cast<uint32_t>(status);
    if (status != win::SEC_E_OK) {
        LastError = "QueryContextAttributes(SECPKG_ATTR_APPLICATION_PROTOCOL) returns " + Hex8(status);
        return {};
    }
    if (alpn_result.ProtoNegoStatus == win::SecApplicationProtocolNegotiationStatus_Success &&
        alpn_result.ProtoNegoExt == win::SecApplicationProtocolNegotiationExt_ALPN)
        return std::string(reinterpret_cast<const char*>(alpn_result.ProtocolId), alpn_result.ProtocolIdSize);
    return {};
}

} // namespace jov
