/*
 * Answers the security provider's calls for two packages through one function table, which a
 * caller reaches by loading the library and asking for InitSecurityInterface. NTLM is handled
 * here: an identity becomes a credential handle, the first InitializeContext call returns the
 * negotiate message and the second turns the server's challenge into the authenticate message.
 * Calls that name the TLS package or carry one of its handles go on to sspitls. NTLM handles are
 * numbers that index tables guarded by GLock, and the messages come from routines that must be
 * installed before credentials are acquired.
 */
#include "Sspi.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "SspiTls.h"
#include "Unicode.h"

namespace jov::win {

struct TSecurityLibrary {
    int Loads = 1;
};

namespace {

// The texts are UTF-8 copies made when the credential is acquired, so the caller's identity
// structure is not needed afterwards.
struct TCredential {
    bool HasIdentity = false;
    std::string User, Domain, Password;
};

// InitializeContext works on a copy of this record and stores it back only on success, so a failed
// call does not advance State.
struct TContext {
    uintptr_t Credential = 0;
    int State = 0; // 1: negotiate sent, 2: authenticated
};

// A package record and its texts in one allocation, so FreeContextBuffer releases both.
struct TPackageBlock {
    // Must stay the first member: callers get the address of Info, and FreeBuffer casts that same
    // address back to the block.
    SecPkgInfoW Info;
    char16_t Name[5];
    char16_t Comment[13];
};

// Only the pointer is kept, so the routines must outlive their use; null makes the NTLM package
// answer as not found.
std::atomic<const TSspiNTLMRoutines*> GRoutines{nullptr};
std::mutex GLock;
std::map<uintptr_t, TCredential> GCredentials;
std::map<uintptr_t, TContext> GContexts;
// Credentials and contexts draw from the same counter, which starts at 1, so 0 is not handed out
// as a handle.
uintptr_t GNextHandle = 1;

const std::u16string GNTLM = u"NTLM";

bool IsNTLM(const char16_t* AName) {
    return AName != nullptr && std::u16string_view(AName) == GNTLM;
}

std::string Text(const char16_t* AData, uint32_t ALength) {
    return AData == nullptr ? std::string() : UTF16ToUTF8(AData, ALength);
}

SECURITY_STATUS AcquireCredentials(const char16_t* /*pszPrincipal*/, const char16_t* pszPackage,
                                   uint32_t fCredentialUse, void* /*pvLogonId*/, void* pAuthData,
                                   void* /*pGetKeyFn*/, void* /*pvGetKeyArgument*/, PCredHandle phCredential,
                                   TimeStamp* ptsExpiry) {
    if (phCredential == nullptr) return SEC_E_INVALID_HANDLE;
    if (sspitls::IsPackage(pszPackage))
        return sspitls::AcquireCredentials(fCredentialUse, pAuthData, phCredential, ptsExpiry);
    if (!IsNTLM(pszPackage) || GRoutines.load() == nullptr) return SEC_E_SECPKG_NOT_FOUND;
    if (fCredentialUse < SECPKG_CRED_INBOUND || fCredentialUse > SECPKG_CRED_BOTH)
        return SEC_E_UNSUPPORTED_FUNCTION;
    // No logon session holds credentials here: the current user's are missing, as on a provider that
    // has none for the caller.
    if (pAuthData == nullptr) return SEC_E_NO_CREDENTIALS;
    auto* id = static_cast<const SEC_WINNT_AUTH_IDENTITY_W*>(pAuthData);
    // The flags must equal the UTF-16 value exactly, since the texts are read as UTF-16 below.
    if (id->Flags != SEC_WINNT_AUTH_IDENTITY_UNICODE) return SEC_E_UNSUPPORTED_FUNCTION;
    TCredential cred;
    cred.HasIdentity = true;
    cred.User = Text(id->User, id->UserLength);
    cred.Domain = Text(id->Domain, id->DomainLength);
    cred.Password = Text(id->Password, id->PasswordLength);
    std::lock_guard guard(GLock);
    uintptr_t h = GNextHandle++;
    GCredentials[h] = std::move(cred);
    phCredential->dwLower = h;
    // Both packages number their handles from 1, so dwUpper tells them apart: 0 here,
    // SspiTlsHandleTag for the TLS package.
    phCredential->dwUpper = 0;
    if (ptsExpiry != nullptr) *ptsExpiry = INT64_MAX;
    return SEC_E_OK;
}

// Each InitializeContext call looks the credential up again, so freeing it between the two NTLM
// steps makes the second one fail with SEC_E_INVALID_HANDLE. A second free of the same handle
// fails likewise.
SECURITY_STATUS FreeCredentials(PCredHandle phCredential) {
    if (phCredential == nullptr) return SEC_E_INVALID_HANDLE;
    if (sspitls::IsHandle(phCredential)) return sspitls::FreeCredentials(phCredential);
    std::lock_guard guard(GLock);
    return GCredentials.erase(phCredential->dwLower) == 1 ? SEC_E_OK : SEC_E_INVALID_HANDLE;
}

SecBuffer* TokenBuffer(SecBufferDesc* ADesc) {
    if (ADesc == nullptr || ADesc->pBuffers == nullptr) return nullptr;
    for (uint32_t i = 0; i < ADesc->cBuffers; ++i)
        if (ADesc->pBuffers[i].BufferType == SECBUFFER_TOKEN) return &ADesc->pBuffers[i];
    return nullptr;
}

// A null phContext starts a conversation and yields the negotiate message with
// SEC_I_CONTINUE_NEEDED; a known one in state 1 takes the challenge from pInput and yields the
// authenticate message with SEC_E_OK. A further call on that context gets SEC_E_OUT_OF_SEQUENCE.
SECURITY_STATUS InitializeContext(PCredHandle phCredential, PCtxtHandle phContext,
                                  const char16_t* pszTargetName, uint32_t fContextReq, uint32_t /*Reserved1*/,
                                  uint32_t /*TargetDataRep*/, SecBufferDesc* pInput, uint32_t /*Reserved2*/,
                                  PCtxtHandle phNewContext, SecBufferDesc* pOutput, uint32_t* pfContextAttr,
                                  TimeStamp* ptsExpiry) {
    // Either handle decides, because a later TLS call may pass the context without a credential.
    if (sspitls::IsHandle(phCredential) || sspitls::IsHandle(phContext))
        return sspitls::InitializeContext(phCredential, phContext, pszTargetName, fContextReq, pInput,
                                          phNewContext, pOutput, pfContextAttr, ptsExpiry);
    const TSspiNTLMRoutines* routines = GRoutines.load();
    if (routines == nullptr) return SEC_E_SECPKG_NOT_FOUND;
    SecBuffer* out = TokenBuffer(pOutput);
    if (phCredential == nullptr || out == nullptr) return SEC_E_INVALID_HANDLE;
    TCredential cred;
    TContext ctx;
    {
        // The records are copied out under the lock, so the routines run without holding it.
        std::lock_guard guard(GLock);
        auto c = GCredentials.find(phCredential->dwLower);
        if (c == GCredentials.end()) return SEC_E_INVALID_HANDLE;
        cred = c->second;
        if (phContext != nullptr) {
            auto x = GContexts.find(phContext->dwLower);
            if (x == GContexts.end()) return SEC_E_INVALID_HANDLE;
            ctx = x->second;
        }
    }
    std::vector<uint8_t> token;
    SECURITY_STATUS status;
    try {
        if (phContext == nullptr) {
            token = routines->Negotiate(cred.Domain);
            ctx.Credential = phCredential->dwLower;
            ctx.State = 1;
            status = SEC_I_CONTINUE_NEEDED;
        } else {
            if (ctx.State != 1) return SEC_E_OUT_OF_SEQUENCE;
            SecBuffer* in = TokenBuffer(pInput);
            if (in == nullptr || in->pvBuffer == nullptr || in->cbBuffer == 0) return SEC_E_INVALID_TOKEN;
            const auto* p = static_cast<const uint8_t*>(in->pvBuffer);
            token = routines->Authenticate(std::vector<uint8_t>(p, p + in->cbBuffer), cred.Domain, cred.User,
                                           cred.Password);
            ctx.State = 2;
            status = SEC_E_OK;
        }
    } catch (...) {
        return SEC_E_INVALID_TOKEN;
    }
    // Nothing is stored before this check, so with a buffer that is too small the context keeps
    // its state and the same step can be repeated with a larger one.
    if (token.size() > out->cbBuffer || out->pvBuffer == nullptr) return SEC_E_BUFFER_TOO_SMALL;
    std::memcpy(out->pvBuffer, token.data(), token.size());
    out->cbBuffer = static_cast<uint32_t>(token.size());
    {
        std::lock_guard guard(GLock);
        uintptr_t h = phContext != nullptr ? phContext->dwLower : GNextHandle++;
        GContexts[h] = ctx;
        if (phNewContext != nullptr) {
            phNewContext->dwLower = h;
            phNewContext->dwUpper = 0;
        }
    }
    if (pfContextAttr != nullptr) *pfContextAttr = 0;
    if (ptsExpiry != nullptr) *ptsExpiry = INT64_MAX;
    return status;
}

// InitializeContext returns finished tokens, so nothing remains to complete and only the handle is
// checked.
SECURITY_STATUS CompleteToken(PCtxtHandle phContext, SecBufferDesc* /*pToken*/) {
    std::lock_guard guard(GLock);
    return phContext != nullptr && GContexts.count(phContext->dwLower) == 1 ? SEC_E_OK : SEC_E_INVALID_HANDLE;
}

SECURITY_STATUS DeleteContext(PCtxtHandle phContext) {
    if (phContext == nullptr) return SEC_E_INVALID_HANDLE;
    if (sspitls::IsHandle(phContext)) return sspitls::DeleteContext(phContext);
    std::lock_guard guard(GLock);
    return GContexts.erase(phContext->dwLower) == 1 ? SEC_E_OK : SEC_E_INVALID_HANDLE;
}

SECURITY_STATUS QueryPackageInfo(const char16_t* pszPackageName, SecPkgInfoW** ppPackageInfo) {
    if (ppPackageInfo == nullptr) return SEC_E_INVALID_HANDLE;
    *ppPackageInfo = nullptr;
    if (!IsNTLM(pszPackageName) || GRoutines.load() == nullptr) return SEC_E_SECPKG_NOT_FOUND;
    auto* block = new TPackageBlock{};
    std::memcpy(block->Name, u"NTLM", sizeof(block->Name));
    std::memcpy(block->Comment, u"NTLM package", sizeof(block->Comment));
    block->Info.wVersion = 1;
    block->Info.wRPCID = 10;
    block->Info.cbMaxToken = NTLM_MAX_TOKEN;
    block->Info.Name = block->Name;
    block->Info.Comment = block->Comment;
    *ppPackageInfo = &block->Info;
    return SEC_E_OK;
}

SECURITY_STATUS FreeBuffer(void* pvContextBuffer) {
    if (pvContextBuffer == nullptr) return SEC_E_OK;
    // sspitls recognises its own allocations and frees only those, so it must be asked before the
    // pointer is taken for a package record.
    if (sspitls::FreeBuffer(pvContextBuffer)) return SEC_E_OK;
    // Otherwise the package record, the only buffer the NTLM package hands out.
    delete reinterpret_cast<TPackageBlock*>(pvContextBuffer);
    return SEC_E_OK;
}

SECURITY_STATUS Accept(PCredHandle, PCtxtHandle, SecBufferDesc*, uint32_t, uint32_t, PCtxtHandle,
                       SecBufferDesc*, uint32_t*, TimeStamp*) {
    return SEC_E_UNSUPPORTED_FUNCTION;
}
SECURITY_STATUS QueryAttributes(PCtxtHandle phContext, uint32_t ulAttribute, void* pBuffer) {
    if (sspitls::IsHandle(phContext)) return sspitls::QueryAttributes(phContext, ulAttribute, pBuffer);
    return SEC_E_UNSUPPORTED_FUNCTION;
}
SECURITY_STATUS ContextOnly(PCtxtHandle) {
    return SEC_E_UNSUPPORTED_FUNCTION;
}
SECURITY_STATUS Sign(PCtxtHandle, uint32_t, SecBufferDesc*, uint32_t) {
    return SEC_E_UNSUPPORTED_FUNCTION;
}
SECURITY_STATUS Verify(PCtxtHandle, SecBufferDesc*, uint32_t, uint32_t*) {
    return SEC_E_UNSUPPORTED_FUNCTION;
}

SecurityFunctionTableW* InitSecurityInterface() {
    // Entries are matched by position, and the types do not catch every mix-up: Sign and
    // EncryptMessage share a signature, as do Verify and DecryptMessage, so swapping them would
    // still compile. ContextOnly fills both the impersonate and the revert slot.
    static SecurityFunctionTableW table{1,
                                        &AcquireCredentials,
                                        &FreeCredentials,
                                        &InitializeContext,
                                        &Accept,
                                        &CompleteToken,
                                        &DeleteContext,
                                        &QueryAttributes,
                                        &ContextOnly,
                                        &ContextOnly,
                                        &Sign,
                                        &Verify,
                                        &FreeBuffer,
                                        &QueryPackageInfo,
                                        &sspitls::EncryptMessage,
                                        &sspitls::DecryptMessage};
    return &table;
}

} // namespace

// Only ASCII capitals are folded, whatever the locale: "Security.DLL" becomes "security.dll" and
// loads. Each success returns a new object that FreeSecurityLibrary must release.
HSECLIB LoadSecurityLibrary(const std::string& AName) {
    std::string lower;
    for (char c : AName)
        lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (lower != "security.dll" && lower != "secur32.dll") return nullptr;
    return new TSecurityLibrary{};
}

void* GetSecurityProcAddress(HSECLIB ALibrary, const std::string& AName) {
    if (ALibrary == nullptr) return nullptr;
    if (AName == "InitSecurityInterfaceW") return reinterpret_cast<void*>(&InitSecurityInterface);
    if (AName == "EncryptMessage") return reinterpret_cast<void*>(&sspitls::EncryptMessage);
    if (AName == "DecryptMessage") return reinterpret_cast<void*>(&sspitls::DecryptMessage);
    return nullptr;
}

// Credentials, contexts and the function table live outside the library object, so they remain
// after it is released.
void FreeSecurityLibrary(HSECLIB ALibrary) {
    delete ALibrary;
}

void SetSspiNTLMRoutines(const TSspiNTLMRoutines* ARoutines) {
    GRoutines = ARoutines;
}

} // namespace jov::win
