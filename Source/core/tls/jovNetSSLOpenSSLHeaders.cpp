/*
 * Loads the crypto and SSL libraries with dlopen and fills one function-pointer slot per entry of
 * the JOV_OPENSSL_ENTRIES table, which also generates the slots and the lookup table. BindOpenSSL
 * runs first: it opens the crypto library, then the SSL library, looks each entry up by its own
 * name and then by its aliases, and succeeds when the failure list stays empty. UnbindOpenSSL
 * undoes this and empties the slots. The error classes turn return codes and queued codes into
 * exceptions, and the wrappers stand in for OpenSSL's macros by calling through the slots, so
 * calls to them belong after a successful binding.
 */
#include "jovNetSSLOpenSSLHeaders.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "Unicode.h"
#include "jovNetStack.h"
#include "jovNetWinsock2.h"

namespace jov {

std::atomic<uint8_t> OpenSSLAPIVersion{0};
std::string GOpenSSLCryptoLibName = "libcrypto.so.3";
std::string GOpenSSLSSLLibName = "libssl.so.3";

bool IsOpenSSLAPI11() {
    return OpenSSLAPIVersion.load() == 1;
}

// Defines the slots from the same table that declares them in the header and fills
// OpenSSLEntryTable, so a new entry in the table is enough to get all three.
#define JOV_OPENSSL_DEFINE_SLOT(name, lib, req, type) type name = nullptr;
JOV_OPENSSL_ENTRIES(JOV_OPENSSL_DEFINE_SLOT)
#undef JOV_OPENSSL_DEFINE_SLOT

namespace {

// A null handle means "not loaded" and is what makes BindOpenSSL open the library. FailuresLock
// guards the failure list alone; the handles and slots have no lock here, so callers must
// serialise binding and unbinding.
void* GCryptoLib = nullptr;
void* GSSLLib = nullptr;

// The failure list lives as long as the process; only the binding (under the load lock) writes it.
std::vector<std::string>& Failures() {
    // Function-local, so the list is constructed on first use, even when that happens during
    // another unit's static initialisation.
    static std::vector<std::string> list;
    return list;
}
std::mutex& FailuresLock() {
    static std::mutex lock;
    return lock;
}
void AddFailure(std::string line) {
    // Takes the lock itself, and std::mutex is not recursive: a caller that already holds
    // FailuresLock would deadlock here.
    std::lock_guard<std::mutex> guard(FailuresLock());
    Failures().push_back(std::move(line));
}

} // namespace

const std::vector<TOpenSSLAlias>& OpenSSLAliasTable() {
    static const std::vector<TOpenSSLAlias> table = {
        // The older fallbacks, kept for libraries built with the old DES names.
        {"DES_set_odd_parity", "_ossl_old_des_set_odd_parity"},
        {"DES_set_key", "_ossl_old_des_set_key"},
        {"DES_ecb_encrypt", "_ossl_old_des_ecb_encrypt"},
        {"OpenSSL_add_all_algorithms", "OPENSSL_add_all_algorithms_noconf"},
        // OpenSSL 3 renamed these; the new entries take the same arguments.
        {"SSL_get_peer_certificate", "SSL_get1_peer_certificate"},
        {"EVP_MD_type", "EVP_MD_get_type"},
        {"EVP_MD_size", "EVP_MD_get_size"},
        {"EVP_MD_block_size", "EVP_MD_get_block_size"},
        {"EVP_CIPHER_flags", "EVP_CIPHER_get_flags"},
        {"EVP_CIPHER_type", "EVP_CIPHER_get_type"},
        {"EVP_MD_CTX_md", "EVP_MD_CTX_get0_md"},
        {"EVP_CIPHER_CTX_cipher", "EVP_CIPHER_CTX_get0_cipher"},
        {"SSLv23_method", "TLS_method"},
        {"SSLv23_server_method", "TLS_server_method"},
        {"SSLv23_client_method", "TLS_client_method"},
        // X509_NAME_hash became a macro over X509_NAME_hash_ex; the wrapper passes the extra arguments.
        {"X509_NAME_hash", "X509_NAME_hash_ex"},
        // The 1.0 names of the version functions.
        {"SSLeay", "OpenSSL_version_num"},
        {"SSLeay_version", "OpenSSL_version"},
        // Slots whose plain names are taken by the wrappers of the same name.
        {"SSL_CTX_set_options_entry", "SSL_CTX_set_options"},
        {"SSL_CTX_clear_options_entry", "SSL_CTX_clear_options"},
    };
    return table;
}

const std::vector<TOpenSSLEntryInfo>& OpenSSLEntryTable() {
// The library letter is turned into a string and its first character compared: S gives "S"[0] ==
// 'S', so true, and C gives false.
#define JOV_OPENSSL_INFO(name, lib, req, type) {#name, #lib[0] == 'S', req, reinterpret_cast<void**>(&name)},
    static const std::vector<TOpenSSLEntryInfo> table = {JOV_OPENSSL_ENTRIES(JOV_OPENSSL_INFO)};
#undef JOV_OPENSSL_INFO
    return table;
}

bool IsOpenSSLEntryRequired(int required) {
    return required == 1 || required == 3;
}

std::vector<std::string> GetOpenSSLFailures() {
    std::lock_guard<std::mutex> guard(FailuresLock());
    return Failures();
}

void* GetCryptoLibHandle() {
    return GCryptoLib;
}
void* GetSSLLibHandle() {
    return GSSLLib;
}

namespace {

void* LoadLibraryByName(const std::string& name) {
    if (name.empty()) return nullptr;
    // RTLD_NOW resolves the library's symbols at once, so an unusable library fails here as a load
    // error and not later at a first call. Each successful open needs one dlclose, which
    // UnbindOpenSSL makes.
    return dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
}

// dlsym searches the library and its dependencies only (the libraries are opened RTLD_LOCAL).
void* Lookup(void* lib, const std::string& name) {
    if (lib == nullptr) return nullptr;
    return dlsym(lib, name.c_str());
}

// Maps a table name to the exported symbol: "sk_num" becomes "OPENSSL_sk_num", while "SSL_new"
// stays as it is.
std::string LookupName(const char* name) {
    // The stack functions carry the "OPENSSL_" prefix since the 1.1 generation.
    if (std::strncmp(name, "sk_", 3) == 0) return std::string("OPENSSL_") + name;
    return name;
}

void BindEntry(const TOpenSSLEntryInfo& entry) {
    void* lib = entry.InSSLLibrary ? GSSLLib : GCryptoLib;
    void* fn = Lookup(lib, LookupName(entry.Name));
    if (fn == nullptr) {
        // Aliases are a fallback, tried in table order until one resolves.
        // SSL_CTX_set_options_entry, for example, is found through its alias
        // "SSL_CTX_set_options". The alias text goes to dlsym unchanged, without the "sk_"
        // rewriting of LookupName.
        for (const TOpenSSLAlias& alias : OpenSSLAliasTable()) {
            if (std::strcmp(alias.Name, entry.Name) != 0) continue;
            fn = Lookup(lib, alias.Alternative);
            if (fn != nullptr) break;
        }
    }
    *entry.Slot = fn;
    // The slot has already been written, with nullptr if nothing was found, so an optional entry
    // that is missing simply stays null and the caller must test it.
    if (fn == nullptr && IsOpenSSLEntryRequired(entry.Required)) AddFailure(entry.Name);
}

} // namespace

bool BindOpenSSL() {
    {
        // This scope ends before the libraries are opened because AddFailure takes the same lock
        // further down.
        std::lock_guard<std::mutex> guard(FailuresLock());
        // A repeated call is cheap after a complete binding. After a failed one the list is not
        // empty, so it is cleared and the work is done again, reusing a library that is already
        // open.
        if (GCryptoLib != nullptr && GSSLLib != nullptr && Failures().empty()) return true;
        Failures().clear();
    }
    if (GCryptoLib == nullptr) {
        GCryptoLib = LoadLibraryByName(GOpenSSLCryptoLibName);
        if (GCryptoLib == nullptr) {
            AddFailure("Failed to load " + GOpenSSLCryptoLibName + ".");
            return false;
        }
    }
    // If this library fails to load, the crypto library stays open and no entry is bound; a later
    // call tries only the missing library again.
    if (GSSLLib == nullptr) {
        GSSLLib = LoadLibraryByName(GOpenSSLSSLLibName);
        if (GSSLLib == nullptr) {
            AddFailure("Failed to load " + GOpenSSLSSLLibName + ".");
            return false;
        }
    }
    // Runs through the whole table even after a miss, so one failed attempt reports all missing
    // required names together.
    for (const TOpenSSLEntryInfo& entry : OpenSSLEntryTable())
        BindEntry(entry);
    std::lock_guard<std::mutex> guard(FailuresLock());
    return Failures().empty();
}

void ClearOpenSSLEntryPoints() {
    for (const TOpenSSLEntryInfo& entry : OpenSSLEntryTable())
        *entry.Slot = nullptr;
}

void UnbindOpenSSL() {
    // The clean-up calls go through the slots, so they must come before dlclose. Each one is
    // tested first because OpenSSL 3 keeps several of these names only as empty macros, which
    // leaves the slot null.
    if (GSSLLib != nullptr) {
        if (SSL_COMP_free_compression_methods != nullptr) SSL_COMP_free_compression_methods();
        if (CRYPTO_cleanup_all_ex_data != nullptr) CRYPTO_cleanup_all_ex_data();
        if (ERR_free_strings != nullptr) ERR_free_strings();
        if (ERR_remove_thread_state != nullptr)
            ERR_remove_thread_state(nullptr);
        else if (ERR_remove_state != nullptr)
            ERR_remove_state(0);
        if (EVP_cleanup != nullptr) EVP_cleanup();
        // The SSL library depends on the crypto library, so it is closed first.
        dlclose(GSSLLib);
        GSSLLib = nullptr;
    }
    if (GCryptoLib != nullptr) {
        dlclose(GCryptoLib);
        GCryptoLib = nullptr;
    }
    // After dlclose the old addresses may point into unmapped memory; clearing the slots makes the
    // null tests in the wrappers and error functions work again.
    ClearOpenSSLEntryPoints();
}

bool IsSSLv2Available() {
    return SSLv2_method && SSLv2_server_method && SSLv2_client_method;
}
bool IsSSLv3Available() {
    return SSLv3_method && SSLv3_server_method && SSLv3_client_method;
}
bool IsTLSv1Available() {
    return TLSv1_method && TLSv1_server_method && TLSv1_client_method;
}
bool IsTLSv1_1Available() {
    return TLSv1_1_method && TLSv1_1_server_method && TLSv1_1_client_method;
}
bool IsTLSv1_2Available() {
    return TLSv1_2_method && TLSv1_2_server_method && TLSv1_2_client_method;
}

// ---- Errors -----------------------------------------------------------------------------------------

std::string OpenSSLErrorText(uint32_t code) {
    if (ERR_error_string_n == nullptr) return {};
    char buffer[161] = {};
    // The length passed counts the terminating zero, so the text holds at most 159 characters and
    // a longer one is cut.
    ERR_error_string_n(code, buffer, 160);
    buffer[160] = '\0';
    return buffer;
}

uint32_t OpenSSLGetError() {
    if (ERR_get_error == nullptr) return 0;
    return static_cast<uint32_t>(ERR_get_error());
}

std::string ENetOpenSSLAPICryptoError::BuildMessage(uint32_t AErrCode, const std::string& AMsg) {
    std::string text = OpenSSLErrorText(AErrCode);
    if (AMsg.empty()) return text;
    return AMsg + "\r\n" + text;
}

void ENetOpenSSLAPICryptoError::RaiseException(const std::string& AMsg) {
    RaiseCodeAs<ENetOpenSSLAPICryptoError>(OpenSSLGetError(), AMsg);
}

void ENetOpenSSLAPICryptoError::RaiseExceptionCode(uint32_t AErrCode, const std::string& AMsg) {
    RaiseCodeAs<ENetOpenSSLAPICryptoError>(AErrCode, AMsg);
}

void ENetOpenSSLAPISSLError::RaiseException(SSL* ssl, int32_t ARetCode, const std::string& AMsg) {
    // SSL_get_error looks at the calling thread's error queue as well as the return code, so it
    // must follow the failed call on the same thread before another OpenSSL call. While the slot
    // is unbound the failure is treated as SSL_ERROR_SSL.
    int32_t code = SSL_get_error != nullptr ? SSL_get_error(ssl, ARetCode) : SSL_ERROR_SSL;
    RaiseExceptionCode(code, ARetCode, AMsg);
}

namespace {
[[noreturn]] void RaiseSSLError(int32_t AErrCode, int32_t ARetCode, const std::string& message) {
    ENetOpenSSLAPISSLError error(message);
    error.ErrorCode = AErrCode;
    error.RetCode = ARetCode;
    throw error;
}
} // namespace

void ENetOpenSSLAPISSLError::RaiseExceptionCode(int32_t AErrCode, int32_t ARetCode, const std::string& AMsg) {
    // OpenSSL's own socket calls leave their failure in errno only; keep it before anything else runs.
    const int savedErrno = errno;
    std::string prefix = AMsg.empty() ? std::string() : AMsg + "\r\n";
    switch (AErrCode) {
    case SSL_ERROR_SSL:
        // Does not return, so there is no fall-through into the next case. It gets AMsg and not
        // prefix because BuildMessage adds the line break itself.
        ENetOSSLUnderlyingCryptoError::RaiseException(AMsg);
    case SSL_ERROR_SYSCALL: {
        // A queued code tells more than the bare system-call result, so it is taken first; the
        // return code and errno are consulted only when the queue is empty.
        uint32_t queued = OpenSSLGetError();
        if (queued != 0) ENetOSSLUnderlyingCryptoError::RaiseExceptionCode(queued, AMsg);
        if (ARetCode == 0)
            RaiseSSLError(AErrCode, ARetCode, prefix + "EOF was observed that violates the protocol");
        if (ARetCode == -1 && GSocketStack.Get() != nullptr) {
            // Puts the errno saved on entry back as the socket layer's last error, since the calls
            // made in between may have changed errno. Without a socket stack, or if the raise
            // returns, the general error at the end is thrown.
            SetWinsockErrorFromErrno(savedErrno);
            GSocketStack->RaiseLastSocketError();
        }
        break;
    }
    default:
        break;
    }
    RaiseSSLError(AErrCode, ARetCode, prefix + OpenSSLErrorText(static_cast<uint32_t>(AErrCode)));
}

// ---- Wrappers ---------------------------------------------------------------------------------------

// OpenSSL 1.1.1 and later no longer take the options through the control function.
long TSSL_CTX_set_options::operator()(SSL_CTX* ctx, long op) const {
    // The bound function is preferred; the control call remains for a library that does not export
    // it.
    if (SSL_CTX_set_options_entry != nullptr)
        return static_cast<long>(SSL_CTX_set_options_entry(ctx, static_cast<uint64_t>(op)));
    return SSL_CTX_ctrl(ctx, 32, op, nullptr);
}
long TSSL_CTX_clear_options::operator()(SSL_CTX* ctx, long op) const {
    if (SSL_CTX_clear_options_entry != nullptr)
        return static_cast<long>(SSL_CTX_clear_options_entry(ctx, static_cast<uint64_t>(op)));
    return SSL_CTX_ctrl(ctx, 77, op, nullptr);
}
long SSL_CTX_set_mode(SSL_CTX* ctx, long op) {
    return SSL_CTX_ctrl(ctx, 33, op, nullptr);
}
long SSL_CTX_set_min_proto_version(SSL_CTX* ctx, long version) {
    return SSL_CTX_ctrl(ctx, 123, version, nullptr);
}
long SSL_CTX_set_max_proto_version(SSL_CTX* ctx, long version) {
    return SSL_CTX_ctrl(ctx, 124, version, nullptr);
}
long SSL_CTX_set_tmp_dh(SSL_CTX* ctx, DH* dh) {
    return SSL_CTX_ctrl(ctx, 3, 0, dh);
}
// Since 1.1.0 the curve is always chosen automatically and the control code is gone; answer as OpenSSL's
// own macro does instead of reporting a failure.
long SSL_CTX_set_ecdh_auto(SSL_CTX* ctx, long onoff) {
    // For example 3.0.0 reports 0x30000000, which is above 0x10100000, so onoff 1 answers 1 and
    // onoff 0 answers 0 without a control call.
    if (OpenSSL_version_num != nullptr && OpenSSL_version_num() >= 0x10100000UL) return onoff != 0;
    return SSL_CTX_ctrl(ctx, 94, onoff, nullptr);
}
long SSL_CTX_set0_chain(SSL_CTX* ctx, STACK_OF(X509) * chain) {
    return SSL_CTX_ctrl(ctx, 88, 0, chain);
}
long SSL_CTX_add0_chain_cert(SSL_CTX* ctx, X509* cert) {
    return SSL_CTX_ctrl(ctx, 89, 0, cert);
}
long SSL_CTX_clear_chain_certs(SSL_CTX* ctx) {
    return SSL_CTX_set0_chain(ctx, nullptr);
}
long SSL_set_tlsext_host_name(SSL* ssl, const std::string& name) {
    // The converted copy only has to live through the call, because OpenSSL duplicates the host
    // name.
    std::string ansi = UTF8ToWin1252(name);
    return SSL_ctrl(ssl, 55, 0, const_cast<char*>(ansi.c_str()));
}
int SSL_set_app_data(SSL* ssl, void* data) {
    return SSL_set_ex_data(ssl, 0, data);
}
void* SSL_get_app_data(const SSL* ssl) {
    return SSL_get_ex_data(ssl, 0);
}
void* X509_STORE_CTX_get_app_data(X509_STORE_CTX* ctx) {
    return X509_STORE_CTX_get_ex_data(ctx, 0);
}
X509_NAME* TX509_NAME_dup::operator()(X509_NAME* name) const {
    // ASN1_dup encodes the name to DER and decodes that again, so the result shares no memory with
    // the original.
    return static_cast<X509_NAME*>(ASN1_dup(reinterpret_cast<i2d_of_void*>(i2d_X509_NAME),
                                            reinterpret_cast<d2i_of_void*>(d2i_X509_NAME), name));
}
long BIO_get_mem_data(BIO* bio, char** pp) {
    return BIO_ctrl(bio, 3, 0, pp);
}
long BIO_pending(BIO* bio) {
    return BIO_ctrl(bio, 10, 0, nullptr);
}
int X509_LOOKUP_load_file(X509_LOOKUP* lookup, const char* file, long type) {
    return X509_LOOKUP_ctrl(lookup, 1, file, type, nullptr);
}
void* OPENSSL_malloc(size_t size) {
    return CRYPTO_malloc(size, "", 0);
}

namespace {
// ERR_put_error is gone in OpenSSL 3; a new queue entry is ERR_new, ERR_set_debug and ERR_set_error.
void PutError(int lib, int reason) {
    // The three calls build one queue entry together, so if one of them is missing nothing is
    // queued.
    if (ERR_new == nullptr || ERR_set_debug == nullptr || ERR_set_error == nullptr) return;
    ERR_new();
    ERR_set_debug(nullptr, 0, nullptr);
    ERR_set_error(lib, reason, nullptr);
}
} // namespace
void X509err(int /*function*/, int reason) {
    PutError(11, reason);
}
void SSLerr(int /*function*/, int reason) {
    PutError(20, reason);
}
void RAND_screen_call() {
    if (RAND_screen != nullptr) RAND_screen();
}
void RAND_cleanup_call() {
    if (RAND_cleanup != nullptr) RAND_cleanup();
}

// ---- Accessors --------------------------------------------------------------------------------------

long X509_get_version_of(X509* cert) {
    JOV_ASSERT(cert != nullptr);
    return X509_get_version(cert);
}
const ASN1_TIME* X509_get_notBefore_of(X509* cert) {
    JOV_ASSERT(cert != nullptr);
    return X509_get0_notBefore(cert);
}
const ASN1_TIME* X509_get_notAfter_of(X509* cert) {
    JOV_ASSERT(cert != nullptr);
    return X509_get0_notAfter(cert);
}
int X509_get_signature_type_of(X509* cert) {
    JOV_ASSERT(cert != nullptr);
    // EVP_PKEY_type of the signature algorithm's object, as OpenSSL computes it behind the opaque structure.
    if (X509_get_signature_type != nullptr) return X509_get_signature_type(cert);
    return EVP_PKEY_type(X509_get_signature_nid(cert));
}
void SSL_CTX_set_info_callback_of(SSL_CTX* ctx, void (*callback)(const SSL*, int, int)) {
    SSL_CTX_set_info_callback(ctx, callback);
}

// ---- ASN.1 times ------------------------------------------------------------------------------------

namespace {
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}
int Two(const std::string& s, size_t at) {
    // Reads two decimal digits, so "37" at the position gives 3 * 10 + 7 = 37. The caller must
    // have checked that both are digits and inside the text.
    return (s[at] - '0') * 10 + (s[at + 1] - '0');
}
} // namespace

