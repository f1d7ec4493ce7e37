/*
 * Resolves the crypt32.dll and secur32.dll functions at run time and forwards calls to them with
 * the arguments unchanged. Each wrapper takes its function pointer from its own TEntry. The first
 * request loads both libraries through LoadSSPIFunctions and looks up the name, and later requests
 * reuse the stored pointer. A missing library or name surfaces as an Exception from the wrapper
 * call, while the functions' own results go back to the caller as they are.
 */
#include "jovSSL_WinSSPI.h"

#include <atomic>
#include <mutex>
#include <string>

#include "Exceptions.h"

namespace jov {

namespace {

// Written only inside the call_once below. Get reads them after LoadSSPIFunctions has returned, so
// they need no lock of their own.
win::HCRYPTLIB GCrypt = nullptr;
win::HSECLIB GSecur = nullptr;
std::once_flag GLoadOnce;

// An entry point bound on its first use and kept.
template <typename F> class TEntry {
public:
    // Keeps the pointer, not a copy: AName must outlive the entry, as the string literals used
    // below do.
    explicit TEntry(const char* AName, bool ASecur = false) : FName(AName), FSecur(ASecur) {}
    F Get() {
        // Pairs with the release store below. Two threads may both find null here and both do the
        // lookup; they store the same address, so no lock is needed.
        F f = FFunc.load(std::memory_order_acquire);
        if (f != nullptr) return f;
        // Must precede the lookup: it fills the handles or throws, so a null handle is never
        // searched.
        LoadSSPIFunctions();
        void* p =
            FSecur ? win::GetSecurityProcAddress(GSecur, FName) : win::GetCryptProcAddress(GCrypt, FName);
        // Nothing is stored on failure, so the next call looks the name up again.
        if (p == nullptr)
            throw Exception(std::string("The specified procedure could not be found: ") + FName + " in " +
                            (FSecur ? "secur32.dll" : "crypt32.dll"));
        f = reinterpret_cast<F>(p);
        FFunc.store(f, std::memory_order_release);
        return f;
    }

private:
    const char* FName;
    bool FSecur;
    std::atomic<F> FFunc{nullptr};
};

// One token gives both the type and the lookup name: CertOpenStore becomes
// GCertOpenStore("CertOpenStore"), typed from win::CertOpenStore.
#define JOV_SSPI_ENTRY(name, ...) TEntry<decltype(&win::name)> G##name(#name __VA_OPT__(, ) __VA_ARGS__)
JOV_SSPI_ENTRY(CertFreeCertificateContext);
JOV_SSPI_ENTRY(CertGetCertificateChain);
JOV_SSPI_ENTRY(CertVerifyCertificateChainPolicy);
JOV_SSPI_ENTRY(CertFreeCertificateChain);
JOV_SSPI_ENTRY(CertOpenStore);
JOV_SSPI_ENTRY(CertOpenSystemStoreW);
JOV_SSPI_ENTRY(CertFindCertificateInStore);
JOV_SSPI_ENTRY(CertFindChainInStore);
JOV_SSPI_ENTRY(CertCloseStore);
JOV_SSPI_ENTRY(PFXImportCertStore);
#undef JOV_SSPI_ENTRY
TEntry<win::INIT_SECURITY_INTERFACE_W> GInitSecurityInterfaceW("InitSecurityInterfaceW", true);

} // namespace

void LoadSSPIFunctions() {
    // A failed load also uses up the flag: it is not retried, and later calls throw from the check
    // below.
    std::call_once(GLoadOnce, [] {
        GCrypt = win::LoadCryptLibrary("crypt32.dll");
        if (GCrypt != nullptr) GSecur = win::LoadSecurityLibrary("secur32.dll");
    });
    // Stands outside call_once so that every caller gets the exception, not just the first.
    if (GCrypt == nullptr || GSecur == nullptr) throw Exception("The specified module could not be found.");
}

win::SecurityFunctionTableW* InitSecurityInterfaceW() {
    return GInitSecurityInterfaceW.Get()();
}

// Release wrappers can throw too if their name fails to resolve, which matters in cleanup code.
win::BOOL CertFreeCertificateContext(win::PCCERT_CONTEXT pCertContext) {
    return GCertFreeCertificateContext.Get()(pCertContext);
}

win::BOOL CertGetCertificateChain(win::HCERTCHAINENGINE hChainEngine, win::PCCERT_CONTEXT pCertContext,
                                  const int64_t* pTime, win::HCERTSTORE hAdditionalStore,
                                  const win::CERT_CHAIN_PARA* pChainPara, uint32_t dwFlags, void* pvReserved,
                                  win::PCCERT_CHAIN_CONTEXT* ppChainContext) {
    return GCertGetCertificateChain.Get()(hChainEngine, pCertContext, pTime, hAdditionalStore, pChainPara,
                                          dwFlags, pvReserved, ppChainContext);
}

// A true result only means the check could be made; the verdict is in pPolicyStatus.
win::BOOL CertVerifyCertificateChainPolicy(uintptr_t pszPolicyOID, win::PCCERT_CHAIN_CONTEXT pChainContext,
                                           const win::CERT_CHAIN_POLICY_PARA* pPolicyPara,
                                           win::CERT_CHAIN_POLICY_STATUS* pPolicyStatus) {
    return GCertVerifyCertificateChainPolicy.Get()(pszPolicyOID, pChainContext, pPolicyPara, pPolicyStatus);
}

void CertFreeCertificateChain(win::PCCERT_CHAIN_CONTEXT pChainContext) {
    GCertFreeCertificateChain.Get()(pChainContext);
}

win::HCERTSTORE CertOpenStore(uintptr_t lpszStoreProvider, uint32_t dwEncodingType, uintptr_t hCryptProv,
                              uint32_t dwFlags, const void* pvPara) {
    return GCertOpenStore.Get()(lpszStoreProvider, dwEncodingType, hCryptProv, dwFlags, pvPara);
}

win::HCERTSTORE CertOpenSystemStoreW(uintptr_t hProv, const char16_t* szSubsystemProtocol) {
    return GCertOpenSystemStoreW.Get()(hProv, szSubsystemProtocol);
}

// The function frees pPrevCertContext, so a search loop must not free it again.
win::PCCERT_CONTEXT CertFindCertificateInStore(win::HCERTSTORE hCertStore, uint32_t dwCertEncodingType,
                                               uint32_t dwFindFlags, uint32_t dwFindType,
                                               const void* pvFindPara, win::PCCERT_CONTEXT pPrevCertContext) {
    return GCertFindCertificateInStore.Get()(hCertStore, dwCertEncodingType, dwFindFlags, dwFindType,
                                             pvFindPara, pPrevCertContext);
}

win::PCCERT_CHAIN_CONTEXT CertFindChainInStore(win::HCERTSTORE hCertStore, uint32_t dwCertEncodingType,
                                               uint32_t dwFindFlags, uint32_t dwFindType,
                                               const void* pvFindPara,
                                               win::PCCERT_CHAIN_CONTEXT pPrevChainContext) {
    return GCertFindChainInStore.Get()(hCertStore, dwCertEncodingType, dwFindFlags, dwFindType, pvFindPara,
                                       pPrevChainContext);
}

win::BOOL CertCloseStore(win::HCERTSTORE hCertStore, uint32_t dwFlags) {
    return GCertCloseStore.Get()(hCertStore, dwFlags);
}

// The caller closes the returned store with CertCloseStore; null means the import failed.
win::HCERTSTORE PFXImportCertStore(const win::CRYPT_DATA_BLOB* pPFX, const char16_t* szPassword,
                                   uint32_t dwFlags) {
    return GPFXImportCertStore.Get()(pPFX, szPassword, dwFlags);
}

} // namespace jov
