// The security support provider interface, as far as the HTTP client's NTLM scheme calls it. There is no
// system provider on Linux: "security.dll" is our own provider of the "NTLM" package, whose messages are
// built by routines the network library installs (SetSspiNTLMRoutines), so the provider itself holds no
// protocol code. Calls, structures and status codes keep the Windows shapes; texts are UTF-16.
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

inline constexpr uint32_t SECPKG_CRED_INBOUND = 1;
inline constexpr uint32_t SECPKG_CRED_OUTBOUND = 2;
inline constexpr uint32_t SECPKG_CRED_BOTH = 3;
inline constexpr uint32_t SECURITY_NATIVE_DREP = 0x10;
inline constexpr uint32_t SECBUFFER_VERSION = 0;
inline constexpr uint32_t SECBUFFER_EMPTY = 0;
inline constexpr uint32_t SECBUFFER_TOKEN = 2;
inline constexpr uint32_t SEC_WINNT_AUTH_IDENTITY_UNICODE = 2;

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
