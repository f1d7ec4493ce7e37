// The TLS client package of the security provider (Sspi.cpp passes the calls on whose package or handle is
// this one's). Handles of this package carry SspiTlsHandleTag in dwUpper.
#pragma once

#include "Sspi.h"

namespace jov::win::sspitls {

inline constexpr uintptr_t SspiTlsHandleTag = 0x544C53;

bool IsPackage(const char16_t* AName);
inline bool IsHandle(const SecHandle* AHandle) {
    return AHandle != nullptr && AHandle->dwUpper == SspiTlsHandleTag;
}

SECURITY_STATUS AcquireCredentials(uint32_t fCredentialUse, void* pAuthData, PCredHandle phCredential,
                                   TimeStamp* ptsExpiry);
SECURITY_STATUS FreeCredentials(PCredHandle phCredential);
SECURITY_STATUS InitializeContext(PCredHandle phCredential, PCtxtHandle phContext,
                                  const char16_t* pszTargetName, uint32_t fContextReq, SecBufferDesc* pInput,
                                  PCtxtHandle phNewContext, SecBufferDesc* pOutput, uint32_t* pfContextAttr,
                                  TimeStamp* ptsExpiry);
SECURITY_STATUS DeleteContext(PCtxtHandle phContext);
SECURITY_STATUS QueryAttributes(PCtxtHandle phContext, uint32_t ulAttribute, void* pBuffer);
SECURITY_STATUS EncryptMessage(PCtxtHandle phContext, uint32_t fQOP, SecBufferDesc* pMessage,
                               uint32_t MessageSeqNo);
SECURITY_STATUS DecryptMessage(PCtxtHandle phContext, SecBufferDesc* pMessage, uint32_t MessageSeqNo,
                               uint32_t* pfQOP);
// True when the buffer was handed out by this package (it is freed).
bool FreeBuffer(void* pvContextBuffer);

} // namespace jov::win::sspitls
