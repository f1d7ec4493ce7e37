// The security support provider interface, as far as the HTTP client's NTLM scheme and the TLS client call
// it. There is no system provider on Linux: "security.dll" is our own provider of two packages. "NTLM"
// builds its messages with routines the network library installs (SetSspiNTLMRoutines), so the provider
// holds no NTLM code. The TLS client package (UNISP_NAME_W) runs an OpenSSL client over memory buffers and
// takes the peer's bytes one TLS record at a time: a partial record answers SEC_E_INCOMPLETE_MESSAGE, bytes
// after the records it used come back as SECBUFFER_EXTRA. Calls, structures and status codes keep the
// Windows shapes; texts are UTF-16.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace jov::win {

using SECURITY_STATUS = int32_t;

inline constexpr SECURITY_STATUS SEC_E_OK = 0;
inline constexpr SECURITY_STATUS SEC_I_CONTINUE_NEEDED = 0x00090312;
inline constexpr SECURITY_STATUS SEC_I_COMPLETE_NEEDED = 0x00090313;
inline constexpr SECURITY_STATUS SEC_I_COMPLETE_AND_CONTINUE = 0x00090314;
inline constexpr SECURITY_STATUS SEC_E_INSUFFICIENT_MEMORY = static_cast<int32_t>(0x80090300);
inline constexpr SECURITY_STATUS SEC_E_INVALID_HANDLE = static_cast<int32_t>(0x80090301);
inline constexpr SECURITY_STATUS SEC_E_UNSUPPORTED_FUNCTION = static_cast<int32_t>(0x80090302);
inline constexpr SECURITY_STATUS SEC_E_INTERNAL_ERROR = static_cast<int32_t>(0x80090304);
inline constexpr SECURITY_STATUS SEC_E_SECPKG_NOT_FOUND = static_cast<int32_t>(0x80090305);
inline constexpr SECURITY_STATUS SEC_E_INVALID_TOKEN = static_cast<int32_t>(0x80090308);
inline constexpr SECURITY_STATUS SEC_E_NO_CREDENTIALS = static_cast<int32_t>(0x8009030E);
inline constexpr SECURITY_STATUS SEC_E_OUT_OF_SEQUENCE = static_cast<int32_t>(0x80090310);
inline constexpr SECURITY_STATUS SEC_E_BUFFER_TOO_SMALL = static_cast<int32_t>(0x80090321);
inline constexpr SECURITY_STATUS SEC_I_CONTEXT_EXPIRED = 0x00090317;
inline constexpr SECURITY_STATUS SEC_I_INCOMPLETE_CREDENTIALS = 0x00090320;
inline constexpr SECURITY_STATUS SEC_I_RENEGOTIATE = 0x00090321;
inline constexpr SECURITY_STATUS SEC_E_MESSAGE_ALTERED = static_cast<int32_t>(0x8009030F);
inline constexpr SECURITY_STATUS SEC_E_INCOMPLETE_MESSAGE = static_cast<int32_t>(0x80090318);
inline constexpr SECURITY_STATUS SEC_E_WRONG_PRINCIPAL = static_cast<int32_t>(0x80090322);
inline constexpr SECURITY_STATUS SEC_E_ILLEGAL_MESSAGE = static_cast<int32_t>(0x80090326);
inline constexpr SECURITY_STATUS SEC_E_CERT_UNKNOWN = static_cast<int32_t>(0x80090327);
inline constexpr SECURITY_STATUS SEC_E_DECRYPT_FAILURE = static_cast<int32_t>(0x80090330);
inline constexpr SECURITY_STATUS SEC_E_ALGORITHM_MISMATCH = static_cast<int32_t>(0x80090331);
inline constexpr SECURITY_STATUS SEC_E_APPLICATION_PROTOCOL_MISMATCH = static_cast<int32_t>(0x80090367);

inline constexpr uint32_t SECPKG_CRED_INBOUND = 1;
inline constexpr uint32_t SECPKG_CRED_OUTBOUND = 2;
inline constexpr uint32_t SECPKG_CRED_BOTH = 3;
inline constexpr uint32_t SECURITY_NATIVE_DREP = 0x10;
inline constexpr uint32_t SECBUFFER_VERSION = 0;
inline constexpr uint32_t SECBUFFER_EMPTY = 0;
inline constexpr uint32_t SECBUFFER_TOKEN = 2;
inline constexpr uint32_t SEC_WINNT_AUTH_IDENTITY_UNICODE = 2;
inline constexpr uint32_t SECBUFFER_DATA = 1;
inline constexpr uint32_t SECBUFFER_MISSING = 4;
inline constexpr uint32_t SECBUFFER_EXTRA = 5;
inline constexpr uint32_t SECBUFFER_STREAM_TRAILER = 6;
inline constexpr uint32_t SECBUFFER_STREAM_HEADER = 7;
inline constexpr uint32_t SECBUFFER_APPLICATION_PROTOCOLS = 18;

