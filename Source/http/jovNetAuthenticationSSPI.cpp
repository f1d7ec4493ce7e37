/*
 * Performs NTLM and Negotiate logons through the Windows SSPI function table. One process-wide
 * TSSPIInterface loads the table; a package describes the security provider, credentials hold a
 * handle for it, and a context exchanges tokens with the server, each relying on the one before.
 * TNetSSPINTLMClient bundles these three, and the scheme class drives it by FCurrentStep, carrying
 * the tokens as base64 text in the header. Start-up has to run first, because Intf throws while no
 * interface is installed.
 */
#include "jovNetAuthenticationSSPI.h"

#include <atomic>
#include <cstring>

#include "Format.h"
#include "Text.h"
#include "Unicode.h"
#include "jovNetCoderMIME.h"
#include "jovNetGlobalProtocols.h"
#include "jovNetNTLM.h"

namespace jov {

using namespace win;

// ---- Status texts --------------------------------------------------------------------------------------

namespace {

// Pairs a full 32-bit status with its text. The high half matters: 0x00090320 is an informational
// result and 0x80090320 an error, though their low halves are equal.
struct TStatusText {
    uint32_t Status;
    const char* Text;
};

// clang-format off
const TStatusText GStatusTexts[] = {
    {0x00000000, "Successfull API call"},
    {0x00090312, "The function completed successfully, but must be called again to complete the context"},
    {0x00090313, "The function completed successfully, but CompleteToken must be called"},
    {0x00090314, "The function completed successfully, but both CompleteToken and this function must be called to complete the context"},
    {0x00090315, "The logon was completed, but no network authority was available. The logon was made using locally known information"},
    {0x00090320, "The credentials supplied were not complete, and could not be verified. Additional information can be returned from the context"},
    {0x00090321, "The context data must be renegotiated with the peer"},
    {0x00090323, "There is no LSA mode context associated with this context"},
    {0x0009035C, "A signature operation must be performed before the user can authenticate"},
    {0x00090360, "The recipient rejected the renegotiation request"},
    {0x80090300, "Not enough memory is available to complete this request"},
    {0x80090301, "The handle specified is invalid"},
    {0x80090302, "The function requested is not supported"},
    {0x80090303, "The specified target is unknown or unreachable"},
    {0x80090304, "The Local Security Authority cannot be contacted"},
    {0x80090305, "The requested security package does not exist"},
    {0x80090306, "The caller is not the owner of the desired credentials"},
    {0x80090307, "The security package failed to initialize, and cannot be installed"},
    {0x80090308, "The token supplied to the function is invalid"},
    {0x80090309, "The security package is not able to marshall the logon buffer, so the logon attempt has failed"},
    {0x8009030A, "The per-message Quality of Protection is not supported by the security package"},
    {0x8009030B, "The security context does not allow impersonation of the client"},
    {0x8009030C, "The logon attempt failed"},
    {0x8009030D, "The credentials supplied to the package were not recognized"},
    {0x8009030E, "No credentials are available in the security package"},
    {0x8009030F, "The message or signature supplied for verification has been altered"},
    {0x80090310, "The message supplied for verification is out of sequence"},
    {0x80090311, "No authority could be contacted for authentication"},
    {0x80090316, "The requested security package does not exist"},
    {0x80090317, "The context has expired and can no longer be used"},
    {0x80090318, "The supplied message is incomplete. The signature was not verified"},
    {0x80090320, "The credentials supplied were not complete, and could not be verified. The context could not be initialized"},
    {0x80090321, "The buffers supplied to a function was too small"},
    {0x80090322, "The target principal name is incorrect"},
    {0x80090324, "The clocks on the client and server machines are skewed"},
    {0x80090325, "The certificate chain was issued by an authority that is not trusted"},
    {0x80090326, "The message received was unexpected or badly formatted"},
    {0x80090327, "An unknown error occurred while processing the certificate"},
    {0x80090328, "The received certificate has expired"},
    {0x80090329, "The specified data could not be encrypted"},
    {0x80090330, "The specified data could not be decrypted"},
    {0x80090331, "The client and server cannot communicate, because they do not possess a common algorithm"},
    {0x80090332, "The security context could not be established due to a failure in the requested quality of service"},
    {0x80090333, "A security context was deleted before the context was completed"},
    {0x80090334, "The client is trying to negotiate a context and the server requires user-to-user but did not send a TGT reply"},
    {0x80090335, "Unable to accomplish the requested task because the local machine does not have any IP addresses"},
    {0x80090336, "The supplied credential handle does not match the credential associated with the security context"},
    {0x80090337, "The crypto system or checksum function is invalid because a required function is unavailable"},
    {0x80090338, "The number of maximum ticket referrals has been exceeded"},
    {0x80090339, "The local machine must be a Kerberos KDC (domain controller) and it is not"},
    {0x8009033A, "The other end of the security negotiation requires strong crypto but it is not supported on the local machine"},
    {0x8009033B, "The KDC reply contained more than one principal name"},
    {0x8009033C, "Expected to find PA data for a hint of what etype to use, but it was not found"},
    {0x8009033D, "The client certificate does not contain a valid UPN, or does not match the client name in the logon request"},
    {0x8009033E, "Smartcard logon is required and was not used"},
    {0x8009033F, "A system shutdown is in progress"},
    {0x80090340, "An invalid request was sent to the KDC"},
    {0x80090341, "The KDC was unable to generate a referral for the service requested"},
    {0x80090342, "The encryption type requested is not supported by the KDC"},
    {0x80090343, "An unsupported preauthentication mechanism was presented to the Kerberos package"},
    {0x80090345, "The requested operation cannot be completed. The computer must be trusted for delegation"},
    {0x80090346, "Client's supplied SSPI channel bindings were incorrect"},
    {0x80090347, "The received certificate was mapped to multiple accounts"},
    {0x80090348, "SEC_E_NO_KERB_KEY"},
    {0x80090349, "The certificate is not valid for the requested usage"},
    {0x80090350, "The system detected a possible attempt to compromise security"},
    {0x80090351, "The smartcard certificate used for authentication has been revoked"},
    {0x80090352, "An untrusted certificate authority was detected while processing the smartcard certificate"},
    {0x80090353, "The revocation status of the smartcard certificate used for authentication could not be determined"},
    {0x80090354, "The smartcard certificate used for authentication was not trusted"},
    {0x80090355, "The smartcard certificate used for authentication has expired"},
    {0x80090356, "The Kerberos subsystem encountered an error. A service for user protocol request was made against a domain controller which does not support service for user"},
    {0x80090357, "An attempt was made by this server to make a Kerberos constrained delegation request for a target outside of the server's realm"},
    {0x80090358, "The revocation status of the domain controller certificate used for smartcard authentication could not be determined"},
    {0x80090359, "An untrusted certificate authority was detected while processing the domain controller certificate used for authentication"},
};
// clang-format on

} // namespace

// AStatus is signed while the table holds unsigned values, hence the cast before comparing. The
// first match wins, and a status outside the table still gets a text.
std::string SSPIStatusText(SECURITY_STATUS AStatus) {
    for (const TStatusText& t : GStatusTexts)
        if (t.Status == static_cast<uint32_t>(AStatus)) return t.Text;
    return "Unknown error";
}

// A status of 0 means there is no error code to report, so the second argument is then the whole
// message. Otherwise it names the function that failed: 0x8009030C is shown as #-2146893044 with
// "The logon attempt failed".
ESSPIException::ESSPIException(SECURITY_STATUS AStatus, const std::string& AFunctionName)
    : Exception(AStatus == 0 ? AFunctionName
                             : Format("SSPI %s returns error #%d(0x%x): %s", AFunctionName, AStatus,
                                      static_cast<uint32_t>(AStatus), SSPIStatusText(AStatus))),
      Status(AStatus) {}

// ---- Interface -----------------------------------------------------------------------------------------

TSSPIInterface::~TSSPIInterface() {
    // The functions in FTable lie inside this library, so the table must not be used once it is
    // freed.
    if (FLibrary != nullptr) FreeSecurityLibrary(FLibrary);
}

// Fills FTable and sets FAvailable only when the library, its entry point and the required
// functions are all found. An early return leaves FAvailable as it was, and the callers learn of
// the failure through IsAvailable.
void TSSPIInterface::Load() {
    // Cleared before the attempt, so a failed load is not tried again on each call of IsAvailable.
    FLoadPending = false;
    // The Windows 9x family named its library differently; this platform is of the NT family.
    FLibrary = LoadSecurityLibrary("security.dll");
    if (FLibrary == nullptr) return;
    auto init = reinterpret_cast<INIT_SECURITY_INTERFACE_W>(
        GetSecurityProcAddress(FLibrary, "InitSecurityInterfaceW"));
    SecurityFunctionTableW* table = init != nullptr ? init() : nullptr;
    if (table == nullptr) return;
    // The table is copied because the missing entries are filled in below, which must not alter
    // the library's own table.
    FTable = *table;
    // A table may lack the two message functions although the library exports them. They are not
    // part of the FAvailable test, so code that calls them has to check for null itself.
    if (FTable.EncryptMessage == nullptr)
        FTable.EncryptMessage =
            reinterpret_cast<ENCRYPT_MESSAGE_FN>(GetSecurityProcAddress(FLibrary, "EncryptMessage"));
    if (FTable.DecryptMessage == nullptr)
        FTable.DecryptMessage =
            reinterpret_cast<DECRYPT_MESSAGE_FN>(GetSecurityProcAddress(FLibrary, "DecryptMessage"));
    FAvailable = FTable.AcquireCredentialsHandleW && FTable.FreeCredentialsHandle &&
                 FTable.InitializeSecurityContextW && FTable.AcceptSecurityContext &&
                 FTable.CompleteAuthToken && FTable.DeleteSecurityContext && FTable.QueryContextAttributesW &&
                 FTable.ImpersonateSecurityContext && FTable.RevertSecurityContext && FTable.MakeSignature &&
                 FTable.VerifySignature && FTable.QuerySecurityPackageInfoW && FTable.FreeContextBuffer;
}

// The library is loaded on the first question, not when the object is made.
bool TSSPIInterface::IsAvailable() {
    if (FLoadPending) Load();
    return FAvailable;
}

// Throws when the interface is unusable, so destructors must ask IsAvailable first or catch the
// exception.
SecurityFunctionTableW& TSSPIInterface::FunctionTable() {
    if (!IsAvailable()) throw ESSPIInterfaceInitFailed("SSPI interface has failed to initialise properly");
    return FTable;
}

// Only negative values are failures. 0x8009030C is negative as a signed number and throws, while
// 0x00090312 (call again to continue) is positive and passes, so callers still have to look at the
// status they got.
void TSSPIInterface::RaiseIfError(SECURITY_STATUS AStatus, const std::string& AFunctionName) {
    if (AStatus < 0) throw ESSPIException(AStatus, AFunctionName);
}

namespace {

// Owned by the start-up and shutdown functions: null before the first and after the second. It is
// set even when SSPI cannot be used, so a pointer here does not mean that the interface is
// available.
std::atomic<TSSPIInterface*> GSSPIInterface{nullptr};
std::atomic<bool> GSSPIRegistered{false};

// For code that cannot go on without SSPI; clean-up code uses SSPIInterface instead, which answers
// null where this throws.
TSSPIInterface& Intf() {
    TSSPIInterface* intf = GSSPIInterface.load();
    if (intf == nullptr) throw ESSPIInterfaceInitFailed("SSPI interface has failed to initialise properly");
    return *intf;
}

} // namespace

TSSPIInterface* SSPIInterface() {
    return GSSPIInterface.load();
}

// ---- Package -------------------------------------------------------------------------------------------

std::string TSSPIPackage::Name() const {
    // The information block belongs to SSPI and its name may be missing; both cases give an empty
    // name.
    if (FInfo == nullptr || FInfo->Name == nullptr) return {};
    return UTF16ToUTF8(std::u16string_view(FInfo->Name));
}

TCustomSSPIPackage::TCustomSSPIPackage(const std::string& AName) {
    std::u16string name = UTF8ToUTF16(AName);
    // On success SSPI allocates the block behind FInfo, which the destructor gives back with
    // FreeContextBuffer.
    SECURITY_STATUS status = Intf().FunctionTable().QuerySecurityPackageInfoW(name.c_str(), &FInfo);
    Intf().RaiseIfError(status, "QuerySecurityPackageInfoW");
    if (FInfo == nullptr) throw ESSPIException("No PSecPkgInfo specified");
}

TCustomSSPIPackage::~TCustomSSPIPackage() {
    if (FInfo != nullptr) {
        // A package may outlive the interface at shutdown. FunctionTable would then throw out of a
        // destructor and end the program, so the block is left alone in that case.
        if (TSSPIInterface* intf = SSPIInterface(); intf != nullptr && intf->IsAvailable())
            intf->FunctionTable().FreeContextBuffer(FInfo);
    }
}

// ---- Credentials ---------------------------------------------------------------------------------------

TSSPICredentials::~TSSPICredentials() {
    // Release throws when the handle cannot be freed or the interface is already gone, and an
    // exception must not leave a destructor.
    try {
        Release();
    } catch (...) {
    }
}

void TSSPICredentials::SetUse(TSSPICredentialsUse AValue) {
    if (FUse == AValue) return;
    // The use is built into the acquired handle, so it cannot change while one is held. Setting
    // the same value again is accepted above, which lets Acquire be repeated with an unchanged
    // use.
    if (FAcquired) throw ESSPIException("Can not change credentials after handle aquired. Use Release first");
    FUse = AValue;
}

CredHandle* TSSPICredentials::Handle() {
    if (!FAcquired) throw ESSPIException("No credential handle acquired");
    return &FHandle;
}

void TSSPICredentials::Release() {
    if (!FAcquired) return;
    // Cleared before the call that may fail, so a second Release, such as the one in the
    // destructor, cannot free the same handle twice.
    FAcquired = false;
    SECURITY_STATUS status = Intf().FunctionTable().FreeCredentialsHandle(&FHandle);
    // All bits set is the value SSPI uses for an invalid handle; zero would not mark it as such.
    FHandle = {~uintptr_t(0), ~uintptr_t(0)};
    Intf().RaiseIfError(status, "FreeCredentialsHandle");
}

// Replaces any handle held before. AAuthData points to an identity structure, or is null for the
// account the process runs under. If anything here throws, FAcquired stays false and Handle
// refuses to give out the handle.
void TSSPICredentials::DoAcquire(void* AAuthData) {
    Release();
    uint32_t use;
    switch (FUse) {
    case scuInBound:
        use = SECPKG_CRED_INBOUND;
        break;
    case scuOutBound:
        use = SECPKG_CRED_OUTBOUND;
        break;
    case scuBoth:
        use = SECPKG_CRED_BOTH;
        break;
    default:
        throw ESSPIException("Unknown credentials use");
    }
    std::u16string package = UTF8ToUTF16(FPackage->Name());
    SECURITY_STATUS status = Intf().FunctionTable().AcquireCredentialsHandleW(
        nullptr, package.c_str(), use, nullptr, AAuthData, nullptr, nullptr, &FHandle, &FExpiry);
    Intf().RaiseIfError(status, "AcquireCredentialsHandleW");
    FAcquired = true;
}

void TSSPIWinNTCredentials::Acquire(TSSPICredentialsUse AUse, const std::string& ADomain,
                                    const std::string& APassword, const std::string& AUser) {
    SetUse(AUse);
    // An explicit identity needs both a domain and a user; if either is empty, the password is
    // ignored too and the current account is used. This is why the scheme class fills in a default
    // domain.
    if (!ADomain.empty() && !AUser.empty()) {
        std::u16string user = UTF8ToUTF16(AUser);
        std::u16string domain = UTF8ToUTF16(ADomain);
        std::u16string password = UTF8ToUTF16(APassword);
        // The structure only points to the three local strings, so they must live until DoAcquire
        // returns. The lengths count UTF-16 units without the terminator: "kim" has length 3.
        SEC_WINNT_AUTH_IDENTITY_W id{};
        id.User = user.data();
        id.UserLength = static_cast<uint32_t>(user.size());
        id.Domain = domain.data();
        id.DomainLength = static_cast<uint32_t>(domain.size());
        id.Password = password.data();
        id.PasswordLength = static_cast<uint32_t>(password.size());
        id.Flags = SEC_WINNT_AUTH_IDENTITY_UNICODE;
        DoAcquire(&id);
        // The password copy is not left behind in freed memory.
        std::fill(password.begin(), password.end(), u'\0');
    } else {
        DoAcquire(nullptr);
    }
}

// ---- Contexts ------------------------------------------------------------------------------------------

TSSPIContext::~TSSPIContext() {
    // Deletes the context directly instead of calling Release, because the derived part of the
    // object no longer exists here. Errors are swallowed, as nothing may be thrown from a
    // destructor.
    try {
        if (FHasHandle && SSPIInterface() != nullptr)
            SSPIInterface()->FunctionTable().DeleteSecurityContext(&FHandle);
    } catch (...) {
    }
}

// A context can be constructed before its credentials are acquired, so this is tested at each
// exchange and not in the constructor.
void TSSPIContext::CheckCredentials() {
    if (FCredentials == nullptr || !FCredentials->Acquired())
        throw ESSPIException("Do AcquireCredentialsHandle first");
}

void TSSPIContext::CheckHasHandle() {
    if (!FHasHandle) throw ESSPIException("No credential handle acquired");
}

CtxtHandle* TSSPIContext::Handle() {
    CheckHasHandle();
    return &FHandle;
}

TimeStamp TSSPIContext::Expiry() {
    CheckHasHandle();
    return FExpiry;
}

// For a plain context, having a handle is enough; the connection context also requires that the
// exchange has finished.
bool TSSPIContext::Authenticated() {
    CheckHasHandle();
    return true;
}

void TSSPIContext::Release() {
    if (!FHasHandle) return;
    // Cleared first, so that a failing delete is not repeated by the destructor.
    FHasHandle = false;
    SECURITY_STATUS status = Intf().FunctionTable().DeleteSecurityContext(&FHandle);
    FHandle = {~uintptr_t(0), ~uintptr_t(0)};
    Intf().RaiseIfError(status, "DeleteSecurityContext");
}

TCustomSSPIConnectionContext::TCustomSSPIConnectionContext(TSSPICredentials* ACredentials)
    : TSSPIContext(ACredentials) {
    FInBuff.BufferType = SECBUFFER_TOKEN;
    FOutBuff.BufferType = SECBUFFER_TOKEN;
    // Each descriptor names exactly one token buffer and points into this same object, so a
    // bytewise copy of the object would still refer to the buffers of the original.
    FInDesc = {SECBUFFER_VERSION, 1, &FInBuff};
    FOutDesc = {SECBUFFER_VERSION, 1, &FOutBuff};
}

bool TCustomSSPIConnectionContext::Authenticated() {
    CheckHasHandle();
    // Only the final status counts. While SSPI still waits for a token from the server, FStatus is
    // SEC_I_CONTINUE_NEEDED and the answer is false, although a handle exists.
    return FStatus == SEC_E_OK;
}

void TCustomSSPIConnectionContext::Release() {
    TSSPIContext::Release();
    // Drops the status of the released context, so an old SEC_E_OK cannot pass for the result of
    // the next exchange.
    FStatus = SEC_E_INVALID_HANDLE;
}

// Feeds the server's token to the context and collects the reply. It returns true when there is
// something to send or the exchange must go on; on false VOutToken is left unchanged. A failing
// SSPI call throws.
bool TCustomSSPIConnectionContext::UpdateAndGenerateReply(const TNetBytes& APeerToken, TNetBytes& VOutToken) {
    CheckCredentials();
    // SSPI takes a pointer to writable memory, so it gets a copy and the caller's token stays
    // untouched.
    TNetBytes peer = APeerToken;
    FInBuff.BufferType = SECBUFFER_TOKEN;
    FInBuff.cbBuffer = static_cast<uint32_t>(peer.size());
    FInBuff.pvBuffer = peer.empty() ? nullptr : peer.data();
    // MaxToken is the largest token the package makes, so the reply fits without asking for its
    // size first.
    TNetBytes out(FCredentials->Package()->MaxToken());
    FOutBuff.BufferType = SECBUFFER_TOKEN;
    FOutBuff.cbBuffer = static_cast<uint32_t>(out.size());
    FOutBuff.pvBuffer = out.data();
    FStatus = DoUpdateAndGenerateReply(&FInDesc, &FOutDesc);
    // Some packages want the output token finished by a separate call before it may be sent.
    if (FStatus == SEC_I_COMPLETE_NEEDED || FStatus == SEC_I_COMPLETE_AND_CONTINUE) {
        SecurityFunctionTableW& table = Intf().FunctionTable();
        if (table.CompleteAuthToken == nullptr) throw ESSPIException("CompleteAuthToken is not supported");
        FStatus = table.CompleteAuthToken(&FHandle, &FOutDesc);
        Intf().RaiseIfError(FStatus, "CompleteAuthToken");
    }
    // SSPI overwrites cbBuffer with the length it wrote: of a 2000-byte buffer holding a 40-byte
    // token, only 40 bytes are passed on. The minimum keeps the copy inside the buffer.
    const uint32_t produced = std::min<uint32_t>(FOutBuff.cbBuffer, static_cast<uint32_t>(out.size()));
    // The buffers are locals of this call, while the descriptors live on in the object, so the
    // pointers are removed.
    FInBuff.pvBuffer = nullptr;
    FOutBuff.pvBuffer = nullptr;
    const bool result =
        FStatus == SEC_I_CONTINUE_NEEDED || FStatus == SEC_I_COMPLETE_AND_CONTINUE || produced > 0;
    if (result) VOutToken.assign(out.begin(), out.begin() + produced);
    return result;
}

bool TSSPIClientConnectionContext::GenerateInitialChallenge(const std::string& ATargetName,
                                                            TNetBytes& VOutToken) {
    // Without this, an existing handle would make the next call continue the old exchange instead
    // of opening a new one.
    Release();
    FTargetName = UTF8ToUTF16(ATargetName);
    return UpdateAndGenerateReply({}, VOutToken);
}

// The first call passes neither a context nor input, and SSPI creates the context in FHandle.
// Later calls pass that handle together with the server's token, and it is updated in place.
SECURITY_STATUS TSSPIClientConnectionContext::DoUpdateAndGenerateReply(SecBufferDesc* AInput,
                                                                       SecBufferDesc* AOutput) {
    SecurityFunctionTableW& table = Intf().FunctionTable();
    SECURITY_STATUS status = table.InitializeSecurityContextW(
        FCredentials->Handle(), FHasHandle ? &FHandle : nullptr,
        FTargetName.empty() ? nullptr : FTargetName.c_str(), RequestedFlags, 0, SECURITY_NATIVE_DREP,
        FHasHandle ? AInput : nullptr, 0, &FHandle, AOutput, &FEstablishedFlags, &FExpiry);
    Intf().RaiseIfError(status, "InitializeSecurityContextW");
    // Reached only on success, so a failed first call leaves no handle to delete. A failure in a
    // later call keeps the flag, and the existing context is still deleted in the end.
    FHasHandle = true;
    return status;
}

// ---- Client --------------------------------------------------------------------------------------------

TNetSSPINTLMClient::TNetSSPINTLMClient()
    : FNTLMPackage(std::make_unique<TSSPINTLMPackage>()),
      FCredentials(std::make_unique<TSSPIWinNTCredentials>(FNTLMPackage.get())),
      FContext(std::make_unique<TSSPIClientConnectionContext>(FCredentials.get())) {}

TNetSSPINTLMClient::~TNetSSPINTLMClient() {
    // The context uses the credentials and the credentials use the package through plain pointers,
    // so they are destroyed in the reverse of the order they were made in.
    FContext.reset();
    FCredentials.reset();
    FNTLMPackage.reset();
}

void TNetSSPINTLMClient::SetCredentials(const std::string& ADomain, const std::string& AUser,
                                        const std::string& APassword) {
    // Acquire takes the password before the user, unlike this method; all three are strings, so
    // the compiler would not notice a swap.
    FCredentials->Acquire(scuOutBound, ADomain, APassword, AUser);
}

void TNetSSPINTLMClient::SetCredentialsAsCurrentUser() {
    FCredentials->Acquire(scuOutBound);
}

TNetBytes TNetSSPINTLMClient::InitAndBuildType1Message() {
    TNetBytes token;
    // No target name is given, which reaches SSPI as a null pointer.
    FContext->GenerateInitialChallenge("", token);
    return token;
}

// Must follow InitAndBuildType1Message on the same object, since the answer continues the context
// opened there. The result is empty when SSPI produces no reply.
TNetBytes TNetSSPINTLMClient::UpdateAndBuildType3Message(const TNetBytes& AServerType2Message) {
    TNetBytes token;
    FContext->UpdateAndGenerateReply(AServerType2Message, token);
    return token;
}

// ---- Scheme --------------------------------------------------------------------------------------------

TNetSSPINTLMAuthentication::TNetSSPINTLMAuthentication()
    : FSSPIClient(std::make_unique<TNetSSPINTLMClient>()) {
    // Gives names without a domain something to go with: Acquire would otherwise ignore the user
    // and password and take the current account.
    SetDomain(LocalComputerName());
}

TNetSSPINTLMAuthentication::~TNetSSPINTLMAuthentication() = default;

std::string TNetSSPINTLMAuthentication::Domain() const {
    // Params has no const form; the cast is used for reading only.
    return const_cast<TNetSSPINTLMAuthentication*>(this)->Params().Values("Domain");
}
void TNetSSPINTLMAuthentication::SetDomain(const std::string& AValue) {
    Params().SetValue("Domain", AValue);
}

// "CORP\kim" sets domain CORP and user kim, so Username returns "kim" afterwards. A name without a
// back-slash keeps the domain already set.
void TNetSSPINTLMAuthentication::SetUsername(const std::string& AValue) {
    size_t bs = AValue.find('\\');
    if (bs != std::string::npos) {
        SetDomain(AValue.substr(0, bs));
        TNetAuthentication::SetUsername(AValue.substr(bs + 1));
    } else {
        TNetAuthentication::SetUsername(AValue);
    }
}

// A full round goes 0 to 1 (Type 1 message), 1 to 2 (answer), then to 3 inside Authentication, and
// 3 to 4 if the server still refuses. The call after that ends the round.
TNetAuthWhatsNext TNetSSPINTLMAuthentication::DecideNextStep() {
    switch (FCurrentStep) {
    case 0:
    case 1:
    case 3:
        ++FCurrentStep;
        return wnDoRequest;
    // Stays here until Authentication has built the answer, which is what moves the step to 3.
    case 2:
        return wnDoRequest;
    case 4:
        Reset();
        // Credentials that were refused are wiped, so they are not tried again, and the round
        // fails. If no name was set, the current account was refused, and the program is asked for
        // a name instead.
        if (!Username().empty()) {
            SetUsername("");
            SetPassword("");
            SetDomain(LocalComputerName());
            return wnFail;
        }
        return wnAskTheProgram;
    default:
        return wnDoRequest;
    }
}

std::string TNetSSPINTLMAuthentication::Authentication() {
    switch (FCurrentStep) {
    // Each new round acquires the credentials again, so a name or password changed since the last
    // one takes effect. The stored challenge belongs to the old context and is dropped.
    case 1: {
        if (!Username().empty())
            FSSPIClient->SetCredentials(Domain(), Username(), Password());
        else
            FSSPIClient->SetCredentialsAsCurrentUser();
        FNTLMInfo.clear();
        return SchemeName + " " + TNetEncoderMIME::EncodeBytes(FSSPIClient->InitAndBuildType1Message());
    }
    case 2: {
        // SchemeName selects the challenge line, so an object made for "Negotiate" does not answer
        // an "NTLM" challenge.
        if (FNTLMInfo.empty()) FNTLMInfo = ChallengeData(SchemeName);
        // A line without data cannot be answered; the step goes back to 0 so that the next round
        // starts with a Type 1 message.
        if (FNTLMInfo.empty()) {
            Reset();
            throw ENetSilentException(std::string());
        }
        TNetBytes answer = FSSPIClient->UpdateAndBuildType3Message(TNetDecoderMIME::DecodeBytes(FNTLMInfo));
        FCurrentStep = 3;
        return SchemeName + " " + TNetEncoderMIME::EncodeBytes(answer);
    }
    // The answer has already been given, so no further header value is made; step 4 makes the next
    // decision end the round.
    case 3:
        FCurrentStep = 4;
        return {};
    default:
        return {};
    }
}

// ---- Start-up ------------------------------------------------------------------------------------------

namespace {

// Both provider routines work on raw message bytes, without base64, and build them with the
// portable NTLM code, not through TSSPIInterface.
std::vector<uint8_t> ProviderNegotiate(const std::string& ADomain) {
    return NTLMType1Message(ADomain, LocalComputerName());
}

std::vector<uint8_t> ProviderAuthenticate(const std::vector<uint8_t>& AChallenge, const std::string& ADomain,
                                          const std::string& AUser, const std::string& APassword) {
    return NTLMType3Message(ADomain, LocalComputerName(), AUser, NTLMServerChallenge(AChallenge), APassword);
}

// Has static lifetime, so the pointer passed on at start-up stays valid until shutdown replaces it
// with null.
const TSspiNTLMRoutines GProviderRoutines{&ProviderNegotiate, &ProviderAuthenticate};

// A scheme class is a function without parameters, so the second name needs its own maker, which
// differs from the NTLM one only in the SchemeName it sets.
TNetAuthentication* MakeNegotiateScheme() {
    TNetSSPINTLMAuthentication* scheme = New<TNetSSPINTLMAuthentication>();
    scheme->SchemeName = "Negotiate";
    return scheme;
}

} // namespace

void StartUpAuthenticationSSPIUnit() {
    SetSspiNTLMRoutines(&GProviderRoutines);
    auto* intf = new TSSPIInterface();
    GSSPIInterface = intf;
    // This question loads the library, so the outcome is settled before a scheme is registered.
    // Registering replaces a class already held under "NTLM"; without SSPI that entry remains.
    if (intf->IsAvailable()) {
        RegisterAuthScheme("NTLM", AuthSchemeClass<TNetSSPINTLMAuthentication>());
        RegisterAuthScheme("Negotiate", &MakeNegotiateScheme);
        GSSPIRegistered = true;
    }
}

void ShutDownAuthenticationSSPIUnit() {
    // The exchange lets the names be removed only if start-up added them, and only once.
    if (GSSPIRegistered.exchange(false)) {
        UnregisterAuthScheme("Negotiate");
        UnregisterAuthScheme("NTLM");
    }
    // Comes after unregistering, so the registry no longer offers these schemes when the interface
    // goes. Deleting null is harmless if start-up never ran.
    delete GSSPIInterface.exchange(nullptr);
    SetSspiNTLMRoutines(nullptr);
}

bool SSPISchemesRegistered() {
    return GSSPIRegistered.load();
}

} // namespace jov
