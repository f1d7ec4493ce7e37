/*
 * Runs the client side of TLS, with OpenSSL working on memory buffers instead of a socket.
 * AcquireCredentials builds an SSL_CTX, InitializeContext feeds a session the peer's handshake
 * records one by one and returns the bytes to send, and once the handshake is done EncryptMessage
 * and DecryptMessage handle one record per call. Output that reading provokes collects in the
 * context's Control and leaves with the next InitializeContext call. GLock guards the handle
 * tables and the list of allocated buffers, each context has its own Lock, and shared pointers
 * keep an object alive while a call still uses it.
 */
#include "SspiTls.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Crypt32.h"
#include "TlsLibrary.h"
#include "Unicode.h"

namespace jov::win::sspitls {

namespace {

using tls::Calls;
using tls::TCalls;

struct TCredential {
    SSL_CTX* Ctx = nullptr;
    X509* Cert = nullptr;
    EVP_PKEY* Key = nullptr;
    ~TCredential() {
        const TCalls* c = Calls();
        if (Cert != nullptr) c->X509_free(Cert);
        if (Key != nullptr) c->EVP_PKEY_free(Key);
        if (Ctx != nullptr) c->SSL_CTX_free(Ctx);
    }
};

struct TContext {
    // A read and a write may run at once on one context; OpenSSL's object takes one call at a time.
    std::mutex Lock;
    // The SSL object owns both BIOs once SSL_set_bio has run, so In and Out are borrowed pointers
    // and only Ssl is freed.
    SSL* Ssl = nullptr;
    BIO* In = nullptr;
    BIO* Out = nullptr;
    std::shared_ptr<TCredential> Credential;
    bool Done = false;
    // Set when the handshake stopped to ask the caller for a certificate; the next
    // InitializeContext call then resumes before it reads new bytes.
    bool WantCertificate = false;
    bool CertificateAsked = false;
    // What a read made the session send (a key update, an alert), fetched by the next handshake call.
    std::vector<uint8_t> Control;
    // A record on its way to buffers that do not lie back to back.
    std::vector<uint8_t> Scratch;
    ~TContext() {
        if (Ssl != nullptr) Calls()->SSL_free(Ssl);
    }
};

// Also guards GBuffers and the handle counter. It may be taken while a context's Lock is held, as
// AllocBuffer does, so never wait for a context's Lock while holding it.
std::mutex GLock;
std::map<uintptr_t, std::shared_ptr<TCredential>> GCredentials;
std::map<uintptr_t, std::shared_ptr<TContext>> GContexts;
std::set<void*> GBuffers;
uintptr_t GNextHandle = 1;

std::shared_ptr<TCredential> FindCredential(const SecHandle* AHandle) {
    if (!IsHandle(AHandle)) return nullptr;
    std::lock_guard guard(GLock);
    auto it = GCredentials.find(AHandle->dwLower);
    return it == GCredentials.end() ? nullptr : it->second;
}

std::shared_ptr<TContext> FindContext(const SecHandle* AHandle) {
    if (!IsHandle(AHandle)) return nullptr;
    std::lock_guard guard(GLock);
    auto it = GContexts.find(AHandle->dwLower);
    return it == GContexts.end() ? nullptr : it->second;
}

// Registers the block in GBuffers, which is how FreeBuffer recognises it later. Size 0 asks for
// one byte, since malloc(0) may return null; an empty issuer list gets here that way.
void* AllocBuffer(size_t ASize) {
    void* p = std::malloc(ASize == 0 ? 1 : ASize);
    std::lock_guard guard(GLock);
    GBuffers.insert(p);
    return p;
}

SecBuffer* FindBuffer(SecBufferDesc* ADesc, uint32_t AType) {
    if (ADesc == nullptr || ADesc->pBuffers == nullptr) return nullptr;
    for (uint32_t i = 0; i < ADesc->cBuffers; ++i)
        if (ADesc->pBuffers[i].BufferType == AType) return &ADesc->pBuffers[i];
    return nullptr;
}

int ProtocolVersion(uint32_t ABit) {
    switch (ABit) {
    case SP_PROT_TLS1_2_CLIENT:
        return TLS1_2_VERSION;
    case SP_PROT_TLS1_3_CLIENT:
        return TLS1_3_VERSION;
    default:
        return 0;
    }
}

void Drain(BIO* ABio, std::vector<uint8_t>& AOut) {
    const TCalls* c = Calls();
    const size_t pending = c->BIO_ctrl(ABio, BIO_CTRL_PENDING, 0, nullptr);
    if (pending == 0) return;
    const size_t at = AOut.size();
    AOut.resize(at + pending);
    const int n = c->BIO_read(ABio, AOut.data() + at, static_cast<int>(pending));
    AOut.resize(at + static_cast<size_t>(n > 0 ? n : 0));
}

// The body length of the record at the start of the bytes, or -1 while its header is incomplete.
long RecordBody(const uint8_t* AData, size_t ACount) {
    // A record header has 5 bytes: the type, two version bytes and the body length with the high
    // byte first, so 0x01 0x02 at offsets 3 and 4 means 258.
    if (ACount < 5) return -1;
    return (static_cast<long>(AData[3]) << 8) | AData[4];
}

// OpenSSL calls this during SSL_do_handshake when the server asks for a certificate. 1 supplies
// one, 0 goes on without, and -1 pauses the handshake, which then reports
// SSL_ERROR_WANT_X509_LOOKUP and reaches the caller as SEC_I_INCOMPLETE_CREDENTIALS.
int ClientCertificate(SSL* ASsl, X509** ACert, EVP_PKEY** AKey) {
    const TCalls* c = Calls();
    auto* ctx = static_cast<TContext*>(c->SSL_get_ex_data(ASsl, 0));
    if (ctx == nullptr) return 0;
    const auto& cred = ctx->Credential;
    if (cred && cred->Cert != nullptr && cred->Key != nullptr) {
        // OpenSSL frees the two objects it receives here, so each gets an extra reference; without
        // it the credential's own would be lost.
        c->X509_up_ref(cred->Cert);
        c->EVP_PKEY_up_ref(cred->Key);
        *ACert = cred->Cert;
        *AKey = cred->Key;
        return 1;
    }
    // The first request goes back to the caller, who may bring credentials with a certificate; after that
    // the handshake goes on without one.
    if (!ctx->CertificateAsked) {
        ctx->CertificateAsked = true;
        return -1;
    }
    return 0;
}

// Hands the bytes to the caller's token buffer (one the package allocates, or the caller's own).
SECURITY_STATUS PutToken(SecBuffer* AOut, bool AAllocate, const std::vector<uint8_t>& AToken) {
    if (AOut == nullptr) return AToken.empty() ? SEC_E_OK : SEC_E_INVALID_HANDLE;
    if (AAllocate) {
        if (AToken.empty()) {
            AOut->pvBuffer = nullptr;
            AOut->cbBuffer = 0;
            return SEC_E_OK;
        }
        AOut->pvBuffer = AllocBuffer(AToken.size());
    } else if (AOut->pvBuffer == nullptr || AOut->cbBuffer < AToken.size()) {
        return SEC_E_BUFFER_TOO_SMALL;
    }
    if (!AToken.empty()) std::memcpy(AOut->pvBuffer, AToken.data(), AToken.size());
    AOut->cbBuffer = static_cast<uint32_t>(AToken.size());
    return SEC_E_OK;
}

bool IsIPLiteral(const std::string& AName) {
    return AName.find(':') != std::string::npos ||
           AName.find_first_not_of("0123456789.") == std::string::npos;
}

// The ALPN list of a SECBUFFER_APPLICATION_PROTOCOLS buffer, checked against the buffer's size.
bool SetALPN(SSL* ASsl, const SecBuffer& ABuffer) {
    const auto* p = static_cast<const uint8_t*>(ABuffer.pvBuffer);
    size_t n = ABuffer.cbBuffer;
    if (p == nullptr || n < 4) return false;
    // For the single protocol "h2" the buffer has 13 bytes: the total 9, the extension in 4 bytes,
    // the list size 3 in 2 bytes, then 2, 'h', '2'. The loop takes 6 + 3 from n and ends at 0. The
    // fields are copied with memcpy because the packed lists may be unaligned.
    uint32_t lists = 0;
    std::memcpy(&lists, p, 4);
    if (lists > n - 4) return false;
    p += 4;
    n = lists;
    while (n >= 6) {
        uint32_t ext = 0;
        uint16_t size = 0;
        std::memcpy(&ext, p, 4);
        std::memcpy(&size, p + 4, 2);
        if (size > n - 6) return false;
        const uint8_t* list = p + 6;
        if (ext == SecApplicationProtocolNegotiationExt_ALPN && size > 0) {
            // Walks the length-prefixed names and refuses an empty one or one that runs past the
            // list. With "h2" and "http/1.1" size is 12 and i goes 0, 3, 12.
            for (size_t i = 0; i < size; i += 1 + list[i])
                if (list[i] == 0 || i + 1 + list[i] > size) return false;
            if (Calls()->SSL_set_alpn_protos(ASsl, list, size) != 0) return false;
        }
        p += 6 + size;
        n -= 6 + size;
    }
    return n == 0;
}

} // namespace

bool IsPackage(const char16_t* AName) {
    return AName != nullptr && std::u16string_view(AName) == UNISP_NAME_W;
}

SECURITY_STATUS AcquireCredentials(uint32_t fCredentialUse, void* pAuthData, PCredHandle phCredential,
                                   TimeStamp* ptsExpiry) {
    const TCalls* c = Calls();
    if (c == nullptr) return SEC_E_SECPKG_NOT_FOUND;
    if (phCredential == nullptr) return SEC_E_INVALID_HANDLE;
    // The package is a client only.
    if (fCredentialUse != SECPKG_CRED_OUTBOUND) return SEC_E_UNSUPPORTED_FUNCTION;
    auto* sc = static_cast<const SCHANNEL_CRED*>(pAuthData);
    if (sc != nullptr && sc->dwVersion != SCHANNEL_CRED_VERSION) return SEC_E_UNSUPPORTED_FUNCTION;
    auto cred = std::make_shared<TCredential>();
    cred->Ctx = c->SSL_CTX_new(c->TLS_client_method());
    if (cred->Ctx == nullptr) return SEC_E_INTERNAL_ERROR;
    // Versions before TLS 1.2 are never enabled; of the bits asked for, the lowest and highest left decide.
    int low = 0, high = 0;
    // Without protocol bits the minimum is TLS 1.2 and no maximum is set. 0x2800 gives 1.2 to 1.3,
    // 0x800 gives 1.2 alone, and 0x80 alone asks for TLS 1.0 and ends in SEC_E_ALGORITHM_MISMATCH.
    // The loop must list the versions in ascending order.
    const uint32_t bits = sc != nullptr ? sc->grbitEnabledProtocols : 0;
    for (uint32_t bit : {SP_PROT_TLS1_2_CLIENT, SP_PROT_TLS1_3_CLIENT}) {
        if ((bits & bit) == 0) continue;
        if (low == 0) low = ProtocolVersion(bit);
        high = ProtocolVersion(bit);
    }
    if (bits != 0 && low == 0) return SEC_E_ALGORITHM_MISMATCH;
    c->SSL_CTX_ctrl(cred->Ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, low != 0 ? low : TLS1_2_VERSION, nullptr);
    if (high != 0) c->SSL_CTX_ctrl(cred->Ctx, SSL_CTRL_SET_MAX_PROTO_VERSION, high, nullptr);
    // A renegotiation request is refused with a warning alert; the connection goes on.
    c->SSL_CTX_set_options(cred->Ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    c->SSL_CTX_set_client_cert_cb(cred->Ctx, &ClientCertificate);
    if (sc != nullptr && sc->cCreds > 0 && sc->paCred != nullptr) {
        // Only the first certificate is used, and it needs its private key. Both are checked
        // before either is stored, so the early return leaves the destructor nothing but the
        // SSL_CTX to free.
        PCCERT_CONTEXT cert = sc->paCred[0];
        X509* x = CertContextX509(cert);
        EVP_PKEY* key = CertContextKey(cert);
        if (x == nullptr || key == nullptr) return SEC_E_NO_CREDENTIALS;
        c->X509_up_ref(x);
        c->EVP_PKEY_up_ref(key);
        cred->Cert = x;
        cred->Key = key;
    }
    std::lock_guard guard(GLock);
    const uintptr_t h = GNextHandle++;
    GCredentials[h] = std::move(cred);
    phCredential->dwLower = h;
    phCredential->dwUpper = SspiTlsHandleTag;
    if (ptsExpiry != nullptr) *ptsExpiry = INT64_MAX;
    return SEC_E_OK;
}

// Erasing drops the table's reference only; contexts started with this credential keep theirs and
// go on working.
SECURITY_STATUS FreeCredentials(PCredHandle phCredential) {
    std::lock_guard guard(GLock);
    return GCredentials.erase(phCredential->dwLower) == 1 ? SEC_E_OK : SEC_E_INVALID_HANDLE;
}

SECURITY_STATUS InitializeContext(PCredHandle phCredential, PCtxtHandle phContext,
                                  const char16_t* pszTargetName, uint32_t fContextReq, SecBufferDesc* pInput,
                                  PCtxtHandle phNewContext, SecBufferDesc* pOutput, uint32_t* pfContextAttr,
                                  TimeStamp* ptsExpiry) {
    const TCalls* c = Calls();
    if (c == nullptr) return SEC_E_SECPKG_NOT_FOUND;
    std::shared_ptr<TCredential> cred = FindCredential(phCredential);
    const bool allocate = (fContextReq & ISC_REQ_ALLOCATE_MEMORY) != 0;
    SecBuffer* out = FindBuffer(pOutput, SECBUFFER_TOKEN);
    if (pfContextAttr != nullptr) *pfContextAttr = fContextReq;
    if (ptsExpiry != nullptr) *ptsExpiry = INT64_MAX;
    std::vector<uint8_t> token;

    if (phContext == nullptr) {
        if (!cred) return SEC_E_INVALID_HANDLE;
        auto ctx = std::make_shared<TContext>();
        ctx->Credential = cred;
        ctx->Ssl = c->SSL_new(cred->Ctx);
        ctx->In = c->BIO_new(c->BIO_s_mem());
        ctx->Out = c->BIO_new(c->BIO_s_mem());
        if (ctx->Ssl == nullptr || ctx->In == nullptr || ctx->Out == nullptr) return SEC_E_INTERNAL_ERROR;
        c->SSL_set_bio(ctx->Ssl, ctx->In, ctx->Out);
        // ClientCertificate gets only the SSL, so slot 0 leads it back to the context. The raw
        // pointer stays valid because that context's destructor is what frees the SSL.
        c->SSL_set_ex_data(ctx->Ssl, 0, ctx.get());
        c->SSL_set_connect_state(ctx->Ssl);
        const std::string target = pszTargetName != nullptr ? UTF16ToUTF8(pszTargetName) : std::string();
        // RFC 6066 3: no IP literals in server_name.
        if (!target.empty() && !IsIPLiteral(target))
            c->SSL_ctrl(ctx->Ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                        const_cast<char*>(target.c_str()));
        if (const SecBuffer* alpn = FindBuffer(pInput, SECBUFFER_APPLICATION_PROTOCOLS))
            if (!SetALPN(ctx->Ssl, *alpn)) return SEC_E_INVALID_TOKEN;
        // In is still empty, so the handshake writes its first message to Out and then asks for
        // input. Any result but SSL_ERROR_WANT_READ is a failure at this point.
        const int r = c->SSL_do_handshake(ctx->Ssl);
        if (r == 1 || c->SSL_get_error(ctx->Ssl, r) != SSL_ERROR_WANT_READ) {
            c->ERR_clear_error();
            return SEC_E_INTERNAL_ERROR;
        }
        Drain(ctx->Out, token);
        const SECURITY_STATUS put = PutToken(out, allocate, token);
        if (put != SEC_E_OK) return put;
        // Taken only after PutToken, which may lock GLock itself in AllocBuffer; the mutex is not
        // recursive. Registering last also means that a failed call leaves no handle behind.
        std::lock_guard guard(GLock);
        const uintptr_t h = GNextHandle++;
        GContexts[h] = std::move(ctx);
        if (phNewContext != nullptr) {
            phNewContext->dwLower = h;
            phNewContext->dwUpper = SspiTlsHandleTag;
        }
        return SEC_I_CONTINUE_NEEDED;
    }

    std::shared_ptr<TContext> ctx = FindContext(phContext);
    if (!ctx) return SEC_E_INVALID_HANDLE;
    std::lock_guard guard(ctx->Lock);
    // New credentials (with a client certificate) replace those the context started with.
    if (cred) ctx->Credential = cred;
    SecBuffer* in = FindBuffer(pInput, SECBUFFER_TOKEN);
    const auto* data = in != nullptr ? static_cast<uint8_t*>(in->pvBuffer) : nullptr;
    const size_t count = data != nullptr ? in->cbBuffer : 0;
    SECURITY_STATUS status;
    size_t used = 0;
    long missing = 0;
    if (ctx->Done) {
        // After the handshake a call hands out what the session has to send.
        token.swap(ctx->Control);
        status = SEC_E_OK;
    } else {
        enum { kNeed, kDone, kCert, kFail } step = kNeed;
        auto run = [&] {
            const int r = c->SSL_do_handshake(ctx->Ssl);
            if (r == 1) return kDone;
            const int e = c->SSL_get_error(ctx->Ssl, r);
            if (e == SSL_ERROR_WANT_READ) return kNeed;
            if (e == SSL_ERROR_WANT_X509_LOOKUP) return kCert;
            return kFail;
        };
        // The earlier call already consumed the record with the certificate request, so the
        // handshake must resume without new input. OpenSSL asks ClientCertificate again, which now
        // supplies a certificate or lets the handshake go on without one.
        if (ctx->WantCertificate) {
            ctx->WantCertificate = false;
            step = run();
        }
        // One record at a time, as long as the handshake wants more and whole records are there.
        while (step == kNeed) {
            // Feeding single records keeps OpenSSL from swallowing application data that follows
            // the last handshake record; those bytes stay unused and go back as SECBUFFER_EXTRA.
            const long body = RecordBody(data + used, count - used);
            if (body < 0 || count - used < static_cast<size_t>(5 + body)) {
                // With 3 bytes present, 2 are missing from the header; with a body of 100 and 60
                // bytes present, 105 - 60 = 45 are missing.
                missing = body < 0 ? static_cast<long>(5 - (count - used))
                                   : static_cast<long>(5 + body - (count - used));
                break;
            }
            if (static_cast<unsigned long>(body) > TLS_MAX_RECORD_BODY) {
                step = kFail;
                break;
            }
            c->BIO_write(ctx->In, data + used, static_cast<int>(5 + body));
            used += static_cast<size_t>(5 + body);
            step = run();
        }
        // OpenSSL's error queue belongs to the thread, and a leftover entry could make a later
        // SSL_get_error report a failure for another session.
        c->ERR_clear_error();
        switch (step) {
        case kDone:
            ctx->Done = true;
            status = SEC_E_OK;
            break;
        case kCert:
            ctx->WantCertificate = true;
            status = SEC_I_INCOMPLETE_CREDENTIALS;
            break;
        case kFail:
            status = SEC_E_ILLEGAL_MESSAGE;
            break;
        default:
            status = used == 0 ? SEC_E_INCOMPLETE_MESSAGE : SEC_I_CONTINUE_NEEDED;
        }
        // Runs after a failure too, so that an alert OpenSSL wrote can reach the caller along with
        // SEC_E_ILLEGAL_MESSAGE.
        Drain(ctx->Out, token);
    }
    if (in != nullptr && pInput->cBuffers > 1) {
        SecBuffer& second = pInput->pBuffers[1];
        if (status == SEC_E_INCOMPLETE_MESSAGE) {
            second = SecBuffer{static_cast<uint32_t>(missing), SECBUFFER_MISSING, nullptr};
        } else if (used < count && status != SEC_E_ILLEGAL_MESSAGE) {
            // The pointer is the start of the input, and the count tells where the rest lies: with
            // 260 of 300 bytes used, cbBuffer is 40 and the rest begins at offset 260. After the
            // handshake no input is read, so all of it comes back.
            second = SecBuffer{static_cast<uint32_t>(count - used), SECBUFFER_EXTRA, in->pvBuffer};
        }
    }
    const SECURITY_STATUS put = PutToken(out, allocate, token);
    return put != SEC_E_OK ? put : status;
}

SECURITY_STATUS DeleteContext(PCtxtHandle phContext) {
    // Declared outside the locked block, so the session is freed after GLock is released, or
    // later, when a call in progress on another thread drops its reference.
    std::shared_ptr<TContext> ctx;
    {
        std::lock_guard guard(GLock);
        auto it = GContexts.find(phContext->dwLower);
        if (it == GContexts.end()) return SEC_E_INVALID_HANDLE;
        ctx = std::move(it->second);
        GContexts.erase(it);
    }
    return SEC_E_OK;
}

SECURITY_STATUS QueryAttributes(PCtxtHandle phContext, uint32_t ulAttribute, void* pBuffer) {
    const TCalls* c = Calls();
    std::shared_ptr<TContext> ctx = FindContext(phContext);
    if (!ctx || c == nullptr) return SEC_E_INVALID_HANDLE;
    if (pBuffer == nullptr) return SEC_E_INVALID_TOKEN;
    std::lock_guard guard(ctx->Lock);
    switch (ulAttribute) {
    case SECPKG_ATTR_STREAM_SIZES: {
        if (!ctx->Done) return SEC_E_INVALID_HANDLE;
        // These values fit a 16-byte tag and no explicit nonce, as with ChaCha20 in TLS 1.2.
        // Callers reserve room by them, and EncryptMessage answers SEC_E_BUFFER_TOO_SMALL when a
        // record does not fit.
        SecPkgContext_StreamSizes sizes{5, 16, 16384, 4, 1};
        const SSL_CIPHER* cipher = c->SSL_get_current_cipher(ctx->Ssl);
        if (c->SSL_version(ctx->Ssl) == TLS1_3_VERSION) {
            sizes.cbTrailer = 17; // the tag and the inner content type
        } else if (cipher != nullptr && c->SSL_CIPHER_is_aead(cipher)) {
            // GCM and CCM carry an explicit 8-byte nonce (RFC 5288 3); ChaCha20 does not (RFC 7905 2).
            if (c->SSL_CIPHER_get_cipher_nid(cipher) != NID_chacha20_poly1305) sizes.cbHeader = 13;
        } else if (cipher != nullptr) {
            // CBC ciphers put an IV before the data and a MAC and padding after it. AES-128-CBC
            // with SHA-1 gives a header of 5 + 16 = 21 and a trailer of 20 + 16 = 36. If a lookup
            // fails, 16 and 64 serve as generous sizes.
            const EVP_CIPHER* evp =
                c->EVP_get_cipherbyname(c->OBJ_nid2sn(c->SSL_CIPHER_get_cipher_nid(cipher)));
            const EVP_MD* md = c->EVP_get_digestbyname(c->OBJ_nid2sn(c->SSL_CIPHER_get_digest_nid(cipher)));
            const int block = evp != nullptr ? c->EVP_CIPHER_get_block_size(evp) : 16;
            sizes.cbHeader =
                5 + static_cast<uint32_t>(evp != nullptr ? c->EVP_CIPHER_get_iv_length(evp) : 16);
            sizes.cbTrailer = static_cast<uint32_t>((md != nullptr ? c->EVP_MD_get_size(md) : 64) + block);
            sizes.cbBlockSize = static_cast<uint32_t>(block);
        }
        *static_cast<SecPkgContext_StreamSizes*>(pBuffer) = sizes;
        return SEC_E_OK;
    }
    case SECPKG_ATTR_APPLICATION_PROTOCOL: {
        auto* result = static_cast<SecPkgContext_ApplicationProtocol*>(pBuffer);
        *result = SecPkgContext_ApplicationProtocol{};
        const unsigned char* proto = nullptr;
        unsigned int len = 0;
        // The name belongs to the session, so it is copied. Without an agreed protocol the zeroed
        // result goes back with SEC_E_OK.
        c->SSL_get0_alpn_selected(ctx->Ssl, &proto, &len);
        if (proto != nullptr && len > 0 && len <= sizeof result->ProtocolId) {
            result->ProtoNegoStatus = SecApplicationProtocolNegotiationStatus_Success;
            result->ProtoNegoExt = SecApplicationProtocolNegotiationExt_ALPN;
            result->ProtocolIdSize = static_cast<uint8_t>(len);
            std::memcpy(result->ProtocolId, proto, len);
        }
        return SEC_E_OK;
    }
    case SECPKG_ATTR_REMOTE_CERT_CONTEXT: {
        X509* peer = c->SSL_get1_peer_certificate(ctx->Ssl);
        if (peer == nullptr) return SEC_E_CERT_UNKNOWN;
        *static_cast<PCCERT_CONTEXT*>(pBuffer) =
            CertContextFromPeer(peer, c->SSL_get_peer_cert_chain(ctx->Ssl));
        c->X509_free(peer);
        return SEC_E_OK;
    }
    case SECPKG_ATTR_ISSUER_LIST_EX: {
        auto* list = static_cast<SecPkgContext_IssuerListInfoEx*>(pBuffer);
        auto* names = reinterpret_cast<OPENSSL_STACK*>(c->SSL_get_client_CA_list(ctx->Ssl));
        const int n = names != nullptr ? c->OPENSSL_sk_num(names) : 0;
        std::vector<std::vector<uint8_t>> ders;
        size_t total = 0;
        for (int i = 0; i < n; ++i) {
            unsigned char* der = nullptr;
            // With a null der OpenSSL allocates the encoding itself, so its own function must free
            // it. Names that fail to encode are left out, which is why the count returned comes
            // from ders and not from n.
            const int len = c->i2d_X509_NAME(static_cast<X509_NAME*>(c->OPENSSL_sk_value(names, i)), &der);
            if (len <= 0) continue;
            ders.emplace_back(der, der + len);
            Calls()->CRYPTO_free(der, __FILE__, __LINE__);
            total += static_cast<size_t>(len);
        }
        // One block, so FreeContextBuffer releases the list and its names together.
        auto* block = static_cast<uint8_t*>(AllocBuffer(ders.size() * sizeof(CRYPT_DATA_BLOB) + total));
        auto* blobs = reinterpret_cast<CRYPT_DATA_BLOB*>(block);
        // The blob array goes first, where the start of the block gives it the right alignment,
        // and the names follow. With 16-byte blobs, two names of 30 and 50 bytes take 112 bytes
        // and lie at offsets 32 and 62.
        uint8_t* at = block + ders.size() * sizeof(CRYPT_DATA_BLOB);
        for (size_t i = 0; i < ders.size(); ++i) {
            std::memcpy(at, ders[i].data(), ders[i].size());
            blobs[i] = CRYPT_DATA_BLOB{static_cast<uint32_t>(ders[i].size()), at};
            at += ders[i].size();
        }
        list->aIssuers = blobs;
        list->cIssuers = static_cast<uint32_t>(ders.size());
        return SEC_E_OK;
    }
    default:
        return SEC_E_UNSUPPORTED_FUNCTION;
    }
}

SECURITY_STATUS EncryptMessage(PCtxtHandle phContext, uint32_t /*fQOP*/, SecBufferDesc* pMessage,
                               uint32_t /*MessageSeqNo*/) {
    const TCalls* c = Calls();
    std::shared_ptr<TContext> ctx = FindContext(phContext);
    if (!ctx || c == nullptr) return SEC_E_INVALID_HANDLE;
    SecBuffer* header = FindBuffer(pMessage, SECBUFFER_STREAM_HEADER);
    SecBuffer* data = FindBuffer(pMessage, SECBUFFER_DATA);
    SecBuffer* trailer = FindBuffer(pMessage, SECBUFFER_STREAM_TRAILER);
    if (header == nullptr || data == nullptr || trailer == nullptr) return SEC_E_INVALID_TOKEN;
    // One record carries at most 16384 plain bytes; a longer write would produce several, which
    // the three buffers are not meant to hold.
    if (data->cbBuffer == 0 || data->cbBuffer > 16384) return SEC_E_INVALID_TOKEN;
    std::lock_guard guard(ctx->Lock);
    if (!ctx->Done) return SEC_E_INVALID_HANDLE;
    // Older output moves to Control first, so that the pending count after SSL_write measures the
    // new record alone.
    Drain(ctx->Out, ctx->Control);
    if (c->SSL_write(ctx->Ssl, data->pvBuffer, static_cast<int>(data->cbBuffer)) <= 0) {
        c->ERR_clear_error();
        return SEC_E_INTERNAL_ERROR;
    }
    const size_t record = c->BIO_ctrl(ctx->Out, BIO_CTRL_PENDING, 0, nullptr);
    if (record > static_cast<size_t>(header->cbBuffer) + data->cbBuffer + trailer->cbBuffer) {
        // The record is already in Out, so it is taken out and dropped; left there, the next call
        // would move it to Control as something to send.
        ctx->Scratch.clear();
        Drain(ctx->Out, ctx->Scratch);
        return SEC_E_BUFFER_TOO_SMALL;
    }
    // The record fills the header, data and trailer buffers in turn; where they lie back to back (the
    // caller's send buffer) it is read straight into them.
    auto* start = static_cast<uint8_t*>(header->pvBuffer);
    const bool contiguous = start + header->cbBuffer == data->pvBuffer &&
                            static_cast<uint8_t*>(data->pvBuffer) + data->cbBuffer == trailer->pvBuffer;
    const uint8_t* bytes = start;
    if (contiguous) {
        c->BIO_read(ctx->Out, start, static_cast<int>(record));
    } else {
        ctx->Scratch.clear();
        Drain(ctx->Out, ctx->Scratch);
        bytes = ctx->Scratch.data();
    }
    size_t at = 0;
    for (SecBuffer* b : {header, data, trailer}) {
        // The trailer takes whatever is left, which fits because the total was checked above. With
        // TLS 1.2 AES-GCM, 100 bytes of data give a record of 129, split into 13, 100 and 16.
        const size_t n = b == trailer ? record - at : std::min<size_t>(b->cbBuffer, record - at);
        if (!contiguous) std::memcpy(b->pvBuffer, bytes + at, n);
        b->cbBuffer = static_cast<uint32_t>(n);
        at += n;
    }
    return SEC_E_OK;
}

// Decrypts the first record in place and rewrites the four buffers as header, data, trailer and
// the bytes after the record. An incomplete record leaves buffers[0] as it was, so the caller can
// append bytes and call again.
SECURITY_STATUS DecryptMessage(PCtxtHandle phContext, SecBufferDesc* pMessage, uint32_t /*MessageSeqNo*/,
                               uint32_t* pfQOP) {
    const TCalls* c = Calls();
    std::shared_ptr<TContext> ctx = FindContext(phContext);
    if (!ctx || c == nullptr) return SEC_E_INVALID_HANDLE;
    if (pMessage == nullptr || pMessage->cBuffers < 4) return SEC_E_INVALID_TOKEN;
    SecBuffer* buffers = pMessage->pBuffers;
    if (buffers[0].BufferType != SECBUFFER_DATA) return SEC_E_INVALID_TOKEN;
    if (pfQOP != nullptr) *pfQOP = 0;
    auto* p = static_cast<uint8_t*>(buffers[0].pvBuffer);
    const size_t count = p != nullptr ? buffers[0].cbBuffer : 0;
    const long body = RecordBody(p, count);
    if (body < 0 || count < static_cast<size_t>(5 + body)) {
        const long missing = body < 0 ? static_cast<long>(5 - count) : static_cast<long>(5 + body - count);
        buffers[1] = SecBuffer{static_cast<uint32_t>(missing), SECBUFFER_MISSING, nullptr};
        return SEC_E_INCOMPLETE_MESSAGE;
    }
    if (static_cast<unsigned long>(body) > TLS_MAX_RECORD_BODY) return SEC_E_ILLEGAL_MESSAGE;
    const size_t record = static_cast<size_t>(5 + body);
    std::lock_guard guard(ctx->Lock);
    if (!ctx->Done) return SEC_E_INVALID_HANDLE;
    // OpenSSL reads the record from the caller's buffer itself (the handshake's buffer is not needed any
    // more): one copy less on every record.
    BIO* in = c->BIO_new_mem_buf(p, static_cast<int>(record));
    if (in == nullptr) return SEC_E_INSUFFICIENT_MEMORY;
    // Its end means "more to come", as with the handshake's buffer.
    c->BIO_ctrl(in, BIO_C_SET_BUF_MEM_EOF_RETURN, -1, nullptr);
    // The session frees the BIO it had and owns the new one, so In must change along with it or it
    // would point to freed memory.
    c->SSL_set0_rbio(ctx->Ssl, in);
    ctx->In = in;
    SECURITY_STATUS status = SEC_E_OK;
    // The record's bytes are in OpenSSL's buffer now: the plain text goes in place, after the header (it is
    // never longer than the record's body).
    size_t plain = 0;
    const size_t room = record - 5;
    // Reads until OpenSSL asks for more input. A record may hold no application data, such as a
    // session ticket; then the first read ends with SSL_ERROR_WANT_READ and plain stays 0, which
    // is no error.
    for (;;) {
        const int n = plain < room ? c->SSL_read(ctx->Ssl, p + 5 + plain, static_cast<int>(room - plain)) : 0;
        if (plain >= room) break;
        if (n > 0) {
            plain += static_cast<size_t>(n);
            continue;
        }
        const int e = c->SSL_get_error(ctx->Ssl, n);
        if (e == SSL_ERROR_WANT_READ) break;
        // A close_notify: the peer's orderly end.
        status = e == SSL_ERROR_ZERO_RETURN ? SEC_I_CONTEXT_EXPIRED : SEC_E_DECRYPT_FAILURE;
        break;
    }
    // A key update the peer asked for is answered now, not ahead of the next record we encrypt
    // (RFC 8446 4.6.3).
    // OpenSSL sends it at its next write; a write of nothing makes that now.
    if (status == SEC_E_OK && c->SSL_get_key_update_type(ctx->Ssl) != SSL_KEY_UPDATE_NONE)
        c->SSL_write(ctx->Ssl, p, 0);
    c->ERR_clear_error();
    // A TLS 1.3 record with 100 plain bytes has 122 in all: header 5, data at p + 5, trailer 17 at
    // p + 105. If 200 bytes came in, the last 78 are extra at p + 122. An explicit nonce enlarges
    // the trailer here, not the header.
    buffers[0] = SecBuffer{5, SECBUFFER_STREAM_HEADER, p};
    buffers[1] = SecBuffer{static_cast<uint32_t>(plain), SECBUFFER_DATA, p + 5};
    buffers[2] =
        SecBuffer{static_cast<uint32_t>(record - 5 - plain), SECBUFFER_STREAM_TRAILER, p + 5 + plain};
    buffers[3] = count > record
                     ? SecBuffer{static_cast<uint32_t>(count - record), SECBUFFER_EXTRA, p + record}
                     : SecBuffer{0, SECBUFFER_EMPTY, nullptr};
    // A post-handshake message that wants an answer (a key update, a refused renegotiation): the caller
    // fetches it with a handshake call and sends it.
    Drain(ctx->Out, ctx->Control);
    // The plain text in buffers[1] is valid with SEC_I_RENEGOTIATE as well. An expired or failed
    // status is kept, while the output waits in Control all the same.
    if (status == SEC_E_OK && !ctx->Control.empty()) status = SEC_I_RENEGOTIATE;
    return status;
}

bool FreeBuffer(void* pvContextBuffer) {
    {
        std::lock_guard guard(GLock);
        // The entry must go before the memory is freed: afterwards malloc may give the same
        // address to another thread, whose new entry would be erased instead. False tells the
        // caller that the pointer did not come from AllocBuffer.
        if (GBuffers.erase(pvContextBuffer) == 0) return false;
    }
    std::free(pvContextBuffer);
    return true;
}

} // namespace jov::win::sspitls