inline constexpr uint32_t ISC_REQ_ALLOCATE_MEMORY = 0x100;
inline constexpr uint32_t SECPKG_ATTR_STREAM_SIZES = 4;
inline constexpr uint32_t SECPKG_ATTR_APPLICATION_PROTOCOL = 35;
inline constexpr uint32_t SECPKG_ATTR_REMOTE_CERT_CONTEXT = 0x53;
inline constexpr uint32_t SECPKG_ATTR_ISSUER_LIST_EX = 0x59;

// The TLS package.
inline constexpr char16_t UNISP_NAME_W[] = u"Microsoft Unified Security Protocol Provider";
inline constexpr uint32_t SCHANNEL_CRED_VERSION = 4;
inline constexpr uint32_t SP_PROT_SSL3_CLIENT = 0x20;
inline constexpr uint32_t SP_PROT_TLS1_0_CLIENT = 0x80;
inline constexpr uint32_t SP_PROT_TLS1_1_CLIENT = 0x200;
inline constexpr uint32_t SP_PROT_TLS1_2_CLIENT = 0x800;
inline constexpr uint32_t SP_PROT_TLS1_3_CLIENT = 0x2000;
inline constexpr uint32_t SCH_CRED_MANUAL_CRED_VALIDATION = 0x8;
inline constexpr uint32_t SCH_CRED_NO_DEFAULT_CREDS = 0x10;
inline constexpr uint32_t SECPKG_NEGOTIATION_COMPLETE = 0;
inline constexpr uint32_t SecApplicationProtocolNegotiationStatus_Success = 1;
inline constexpr uint32_t SecApplicationProtocolNegotiationExt_ALPN = 2;
// The largest TLS record body a peer may send (RFC 8446 5.2; RFC 5246 6.2.3 allows 2048 over 2^14).
inline constexpr uint32_t TLS_MAX_RECORD_BODY = 16384 + 2048;

struct SecHandle {
    uintptr_t dwLower;
    uintptr_t dwUpper;
};
using CredHandle = SecHandle;
using CtxtHandle = SecHandle;
using PCredHandle = CredHandle*;
using PCtxtHandle = CtxtHandle*;
using TimeStamp = int64_t;

struct SecBuffer {
    uint32_t cbBuffer;
    uint32_t BufferType;
    void* pvBuffer;
};
struct SecBufferDesc {
    uint32_t ulVersion;
    uint32_t cBuffers;
    SecBuffer* pBuffers;
};

struct SecPkgInfoW {
    uint32_t fCapabilities;
    uint16_t wVersion;
    uint16_t wRPCID;
    uint32_t cbMaxToken;
    char16_t* Name;
    char16_t* Comment;
};

struct SEC_WINNT_AUTH_IDENTITY_W {
    char16_t* User;
    uint32_t UserLength;
    char16_t* Domain;
    uint32_t DomainLength;
    char16_t* Password;
    uint32_t PasswordLength;
    uint32_t Flags;
};

using ACQUIRE_CREDENTIALS_HANDLE_FN_W = SECURITY_STATUS (*)(
    const char16_t* pszPrincipal, const char16_t* pszPackage, uint32_t fCredentialUse, void* pvLogonId,
    void* pAuthData, void* pGetKeyFn, void* pvGetKeyArgument, PCredHandle phCredential, TimeStamp* ptsExpiry);
using FREE_CREDENTIALS_HANDLE_FN = SECURITY_STATUS (*)(PCredHandle phCredential);
using INITIALIZE_SECURITY_CONTEXT_FN_W = SECURITY_STATUS (*)(
    PCredHandle phCredential, PCtxtHandle phContext, const char16_t* pszTargetName, uint32_t fContextReq,
    uint32_t Reserved1, uint32_t TargetDataRep, SecBufferDesc* pInput, uint32_t Reserved2,
    PCtxtHandle phNewContext, SecBufferDesc* pOutput, uint32_t* pfContextAttr, TimeStamp* ptsExpiry);
using ACCEPT_SECURITY_CONTEXT_FN = SECURITY_STATUS (*)(PCredHandle, PCtxtHandle, SecBufferDesc*, uint32_t,
                                                       uint32_t, PCtxtHandle, SecBufferDesc*, uint32_t*,
                                                       TimeStamp*);
using COMPLETE_AUTH_TOKEN_FN = SECURITY_STATUS (*)(PCtxtHandle phContext, SecBufferDesc* pToken);
using DELETE_SECURITY_CONTEXT_FN = SECURITY_STATUS (*)(PCtxtHandle phContext);
using QUERY_CONTEXT_ATTRIBUTES_FN_W = SECURITY_STATUS (*)(PCtxtHandle, uint32_t, void*);
using IMPERSONATE_SECURITY_CONTEXT_FN = SECURITY_STATUS (*)(PCtxtHandle);
using REVERT_SECURITY_CONTEXT_FN = SECURITY_STATUS (*)(PCtxtHandle);
using MAKE_SIGNATURE_FN = SECURITY_STATUS (*)(PCtxtHandle, uint32_t, SecBufferDesc*, uint32_t);
using VERIFY_SIGNATURE_FN = SECURITY_STATUS (*)(PCtxtHandle, SecBufferDesc*, uint32_t, uint32_t*);
using FREE_CONTEXT_BUFFER_FN = SECURITY_STATUS (*)(void* pvContextBuffer);
using QUERY_SECURITY_PACKAGE_INFO_FN_W = SECURITY_STATUS (*)(const char16_t* pszPackageName,
                                                             SecPkgInfoW** ppPackageInfo);