bool UTC_Time_Decode(const std::string& text, TOpenSSLTime& result) {
    if (text.size() < 12) return false;
    for (size_t i = 0; i < 12; ++i)
        if (!IsDigit(text[i])) return false;
    TOpenSSLTime t;
    t.Year = Two(text, 0) + 1900;
    // The two-digit year pivots at 50: "49" gives 1949 and then 2049, while "50" stays 1950.
    if (t.Year < 1950) t.Year += 100;
    t.Month = Two(text, 2);
    t.Day = Two(text, 4);
    t.Hour = Two(text, 6);
    t.Minute = Two(text, 8);
    t.Second = Two(text, 10);
    // The offset reads "+hh'mm'": characters 13-14 and 16-17 after the sign.
    if (text.size() >= 18 && (text[12] == '+' || text[12] == '-') && IsDigit(text[13]) && IsDigit(text[14]) &&
        IsDigit(text[16]) && IsDigit(text[17])) {
        t.OffsetHours = Two(text, 13);
        t.OffsetMinutes = Two(text, 16);
        // The sign applies to both parts: "-05'30'" gives -5 hours and -30 minutes. The clock
        // fields are not shifted by the offset.
        if (text[12] == '-') {
            t.OffsetHours = -t.OffsetHours;
            t.OffsetMinutes = -t.OffsetMinutes;
        }
    }
    // The record is written only on success, so after false the caller's result is unchanged.
    result = t;
    return true;
}

bool ASN1_Time_Decode(const ASN1_TIME* time, TOpenSSLTime& result) {
    // The null test matters beyond avoiding a crash: ASN1_TIME_to_tm takes a null time to mean the
    // current time and would succeed.
    if (time == nullptr || ASN1_TIME_to_tm == nullptr) return false;
    struct tm tm {};
    if (ASN1_TIME_to_tm(time, &tm) != 1) return false;
    TOpenSSLTime t;
    // struct tm counts years from 1900 and months from 0, so tm_year 124 and tm_mon 0 become 2024
    // and 1. The offsets keep their zeros, as the time is already in UTC.
    t.Year = tm.tm_year + 1900;
    t.Month = tm.tm_mon + 1;
    t.Day = tm.tm_mday;
    t.Hour = tm.tm_hour;
    t.Minute = tm.tm_min;
    t.Second = tm.tm_sec;
    result = t;
    return true;
}

} // namespace jov
