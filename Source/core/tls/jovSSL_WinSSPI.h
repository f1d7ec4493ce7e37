// The certificate and security-interface entry points of the TLS client, bound by name from "crypt32.dll"
// and "secur32.dll" on first use (the libraries stay loaded until the process ends). Each function calls
// LoadSSPIFunctions first and then the bound entry point.
#pragma once

#include "Crypt32.h"
#include "Sspi.h"

namespace jov {

// Loads both libraries once per process; raises Exception with the load error's text when one is missing.
void LoadSSPIFunctions();

win::SecurityFunctionTableW* InitSecurityInterfaceW();
win::BOOL CertFreeCertificateContext(win::PCCERT_CONTEXT pCertContext);
win::BOOL CertGetCertificateChain(win::HCERTCHAINENGINE hChainEngine, win::PCCERT_CONTEXT pCertContext,
                                  const int64_t* pTime, win::HCERTSTORE hAdditionalStore,
                                  const win::CERT_CHAIN_PARA* pChainPara, uint32_t dwFlags, void* pvReserved,
                                  win::PCCERT_CHAIN_CONTEXT* ppChainContext);
win::BOOL CertVerifyCertificateChainPolicy(uintptr_t pszPolicyOID, win::PCCERT_CHAIN_CONTEXT pChainContext,
                                           const win::CERT_CHAIN_POLICY_PARA* pPolicyPara,
                                           win::CERT_CHAIN_POLICY_STATUS* pPolicyStatus);
void CertFreeCertificateChain(win::PCCERT_CHAIN_CONTEXT pChainContext);
win::HCERTSTORE CertOpenStore(uintptr_t lpszStoreProvider, uint32_t dwEncodingType, uintptr_t hCryptProv,
                              uint32_t dwFlags, const void* pvPara);
win::HCERTSTORE CertOpenSystemStoreW(uintptr_t hProv, const char16_t* szSubsystemProtocol);
win::PCCERT_CONTEXT CertFindCertificateInStore(win::HCERTSTORE hCertStore, uint32_t dwCertEncodingType,
                                               uint32_t dwFindFlags, uint32_t dwFindType,
                                               const void* pvFindPara, win::PCCERT_CONTEXT pPrevCertContext);
win::PCCERT_CHAIN_CONTEXT CertFindChainInStore(win::HCERTSTORE hCertStore, uint32_t dwCertEncodingType,
                                               uint32_t dwFindFlags, uint32_t dwFindType,
                                               const void* pvFindPara,
                                               win::PCCERT_CHAIN_CONTEXT pPrevChainContext);
win::BOOL CertCloseStore(win::HCERTSTORE hCertStore, uint32_t dwFlags);
win::HCERTSTORE PFXImportCertStore(const win::CRYPT_DATA_BLOB* pPFX, const char16_t* szPassword,
                                   uint32_t dwFlags);
// Bound at load in the original; here it is the stand-in's own function.
using win::CryptStringToBinaryW;

} // namespace jov