using ENCRYPT_MESSAGE_FN = SECURITY_STATUS (*)(PCtxtHandle, uint32_t, SecBufferDesc*, uint32_t);
using DECRYPT_MESSAGE_FN = SECURITY_STATUS (*)(PCtxtHandle, SecBufferDesc*, uint32_t, uint32_t*);

struct CERT_CONTEXT;
struct SCHANNEL_CRED {
    uint32_t dwVersion;
    uint32_t cCreds;
    const CERT_CONTEXT** paCred;
    void* hRootStore;
    uint32_t cMappers;
    void** aphMappers;
    uint32_t cSupportedAlgs;
    uint32_t* palgSupportedAlgs;
    uint32_t grbitEnabledProtocols;
    uint32_t dwMinimumCipherStrength;
    uint32_t dwMaximumCipherStrength;
    uint32_t dwSessionLifespan;
    uint32_t dwFlags;
    uint32_t dwCredFormat;
};

struct SecPkgContext_StreamSizes {
    uint32_t cbHeader;
    uint32_t cbTrailer;
    uint32_t cbMaximumMessage;
    uint32_t cBuffers;
    uint32_t cbBlockSize;
};

struct SecPkgContext_ApplicationProtocol {
    uint32_t ProtoNegoStatus;
    uint32_t ProtoNegoExt;
    uint8_t ProtocolIdSize;
    uint8_t ProtocolId[255];
};

struct SecPkgContext_IssuerListInfoEx {
    struct CRYPT_DATA_BLOB* aIssuers;
    uint32_t cIssuers;
};

// The protocol lists of a SECBUFFER_APPLICATION_PROTOCOLS buffer: ProtocolListsSize counts the bytes after
// itself; each list is its extension, its size and its bytes (length-prefixed names for ALPN).
struct SEC_APPLICATION_PROTOCOL_LIST {
    uint32_t ProtoNegoExt;
    uint16_t ProtocolListSize;
    uint8_t ProtocolList[1];
};

// The entries the library uses, in the order of the Windows table; a missing one is nullptr.
struct SecurityFunctionTableW {
    uint32_t dwVersion;
    ACQUIRE_CREDENTIALS_HANDLE_FN_W AcquireCredentialsHandleW;
    FREE_CREDENTIALS_HANDLE_FN FreeCredentialsHandle;
    INITIALIZE_SECURITY_CONTEXT_FN_W InitializeSecurityContextW;
    ACCEPT_SECURITY_CONTEXT_FN AcceptSecurityContext;
    COMPLETE_AUTH_TOKEN_FN CompleteAuthToken;
    DELETE_SECURITY_CONTEXT_FN DeleteSecurityContext;
    QUERY_CONTEXT_ATTRIBUTES_FN_W QueryContextAttributesW;
    IMPERSONATE_SECURITY_CONTEXT_FN ImpersonateSecurityContext;
    REVERT_SECURITY_CONTEXT_FN RevertSecurityContext;
    MAKE_SIGNATURE_FN MakeSignature;
    VERIFY_SIGNATURE_FN VerifySignature;
    FREE_CONTEXT_BUFFER_FN FreeContextBuffer;
    QUERY_SECURITY_PACKAGE_INFO_FN_W QuerySecurityPackageInfoW;
    ENCRYPT_MESSAGE_FN EncryptMessage;
    DECRYPT_MESSAGE_FN DecryptMessage;
};
using INIT_SECURITY_INTERFACE_W = SecurityFunctionTableW* (*)();

// The library calls of the provider: "security.dll" and "secur32.dll" load, any other name gives
// nullptr. Exports: "InitSecurityInterfaceW", "EncryptMessage", "DecryptMessage".
struct TSecurityLibrary;
using HSECLIB = TSecurityLibrary*;
HSECLIB LoadSecurityLibrary(const std::string& AName);
void* GetSecurityProcAddress(HSECLIB ALibrary, const std::string& AName);
void FreeSecurityLibrary(HSECLIB ALibrary);

// What the NTLM package computes; texts are UTF-8. A routine raises on a message it cannot answer
// (the provider reports SEC_E_INVALID_TOKEN). Without routines the package does not exist.
struct TSspiNTLMRoutines {
    std::vector<uint8_t> (*Negotiate)(const std::string& ADomain);
    std::vector<uint8_t> (*Authenticate)(const std::vector<uint8_t>& AChallenge, const std::string& ADomain,
                                         const std::string& AUser, const std::string& APassword);
};
void SetSspiNTLMRoutines(const TSspiNTLMRoutines* ARoutines);

// The package's largest token.
inline constexpr uint32_t NTLM_MAX_TOKEN = 2888;

} // namespace jov::win
