// The OpenSSL binding: the process-wide table of entry points, bound by name from the crypto and SSL
// libraries loaded at run time (never linked), the error classes of the OpenSSL layer, wrappers of
// OpenSSL's macros and the EVP-based digest and HMAC implementations for the digest hooks.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// Only the declarations are used (for the types of the slots); keep the deprecated ones without warnings.
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/des.h>
#include <openssl/dh.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

// The slots and wrappers below carry these names; OpenSSL 3 defines them as macros.
#undef BIO_get_mem_data
#undef BIO_pending
#undef BIO_should_retry
#undef CRYPTO_cleanup_all_ex_data
#undef CRYPTO_num_locks
#undef CRYPTO_set_locking_callback
#undef ERR_free_strings
#undef EVP_CIPHER_CTX_flags
#undef EVP_CIPHER_flags
#undef EVP_CIPHER_type
#undef EVP_MD_CTX_init
#undef EVP_MD_block_size
#undef EVP_MD_size
#undef EVP_MD_type
#undef EVP_cleanup
#undef OPENSSL_malloc
#undef OpenSSL_add_all_algorithms
#undef OpenSSL_add_all_ciphers
#undef OpenSSL_add_all_digests
#undef RAND_cleanup
#undef SSL_COMP_free_compression_methods
#undef SSL_CTX_add0_chain_cert
#undef SSL_CTX_clear_chain_certs
#undef SSL_CTX_set0_chain
#undef SSL_CTX_set_ecdh_auto
#undef SSL_CTX_set_max_proto_version
#undef SSL_CTX_set_min_proto_version
#undef SSL_CTX_set_mode
#undef SSL_CTX_set_tmp_dh
#undef SSL_get_app_data
#undef SSL_get_peer_certificate
#undef SSL_library_init
#undef SSL_load_error_strings
#undef SSL_set_app_data
#undef SSL_set_tlsext_host_name
#undef SSLeay
#undef SSLeay_version
#undef SSLerr
#undef SSLv23_method
#undef SSLv23_server_method
#undef SSLv23_client_method
#undef X509_LOOKUP_load_file
#undef X509_NAME_hash
#undef X509_STORE_CTX_get_app_data
#undef X509err
#undef sk_dup
#undef sk_find
#undef sk_free
#undef sk_new
#undef sk_new_null
#undef sk_num
#undef sk_pop_free
#undef sk_push
#undef sk_value

#include "StringList.h"
#include "jovNetException.h"
#include "jovNetFIPS.h"
#include "jovNetGlobal.h"

namespace jov {

// ---- Settings ---------------------------------------------------------------------------------------

// 0: the 1.0 API; 1: the 1.1 API. On this platform both load OpenSSL 3 through the 1.1-generation names;
// the value still steers the decisions that read it (the TLS context set-up).
extern std::atomic<uint8_t> OpenSSLAPIVersion;
// The library file names, loaded by the system's search order; set them before the first LoadOpenSSL.
extern std::string GOpenSSLCryptoLibName; // "libcrypto.so.3"
// BindOpenSSL reads each name only while the matching handle is null, so a change made after
// loading has no effect until UnbindOpenSSL has run. Set both names as a pair from the same
// OpenSSL build: the SSL library is itself linked against a crypto library, and contexts,
// certificates and keys pass between the two. An empty name counts as a library that failed to
// load.
extern std::string GOpenSSLSSLLibName;    // "libssl.so.3"

// True only when the setting is exactly 1. The setting starts at 0, so this answers false until
// something stores 1. It says nothing about the version of the loaded library; OpenSSL_version_num
// does that.
bool IsOpenSSLAPI11();

// ---- Entry points -----------------------------------------------------------------------------------

// Types of entry points the installed headers no longer declare (1.0-generation names).
namespace openssl_types {
using TVoidFn = void (*)();
using TIntFn = int (*)();
using TIntIntFn = int (*)(int);
using TULongFn = unsigned long (*)();
using TVersionTextFn = const char* (*)(int);
using TLockFn = void (*)(int, int, const char*, int);
using TLockingCallback = void (*)(int, int, const char*, int);
using TSetLockingCallbackFn = void (*)(TLockingCallback);
using TRandEventFn = int (*)(unsigned int, long, long);
using TMemCtrlFn = int (*)(int);
using TMdCtxFn = void (*)(EVP_MD_CTX*);
using TMdCtxIntFn = int (*)(EVP_MD_CTX*);
using TCipherCtxFlagsFn = unsigned long (*)(const EVP_CIPHER_CTX*);
using THmacCtxFn = void (*)(HMAC_CTX*);
using TMemLeaksFn = int (*)(BIO*);
using TMemDebugFn = int (*)(void*, void*, void*, void*, void*);
using TBioShouldRetryFn = int (*)(BIO*);
using TSslStateFn = int (*)(const SSL*);
using TDigestFn = const EVP_MD* (*)();
using TCipherFn = const EVP_CIPHER* (*)();
using TMethodFn = const SSL_METHOD* (*)();
} // namespace openssl_types

// The table: X(name, library, required, type). library: S (SSL library) or C (crypto library).
// required: 0 optional, 1 required, 2 required by the 1.0 generation only, 3 by the 1.1 generation only.
// Since this platform's OpenSSL is loaded through the 1.1-generation names, 1 and 3 are required here.
#define JOV_OPENSSL_ENTRY(X, name, lib, req) X(name, lib, req, decltype(&::name))
// clang-format off
#define JOV_OPENSSL_ENTRIES(X) \
    /* SSL library, required */ \
    JOV_OPENSSL_ENTRY(X, SSL_CTX_set_cipher_list, S, 1) JOV_OPENSSL_ENTRY(X, SSL_CTX_new, S, 1) \
    JOV_OPENSSL_ENTRY(X, SSL_CTX_free, S, 1) JOV_OPENSSL_ENTRY(X, SSL_set_fd, S, 1) \
    JOV_OPENSSL_ENTRY(X, SSL_CTX_use_PrivateKey_file, S, 1) JOV_OPENSSL_ENTRY(X, SSL_CTX_use_PrivateKey, S, 1) \
    JOV_OPENSSL_ENTRY(X, SSL_CTX_use_certificate, S, 1) JOV_OPENSSL_ENTRY(X, SSL_CTX_use_certificate_file, S, 1) \
    JOV_OPENSSL_ENTRY(X, SSL_state_string_long, S, 1) JOV_OPENSSL_ENTRY(X, SSL_alert_desc_string_long, S, 1) \
    JOV_OPENSSL_ENTRY(X, SSL_alert_type_string_long, S, 1) \
    X(SSL_get_peer_certificate, S, 1, decltype(&::SSL_get1_peer_certificate)) \
    JOV_OPENSSL_ENTRY(X, SSL_CTX_set_verify, S, 1) JOV_OPENSSL_ENTRY(X, SSL_CTX_set_verify_depth, S, 1) \
    JOV_OPENSSL_ENTRY(X, SSL_CTX_get_verify_depth, S, 1) JOV_OPENSSL_ENTRY(X, SSL_CTX_set_default_passwd_cb, S, 1) \
    JOV_OPENSSL_ENTRY(X, SSL_CTX_set_default_passwd_cb_userdata, S, 1) \
    JOV_OPENSSL_ENTRY(X, SSL_CTX_check_private_key, S, 1) JOV_OPENSSL_ENTRY(X, SSL_new, S, 1) \
    JOV_OPENSSL_ENTRY(X, SSL_free, S, 1) JOV_OPENSSL_ENTRY(X, SSL_accept, S, 1) \
    JOV_OPENSSL_ENTRY(X, SSL_connect, S, 1) JOV_OPENSSL_ENTRY(X, SSL_read, S, 1) \
    JOV_OPENSSL_ENTRY(X, SSL_write, S, 1) JOV_OPENSSL_ENTRY(X, SSL_ctrl, S, 1) \
    JOV_OPENSSL_ENTRY(X, SSL_callback_ctrl, S, 1) JOV_OPENSSL_ENTRY(X, SSL_CTX_ctrl, S, 1) \
    JOV_OPENSSL_ENTRY(X, SSL_CTX_callback_ctrl, S, 1) JOV_OPENSSL_ENTRY(X, SSL_get_error, S, 1) \
    JOV_OPENSSL_ENTRY(X, SSL_shutdown, S, 1) JOV_OPENSSL_ENTRY(X, SSL_set_shutdown, S, 1) \
    JOV_OPENSSL_ENTRY(X, SSL_CTX_load_verify_locations, S, 1) JOV_OPENSSL_ENTRY(X, SSL_get_session, S, 1) \
    JOV_OPENSSL_ENTRY(X, SSL_SESSION_get_id, S, 1) JOV_OPENSSL_ENTRY(X, SSL_copy_session_id, S, 1) \
    JOV_OPENSSL_ENTRY(X, SSL_load_client_CA_file, S, 1) JOV_OPENSSL_ENTRY(X, SSL_CTX_set_client_CA_list, S, 1) \
    JOV_OPENSSL_ENTRY(X, SSL_CTX_set_default_verify_paths, S, 1) \
    JOV_OPENSSL_ENTRY(X, SSL_CTX_set_session_id_context, S, 1) JOV_OPENSSL_ENTRY(X, SSL_CIPHER_description, S, 1) \
    JOV_OPENSSL_ENTRY(X, SSL_get_current_cipher, S, 1) JOV_OPENSSL_ENTRY(X, SSL_CIPHER_get_name, S, 1) \
    JOV_OPENSSL_ENTRY(X, SSL_CIPHER_get_version, S, 1) JOV_OPENSSL_ENTRY(X, SSL_CIPHER_get_bits, S, 1) \
    JOV_OPENSSL_ENTRY(X, SSL_CTX_get_cert_store, S, 1) \
    /* SSL library, by generation */ \
    X(SSL_load_error_strings, S, 2, openssl_types::TVoidFn) X(SSL_library_init, S, 2, openssl_types::TIntFn) \
    JOV_OPENSSL_ENTRY(X, TLS_method, S, 3) JOV_OPENSSL_ENTRY(X, SSL_get_version, S, 3) \
    JOV_OPENSSL_ENTRY(X, SSL_get_ex_data_X509_STORE_CTX_idx, S, 3) \
    /* SSL library, optional */ \
    JOV_OPENSSL_ENTRY(X, SSL_CTX_use_certificate_chain_file, S, 0) JOV_OPENSSL_ENTRY(X, SSL_peek, S, 0) \
    JOV_OPENSSL_ENTRY(X, SSL_pending, S, 0) \
    X(SSLv2_method, S, 0, openssl_types::TMethodFn) X(SSLv2_server_method, S, 0, openssl_types::TMethodFn) \
    X(SSLv2_client_method, S, 0, openssl_types::TMethodFn) X(SSLv3_method, S, 0, openssl_types::TMethodFn) \
    X(SSLv3_server_method, S, 0, openssl_types::TMethodFn) X(SSLv3_client_method, S, 0, openssl_types::TMethodFn) \
    X(SSLv23_method, S, 0, openssl_types::TMethodFn) X(SSLv23_server_method, S, 0, openssl_types::TMethodFn) \
    X(SSLv23_client_method, S, 0, openssl_types::TMethodFn) \
    JOV_OPENSSL_ENTRY(X, TLSv1_method, S, 0) JOV_OPENSSL_ENTRY(X, TLSv1_server_method, S, 0) \
    JOV_OPENSSL_ENTRY(X, TLSv1_client_method, S, 0) JOV_OPENSSL_ENTRY(X, TLSv1_1_method, S, 0) \
    JOV_OPENSSL_ENTRY(X, TLSv1_1_server_method, S, 0) JOV_OPENSSL_ENTRY(X, TLSv1_1_client_method, S, 0) \
    JOV_OPENSSL_ENTRY(X, TLSv1_2_method, S, 0) JOV_OPENSSL_ENTRY(X, TLSv1_2_server_method, S, 0) \
    JOV_OPENSSL_ENTRY(X, TLSv1_2_client_method, S, 0) JOV_OPENSSL_ENTRY(X, DTLSv1_method, S, 0) \
    JOV_OPENSSL_ENTRY(X, DTLSv1_server_method, S, 0) JOV_OPENSSL_ENTRY(X, DTLSv1_client_method, S, 0) \
    JOV_OPENSSL_ENTRY(X, TLS_server_method, S, 0) JOV_OPENSSL_ENTRY(X, TLS_client_method, S, 0) \
    JOV_OPENSSL_ENTRY(X, SSL_set_connect_state, S, 0) JOV_OPENSSL_ENTRY(X, SSL_set_accept_state, S, 0) \
    JOV_OPENSSL_ENTRY(X, SSL_set_ex_data, S, 0) JOV_OPENSSL_ENTRY(X, SSL_get_ex_data, S, 0) \
    JOV_OPENSSL_ENTRY(X, SSL_CTX_set_alpn_protos, S, 0) JOV_OPENSSL_ENTRY(X, SSL_CTX_set_alpn_select_cb, S, 0) \
    JOV_OPENSSL_ENTRY(X, SSL_get0_alpn_selected, S, 0) JOV_OPENSSL_ENTRY(X, SSL_set_bio, S, 0) \
    JOV_OPENSSL_ENTRY(X, SSL_get_rbio, S, 0) JOV_OPENSSL_ENTRY(X, SSL_get_wbio, S, 0) \
    X(BIO_should_retry, S, 0, openssl_types::TBioShouldRetryFn) X(SSL_state, S, 0, openssl_types::TSslStateFn) \
    JOV_OPENSSL_ENTRY(X, SSL_get_state, S, 0) JOV_OPENSSL_ENTRY(X, SSL_COMP_get_compression_methods, S, 0) \
    X(SSL_COMP_free_compression_methods, S, 0, openssl_types::TVoidFn) \
    JOV_OPENSSL_ENTRY(X, SSL_CTX_set_info_callback, S, 0) \
    /* the option functions of OpenSSL 3 (its control codes 32 and 77 are gone), found through the aliases */ \
    X(SSL_CTX_set_options_entry, S, 0, decltype(&::SSL_CTX_set_options)) \
    X(SSL_CTX_clear_options_entry, S, 0, decltype(&::SSL_CTX_clear_options)) \
    /* crypto library, required: X.509 and names */ \
    JOV_OPENSSL_ENTRY(X, d2i_X509_NAME, C, 1) JOV_OPENSSL_ENTRY(X, i2d_X509_NAME, C, 1) \
    JOV_OPENSSL_ENTRY(X, X509_NAME_oneline, C, 1) JOV_OPENSSL_ENTRY(X, X509_NAME_cmp, C, 1) \
    X(X509_NAME_hash, C, 1, decltype(&::X509_NAME_hash_ex)) \
    JOV_OPENSSL_ENTRY(X, X509_get_issuer_name, C, 1) JOV_OPENSSL_ENTRY(X, X509_get_subject_name, C, 1) \
    JOV_OPENSSL_ENTRY(X, X509_digest, C, 1) JOV_OPENSSL_ENTRY(X, X509_STORE_add_cert, C, 1) \
    JOV_OPENSSL_ENTRY(X, X509_STORE_add_crl, C, 1) JOV_OPENSSL_ENTRY(X, X509_STORE_CTX_get_error, C, 1) \
    JOV_OPENSSL_ENTRY(X, X509_STORE_CTX_get_error_depth, C, 1) \
    JOV_OPENSSL_ENTRY(X, X509_STORE_CTX_get_current_cert, C, 1) JOV_OPENSSL_ENTRY(X, X509_STORE_add_lookup, C, 1) \
    JOV_OPENSSL_ENTRY(X, X509_STORE_load_locations, C, 1) JOV_OPENSSL_ENTRY(X, X509V3_set_ctx, C, 1) \
    JOV_OPENSSL_ENTRY(X, X509_get_default_cert_file, C, 1) JOV_OPENSSL_ENTRY(X, X509_get_default_cert_file_env, C, 1) \
    JOV_OPENSSL_ENTRY(X, X509_free, C, 1) JOV_OPENSSL_ENTRY(X, X509_NAME_new, C, 1) \
    JOV_OPENSSL_ENTRY(X, X509_NAME_free, C, 1) JOV_OPENSSL_ENTRY(X, X509_NAME_add_entry_by_txt, C, 1) \
    JOV_OPENSSL_ENTRY(X, X509_INFO_free, C, 1) JOV_OPENSSL_ENTRY(X, X509_get_serialNumber, C, 1) \
    /* encodings */ \
    JOV_OPENSSL_ENTRY(X, i2d_DSAPrivateKey, C, 1) JOV_OPENSSL_ENTRY(X, d2i_DSAPrivateKey, C, 1) \
    JOV_OPENSSL_ENTRY(X, d2i_PrivateKey, C, 1) JOV_OPENSSL_ENTRY(X, d2i_PrivateKey_bio, C, 1) \
    JOV_OPENSSL_ENTRY(X, d2i_X509_bio, C, 1) JOV_OPENSSL_ENTRY(X, d2i_PKCS12_bio, C, 1) \
    JOV_OPENSSL_ENTRY(X, d2i_X509, C, 1) JOV_OPENSSL_ENTRY(X, d2i_DHparams, C, 1) \
    JOV_OPENSSL_ENTRY(X, i2d_NETSCAPE_CERT_SEQUENCE, C, 1) JOV_OPENSSL_ENTRY(X, i2d_PKCS12_bio, C, 1) \
    JOV_OPENSSL_ENTRY(X, PKCS12_parse, C, 1) JOV_OPENSSL_ENTRY(X, PKCS12_create, C, 1) \
    JOV_OPENSSL_ENTRY(X, PKCS12_free, C, 1) JOV_OPENSSL_ENTRY(X, PEM_X509_INFO_read_bio, C, 1) \
    JOV_OPENSSL_ENTRY(X, PEM_read_bio_X509_AUX, C, 1) \
    /* random and DES; RAND_screen and RAND_event exist only in Windows builds of OpenSSL */ \
    JOV_OPENSSL_ENTRY(X, RAND_bytes, C, 1) JOV_OPENSSL_ENTRY(X, RAND_pseudo_bytes, C, 1) \
    JOV_OPENSSL_ENTRY(X, RAND_seed, C, 1) JOV_OPENSSL_ENTRY(X, RAND_add, C, 1) \
    JOV_OPENSSL_ENTRY(X, RAND_status, C, 1) X(RAND_screen, C, 0, openssl_types::TVoidFn) \
    X(RAND_event, C, 0, openssl_types::TRandEventFn) \
    JOV_OPENSSL_ENTRY(X, DES_set_odd_parity, C, 1) JOV_OPENSSL_ENTRY(X, DES_set_key, C, 1) \
    JOV_OPENSSL_ENTRY(X, DES_ecb_encrypt, C, 1) \
    /* errors */ \
    JOV_OPENSSL_ENTRY(X, ERR_peek_last_error, C, 1) JOV_OPENSSL_ENTRY(X, ERR_clear_error, C, 1) \
    JOV_OPENSSL_ENTRY(X, ERR_remove_state, C, 1) JOV_OPENSSL_ENTRY(X, ERR_remove_thread_state, C, 0) \
    JOV_OPENSSL_ENTRY(X, ERR_get_error, C, 0) JOV_OPENSSL_ENTRY(X, ERR_peek_error, C, 0) \
    JOV_OPENSSL_ENTRY(X, ERR_error_string_n, C, 0) JOV_OPENSSL_ENTRY(X, ERR_error_string, C, 0) \
    JOV_OPENSSL_ENTRY(X, ERR_lib_error_string, C, 0) JOV_OPENSSL_ENTRY(X, ERR_reason_error_string, C, 0) \
    JOV_OPENSSL_ENTRY(X, ERR_new, C, 0) JOV_OPENSSL_ENTRY(X, ERR_set_debug, C, 0) \
    JOV_OPENSSL_ENTRY(X, ERR_set_error, C, 0) X(ERR_free_strings, C, 2, openssl_types::TVoidFn) \
    /* BIO */ \
    JOV_OPENSSL_ENTRY(X, BIO_new, C, 1) JOV_OPENSSL_ENTRY(X, BIO_free, C, 1) \
    JOV_OPENSSL_ENTRY(X, BIO_new_mem_buf, C, 1) JOV_OPENSSL_ENTRY(X, BIO_s_mem, C, 1) \
    JOV_OPENSSL_ENTRY(X, BIO_ctrl, C, 1) JOV_OPENSSL_ENTRY(X, BIO_new_file, C, 1) \
    JOV_OPENSSL_ENTRY(X, BIO_read, C, 0) JOV_OPENSSL_ENTRY(X, BIO_write, C, 0) \
    JOV_OPENSSL_ENTRY(X, BIO_puts, C, 0) JOV_OPENSSL_ENTRY(X, BIO_s_file, C, 0) \
    JOV_OPENSSL_ENTRY(X, BIO_push, C, 0) JOV_OPENSSL_ENTRY(X, BIO_pop, C, 0) \
    /* EVP */ \
    JOV_OPENSSL_ENTRY(X, EVP_sha1, C, 1) JOV_OPENSSL_ENTRY(X, EVP_md5, C, 1) \
    JOV_OPENSSL_ENTRY(X, EVP_des_cfb64, C, 1) JOV_OPENSSL_ENTRY(X, EVP_DigestInit, C, 1) \
    JOV_OPENSSL_ENTRY(X, EVP_DigestInit_ex, C, 1) JOV_OPENSSL_ENTRY(X, EVP_DigestUpdate, C, 1) \
    JOV_OPENSSL_ENTRY(X, EVP_DigestFinal_ex, C, 1) JOV_OPENSSL_ENTRY(X, EVP_EncryptUpdate, C, 1) \
    JOV_OPENSSL_ENTRY(X, EVP_DecryptUpdate, C, 1) JOV_OPENSSL_ENTRY(X, EVP_PKEY_type, C, 1) \
    JOV_OPENSSL_ENTRY(X, EVP_PKEY_new, C, 1) JOV_OPENSSL_ENTRY(X, EVP_PKEY_free, C, 1) \
    JOV_OPENSSL_ENTRY(X, EVP_PKEY_assign, C, 1) JOV_OPENSSL_ENTRY(X, EVP_get_cipherbyname, C, 1) \
    JOV_OPENSSL_ENTRY(X, EVP_get_digestbyname, C, 1) \
    X(EVP_MD_type, C, 1, decltype(&::EVP_MD_get_type)) X(EVP_MD_size, C, 1, decltype(&::EVP_MD_get_size)) \
    X(EVP_MD_block_size, C, 1, decltype(&::EVP_MD_get_block_size)) JOV_OPENSSL_ENTRY(X, EVP_MD_CTX_md, C, 1) \
    X(EVP_CIPHER_flags, C, 1, decltype(&::EVP_CIPHER_get_flags)) \
    X(EVP_CIPHER_type, C, 1, decltype(&::EVP_CIPHER_get_type)) JOV_OPENSSL_ENTRY(X, EVP_CIPHER_CTX_cipher, C, 1) \
    JOV_OPENSSL_ENTRY(X, EVP_CIPHER_CTX_get_app_data, C, 1) JOV_OPENSSL_ENTRY(X, EVP_CIPHER_CTX_set_app_data, C, 1) \
    X(EVP_MD_CTX_init, C, 2, openssl_types::TMdCtxFn) X(EVP_MD_CTX_cleanup, C, 2, openssl_types::TMdCtxIntFn) \
    X(EVP_CIPHER_CTX_flags, C, 2, openssl_types::TCipherCtxFlagsFn) \
    X(OpenSSL_add_all_algorithms, C, 2, openssl_types::TVoidFn) X(OpenSSL_add_all_ciphers, C, 2, openssl_types::TVoidFn) \
    X(OpenSSL_add_all_digests, C, 2, openssl_types::TVoidFn) X(EVP_cleanup, C, 2, openssl_types::TVoidFn) \
    JOV_OPENSSL_ENTRY(X, EVP_MD_CTX_new, C, 0) JOV_OPENSSL_ENTRY(X, EVP_MD_CTX_free, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_MD_CTX_copy_ex, C, 0) JOV_OPENSSL_ENTRY(X, EVP_MD_fetch, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_MD_free, C, 0) JOV_OPENSSL_ENTRY(X, EVP_Digest, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_default_properties_is_fips_enabled, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_default_properties_enable_fips, C, 0) \
    JOV_OPENSSL_ENTRY(X, OSSL_PROVIDER_try_load, C, 0) JOV_OPENSSL_ENTRY(X, OSSL_PROVIDER_unload, C, 0) \
    /* digest objects */ \
    JOV_OPENSSL_ENTRY(X, EVP_sha512, C, 0) JOV_OPENSSL_ENTRY(X, EVP_sha384, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_sha256, C, 0) JOV_OPENSSL_ENTRY(X, EVP_sha224, C, 0) \
    X(EVP_sha, C, 0, openssl_types::TDigestFn) X(EVP_dss, C, 0, openssl_types::TDigestFn) \
    X(EVP_dss1, C, 0, openssl_types::TDigestFn) X(EVP_ecdsa, C, 0, openssl_types::TDigestFn) \
    X(EVP_mdc2, C, 0, openssl_types::TDigestFn) JOV_OPENSSL_ENTRY(X, EVP_md4, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_ripemd160, C, 0) JOV_OPENSSL_ENTRY(X, EVP_whirlpool, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_md_null, C, 0) \
    /* HMAC, objects, ASN.1, memory */ \
    JOV_OPENSSL_ENTRY(X, HMAC_Init_ex, C, 1) JOV_OPENSSL_ENTRY(X, HMAC_Update, C, 1) \
    JOV_OPENSSL_ENTRY(X, HMAC_Final, C, 1) JOV_OPENSSL_ENTRY(X, HMAC_CTX_new, C, 0) \
    JOV_OPENSSL_ENTRY(X, HMAC_CTX_free, C, 0) \
    X(HMAC_CTX_init, C, 2, openssl_types::THmacCtxFn) X(HMAC_CTX_cleanup, C, 2, openssl_types::THmacCtxFn) \
    JOV_OPENSSL_ENTRY(X, OBJ_obj2nid, C, 1) JOV_OPENSSL_ENTRY(X, OBJ_nid2obj, C, 1) \
    JOV_OPENSSL_ENTRY(X, OBJ_nid2ln, C, 1) JOV_OPENSSL_ENTRY(X, OBJ_nid2sn, C, 1) \
    JOV_OPENSSL_ENTRY(X, ASN1_INTEGER_set, C, 1) JOV_OPENSSL_ENTRY(X, ASN1_INTEGER_get, C, 1) \
    JOV_OPENSSL_ENTRY(X, ASN1_INTEGER_to_BN, C, 1) JOV_OPENSSL_ENTRY(X, ASN1_STRING_type_new, C, 1) \
    JOV_OPENSSL_ENTRY(X, ASN1_STRING_free, C, 1) JOV_OPENSSL_ENTRY(X, ASN1_dup, C, 1) \
    JOV_OPENSSL_ENTRY(X, ASN1_TIME_to_tm, C, 0) JOV_OPENSSL_ENTRY(X, ASN1_TIME_new, C, 0) \
    JOV_OPENSSL_ENTRY(X, ASN1_TIME_free, C, 0) JOV_OPENSSL_ENTRY(X, ASN1_TIME_set_string, C, 0) \
    JOV_OPENSSL_ENTRY(X, CRYPTO_set_mem_functions, C, 1) JOV_OPENSSL_ENTRY(X, CRYPTO_malloc, C, 1) \
    JOV_OPENSSL_ENTRY(X, CRYPTO_free, C, 1) X(CRYPTO_mem_ctrl, C, 0, openssl_types::TMemCtrlFn) \
    JOV_OPENSSL_ENTRY(X, DH_free, C, 1) \
    X(CRYPTO_mem_leaks, C, 2, openssl_types::TMemLeaksFn) \
    X(CRYPTO_set_mem_debug_functions, C, 2, openssl_types::TMemDebugFn) \
    X(CRYPTO_lock, C, 2, openssl_types::TLockFn) X(CRYPTO_num_locks, C, 2, openssl_types::TIntFn) \
    X(CRYPTO_set_locking_callback, C, 2, openssl_types::TSetLockingCallbackFn) \
    X(RAND_cleanup, C, 0, openssl_types::TVoidFn) X(CRYPTO_cleanup_all_ex_data, C, 0, openssl_types::TVoidFn) \
    X(FIPS_mode_set, C, 0, openssl_types::TIntIntFn) X(FIPS_mode, C, 0, openssl_types::TIntFn) \
    /* versions */ \
    X(SSLeay_version, C, 2, openssl_types::TVersionTextFn) X(SSLeay, C, 2, openssl_types::TULongFn) \
    JOV_OPENSSL_ENTRY(X, OpenSSL_version_num, C, 3) JOV_OPENSSL_ENTRY(X, OpenSSL_version, C, 3) \
    /* certificate accessors of the 1.1 generation */ \
    JOV_OPENSSL_ENTRY(X, X509_get_version, C, 0) JOV_OPENSSL_ENTRY(X, X509_get0_notBefore, C, 0) \
    JOV_OPENSSL_ENTRY(X, X509_get0_notAfter, C, 0) JOV_OPENSSL_ENTRY(X, X509_get_signature_nid, C, 0) \
    JOV_OPENSSL_ENTRY(X, X509_STORE_CTX_get_ex_data, C, 0) JOV_OPENSSL_ENTRY(X, X509_LOOKUP_ctrl, C, 0) \
    /* PEM readers behind the pass-through wrappers */ \
    JOV_OPENSSL_ENTRY(X, PEM_read_bio_X509, C, 0) JOV_OPENSSL_ENTRY(X, PEM_read_bio_RSAPrivateKey, C, 0) \
    JOV_OPENSSL_ENTRY(X, PEM_read_bio_RSAPublicKey, C, 0) JOV_OPENSSL_ENTRY(X, PEM_read_bio_PrivateKey, C, 0) \
    JOV_OPENSSL_ENTRY(X, PEM_read_bio_DHparams, C, 0) \
    /* further optional entries: ciphers, EVP operations and keys, PKCS#5, PEM, DER, X.509, BIO, RSA, BN */ \
    JOV_OPENSSL_ENTRY(X, OPENSSL_init_ssl, S, 0) JOV_OPENSSL_ENTRY(X, SSL_CTX_up_ref, S, 0) \
    JOV_OPENSSL_ENTRY(X, SSL_up_ref, S, 0) JOV_OPENSSL_ENTRY(X, SSL_get_peer_cert_chain, S, 0) \
    JOV_OPENSSL_ENTRY(X, SSL_get_verify_result, S, 0) JOV_OPENSSL_ENTRY(X, SSL_get0_peer_certificate, S, 0) \
    JOV_OPENSSL_ENTRY(X, SSL_CTX_set_cert_store, S, 0) JOV_OPENSSL_ENTRY(X, SSL_CTX_get_ex_data, S, 0) \
    JOV_OPENSSL_ENTRY(X, SSL_CTX_set_ex_data, S, 0) JOV_OPENSSL_ENTRY(X, SSL_get_SSL_CTX, S, 0) \
    JOV_OPENSSL_ENTRY(X, SSL_set_SSL_CTX, S, 0) JOV_OPENSSL_ENTRY(X, SSL_get_servername, S, 0) \
    JOV_OPENSSL_ENTRY(X, SSL_CTX_use_certificate_ASN1, S, 0) JOV_OPENSSL_ENTRY(X, SSL_CTX_use_PrivateKey_ASN1, S, 0) \
    JOV_OPENSSL_ENTRY(X, SSL_CTX_set_ciphersuites, S, 0) JOV_OPENSSL_ENTRY(X, SSL_set_cipher_list, S, 0) \
    JOV_OPENSSL_ENTRY(X, SSL_get_fd, S, 0) JOV_OPENSSL_ENTRY(X, SSL_is_server, S, 0) \
    JOV_OPENSSL_ENTRY(X, SSL_session_reused, S, 0) JOV_OPENSSL_ENTRY(X, SSL_CTX_set_cert_verify_callback, S, 0) \
    JOV_OPENSSL_ENTRY(X, SSL_do_handshake, S, 0) JOV_OPENSSL_ENTRY(X, SSL_is_init_finished, S, 0) \
    JOV_OPENSSL_ENTRY(X, SSL_CIPHER_get_id, S, 0) JOV_OPENSSL_ENTRY(X, SSL_get_cipher_list, S, 0) \
    JOV_OPENSSL_ENTRY(X, SSL_CTX_sess_set_new_cb, S, 0) JOV_OPENSSL_ENTRY(X, SSL_want, S, 0) \
    JOV_OPENSSL_ENTRY(X, SSL_read_ex, S, 0) JOV_OPENSSL_ENTRY(X, SSL_write_ex, S, 0) \
    JOV_OPENSSL_ENTRY(X, SSL_CTX_set_keylog_callback, S, 0) JOV_OPENSSL_ENTRY(X, SSL_get_shutdown, S, 0) \
    JOV_OPENSSL_ENTRY(X, SSL_set_verify, S, 0) JOV_OPENSSL_ENTRY(X, SSL_set_hostflags, S, 0) \
    JOV_OPENSSL_ENTRY(X, SSL_set1_host, S, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_des_ecb, C, 0) JOV_OPENSSL_ENTRY(X, EVP_des_ede, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_des_ede3, C, 0) JOV_OPENSSL_ENTRY(X, EVP_des_ede_ecb, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_des_ede3_ecb, C, 0) JOV_OPENSSL_ENTRY(X, EVP_des_ede_cfb64, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_des_ede3_cfb64, C, 0) JOV_OPENSSL_ENTRY(X, EVP_des_cfb1, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_des_cfb8, C, 0) JOV_OPENSSL_ENTRY(X, EVP_des_ede3_cfb1, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_des_ede3_cfb8, C, 0) JOV_OPENSSL_ENTRY(X, EVP_des_ofb, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_des_ede_ofb, C, 0) JOV_OPENSSL_ENTRY(X, EVP_des_ede3_ofb, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_des_cbc, C, 0) JOV_OPENSSL_ENTRY(X, EVP_des_ede_cbc, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_des_ede3_cbc, C, 0) JOV_OPENSSL_ENTRY(X, EVP_desx_cbc, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_rc4, C, 0) JOV_OPENSSL_ENTRY(X, EVP_rc4_40, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_rc2_ecb, C, 0) JOV_OPENSSL_ENTRY(X, EVP_rc2_cbc, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_rc2_40_cbc, C, 0) JOV_OPENSSL_ENTRY(X, EVP_rc2_64_cbc, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_rc2_cfb64, C, 0) JOV_OPENSSL_ENTRY(X, EVP_rc2_ofb, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_bf_ecb, C, 0) JOV_OPENSSL_ENTRY(X, EVP_bf_cbc, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_bf_cfb64, C, 0) JOV_OPENSSL_ENTRY(X, EVP_bf_ofb, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_cast5_ecb, C, 0) JOV_OPENSSL_ENTRY(X, EVP_cast5_cbc, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_cast5_cfb64, C, 0) JOV_OPENSSL_ENTRY(X, EVP_cast5_ofb, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_aes_128_ecb, C, 0) JOV_OPENSSL_ENTRY(X, EVP_aes_128_cbc, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_aes_128_cfb1, C, 0) JOV_OPENSSL_ENTRY(X, EVP_aes_128_cfb8, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_aes_128_cfb128, C, 0) JOV_OPENSSL_ENTRY(X, EVP_aes_128_ofb, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_aes_128_ctr, C, 0) JOV_OPENSSL_ENTRY(X, EVP_aes_128_gcm, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_aes_192_ecb, C, 0) JOV_OPENSSL_ENTRY(X, EVP_aes_192_cbc, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_aes_192_cfb1, C, 0) JOV_OPENSSL_ENTRY(X, EVP_aes_192_cfb8, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_aes_192_cfb128, C, 0) JOV_OPENSSL_ENTRY(X, EVP_aes_192_ofb, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_aes_192_ctr, C, 0) JOV_OPENSSL_ENTRY(X, EVP_aes_192_gcm, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_aes_256_ecb, C, 0) JOV_OPENSSL_ENTRY(X, EVP_aes_256_cbc, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_aes_256_cfb1, C, 0) JOV_OPENSSL_ENTRY(X, EVP_aes_256_cfb8, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_aes_256_cfb128, C, 0) JOV_OPENSSL_ENTRY(X, EVP_aes_256_ofb, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_aes_256_ctr, C, 0) JOV_OPENSSL_ENTRY(X, EVP_aes_256_gcm, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_seed_ecb, C, 0) JOV_OPENSSL_ENTRY(X, EVP_seed_cbc, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_seed_cfb128, C, 0) JOV_OPENSSL_ENTRY(X, EVP_seed_ofb, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_enc_null, C, 0) JOV_OPENSSL_ENTRY(X, EVP_EncryptInit, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_EncryptInit_ex, C, 0) JOV_OPENSSL_ENTRY(X, EVP_EncryptFinal, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_EncryptFinal_ex, C, 0) JOV_OPENSSL_ENTRY(X, EVP_DecryptInit, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_DecryptInit_ex, C, 0) JOV_OPENSSL_ENTRY(X, EVP_DecryptFinal, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_DecryptFinal_ex, C, 0) JOV_OPENSSL_ENTRY(X, EVP_CipherInit, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_CipherInit_ex, C, 0) JOV_OPENSSL_ENTRY(X, EVP_CipherUpdate, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_CipherFinal, C, 0) JOV_OPENSSL_ENTRY(X, EVP_CipherFinal_ex, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_CIPHER_CTX_new, C, 0) JOV_OPENSSL_ENTRY(X, EVP_CIPHER_CTX_free, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_CIPHER_CTX_reset, C, 0) JOV_OPENSSL_ENTRY(X, EVP_CIPHER_CTX_set_padding, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_CIPHER_CTX_set_key_length, C, 0) JOV_OPENSSL_ENTRY(X, EVP_CIPHER_CTX_ctrl, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_SignFinal, C, 0) JOV_OPENSSL_ENTRY(X, EVP_VerifyFinal, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_DigestSignInit, C, 0) JOV_OPENSSL_ENTRY(X, EVP_DigestSignUpdate, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_DigestSignFinal, C, 0) JOV_OPENSSL_ENTRY(X, EVP_DigestSign, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_DigestVerifyInit, C, 0) JOV_OPENSSL_ENTRY(X, EVP_DigestVerifyUpdate, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_DigestVerifyFinal, C, 0) JOV_OPENSSL_ENTRY(X, EVP_DigestVerify, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_DigestFinal, C, 0) JOV_OPENSSL_ENTRY(X, EVP_OpenInit, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_OpenFinal, C, 0) JOV_OPENSSL_ENTRY(X, EVP_SealInit, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_SealFinal, C, 0) JOV_OPENSSL_ENTRY(X, EVP_EncodeBlock, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_DecodeBlock, C, 0) JOV_OPENSSL_ENTRY(X, EVP_MD_CTX_copy, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_MD_CTX_reset, C, 0) JOV_OPENSSL_ENTRY(X, EVP_add_cipher, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_add_digest, C, 0) JOV_OPENSSL_ENTRY(X, EVP_BytesToKey, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_CIPHER_do_all, C, 0) JOV_OPENSSL_ENTRY(X, EVP_MD_do_all, C, 0) \
    JOV_OPENSSL_ENTRY(X, BIO_f_base64, C, 0) JOV_OPENSSL_ENTRY(X, BIO_f_md, C, 0) \
    JOV_OPENSSL_ENTRY(X, BIO_f_cipher, C, 0) JOV_OPENSSL_ENTRY(X, EVP_PBE_CipherInit, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_CIPHER_fetch, C, 0) JOV_OPENSSL_ENTRY(X, EVP_CIPHER_free, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_MAC_fetch, C, 0) JOV_OPENSSL_ENTRY(X, EVP_MAC_free, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_MAC_CTX_new, C, 0) JOV_OPENSSL_ENTRY(X, EVP_MAC_CTX_free, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_MAC_init, C, 0) JOV_OPENSSL_ENTRY(X, EVP_MAC_update, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_MAC_final, C, 0) JOV_OPENSSL_ENTRY(X, EVP_PKEY_get1_RSA, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_PKEY_set1_RSA, C, 0) JOV_OPENSSL_ENTRY(X, EVP_PKEY_get0_RSA, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_PKEY_get1_DSA, C, 0) JOV_OPENSSL_ENTRY(X, EVP_PKEY_set1_DSA, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_PKEY_get1_DH, C, 0) JOV_OPENSSL_ENTRY(X, EVP_PKEY_set1_DH, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_PKEY_get1_EC_KEY, C, 0) JOV_OPENSSL_ENTRY(X, EVP_PKEY_set1_EC_KEY, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_PKEY_up_ref, C, 0) JOV_OPENSSL_ENTRY(X, EVP_PKEY_cmp, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_PKEY_eq, C, 0) JOV_OPENSSL_ENTRY(X, EVP_PKEY_missing_parameters, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_PKEY_copy_parameters, C, 0) JOV_OPENSSL_ENTRY(X, EVP_PKEY_get_bits, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_PKEY_get_size, C, 0) JOV_OPENSSL_ENTRY(X, EVP_PKEY_get_id, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_PKEY_get_base_id, C, 0) JOV_OPENSSL_ENTRY(X, EVP_PKEY_new_raw_private_key, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_PKEY_new_raw_public_key, C, 0) JOV_OPENSSL_ENTRY(X, EVP_PKEY_get_raw_private_key, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_PKEY_get_raw_public_key, C, 0) JOV_OPENSSL_ENTRY(X, EVP_PKEY_new_mac_key, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_PKEY_print_public, C, 0) JOV_OPENSSL_ENTRY(X, EVP_PKEY_print_private, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_PKEY_CTX_new, C, 0) JOV_OPENSSL_ENTRY(X, EVP_PKEY_CTX_new_id, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_PKEY_CTX_free, C, 0) JOV_OPENSSL_ENTRY(X, EVP_PKEY_CTX_ctrl, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_PKEY_CTX_ctrl_str, C, 0) JOV_OPENSSL_ENTRY(X, EVP_PKEY_CTX_set_rsa_padding, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_PKEY_CTX_set_rsa_keygen_bits, C, 0) JOV_OPENSSL_ENTRY(X, EVP_PKEY_CTX_set_signature_md, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_PKEY_keygen_init, C, 0) JOV_OPENSSL_ENTRY(X, EVP_PKEY_keygen, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_PKEY_paramgen_init, C, 0) JOV_OPENSSL_ENTRY(X, EVP_PKEY_paramgen, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_PKEY_sign_init, C, 0) JOV_OPENSSL_ENTRY(X, EVP_PKEY_sign, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_PKEY_verify_init, C, 0) JOV_OPENSSL_ENTRY(X, EVP_PKEY_verify, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_PKEY_verify_recover_init, C, 0) JOV_OPENSSL_ENTRY(X, EVP_PKEY_verify_recover, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_PKEY_encrypt_init, C, 0) JOV_OPENSSL_ENTRY(X, EVP_PKEY_encrypt, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_PKEY_decrypt_init, C, 0) JOV_OPENSSL_ENTRY(X, EVP_PKEY_decrypt, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_PKEY_derive_init, C, 0) JOV_OPENSSL_ENTRY(X, EVP_PKEY_derive_set_peer, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_PKEY_derive, C, 0) JOV_OPENSSL_ENTRY(X, EVP_PKEY_meth_find, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_PKEY_meth_new, C, 0) JOV_OPENSSL_ENTRY(X, EVP_PKEY_meth_free, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_PKEY_meth_add0, C, 0) JOV_OPENSSL_ENTRY(X, EVP_PKEY_asn1_find, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_PKEY_asn1_find_str, C, 0) JOV_OPENSSL_ENTRY(X, EVP_PKEY_asn1_get_count, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_PKEY_asn1_get0, C, 0) JOV_OPENSSL_ENTRY(X, EVP_PKEY_asn1_get0_info, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_PKEY_asn1_new, C, 0) JOV_OPENSSL_ENTRY(X, EVP_PKEY_asn1_free, C, 0) \
    JOV_OPENSSL_ENTRY(X, EVP_PKEY_asn1_add0, C, 0) JOV_OPENSSL_ENTRY(X, PKCS5_PBKDF2_HMAC, C, 0) \
    JOV_OPENSSL_ENTRY(X, PKCS5_PBKDF2_HMAC_SHA1, C, 0) JOV_OPENSSL_ENTRY(X, PKCS5_pbe2_set, C, 0) \
    JOV_OPENSSL_ENTRY(X, PKCS5_PBE_keyivgen, C, 0) JOV_OPENSSL_ENTRY(X, PKCS5_v2_PBE_keyivgen, C, 0) \
    JOV_OPENSSL_ENTRY(X, PEM_write_bio_PKCS8PrivateKey, C, 0) JOV_OPENSSL_ENTRY(X, i2d_X509_bio, C, 0) \
    JOV_OPENSSL_ENTRY(X, i2d_PrivateKey, C, 0) JOV_OPENSSL_ENTRY(X, d2i_AutoPrivateKey, C, 0) \
    JOV_OPENSSL_ENTRY(X, i2d_PrivateKey_bio, C, 0) JOV_OPENSSL_ENTRY(X, d2i_PUBKEY_bio, C, 0) \
    JOV_OPENSSL_ENTRY(X, i2d_PUBKEY_bio, C, 0) JOV_OPENSSL_ENTRY(X, X509_set_version, C, 0) \
    JOV_OPENSSL_ENTRY(X, X509_set_pubkey, C, 0) JOV_OPENSSL_ENTRY(X, X509_get_pubkey, C, 0) \
    JOV_OPENSSL_ENTRY(X, X509_get0_pubkey, C, 0) JOV_OPENSSL_ENTRY(X, X509_set_issuer_name, C, 0) \
    JOV_OPENSSL_ENTRY(X, X509_set_subject_name, C, 0) JOV_OPENSSL_ENTRY(X, X509_sign, C, 0) \
    JOV_OPENSSL_ENTRY(X, X509_verify, C, 0) JOV_OPENSSL_ENTRY(X, X509_print, C, 0) \
    JOV_OPENSSL_ENTRY(X, X509_REQ_set_pubkey, C, 0) JOV_OPENSSL_ENTRY(X, X509_REQ_sign, C, 0) \
    JOV_OPENSSL_ENTRY(X, X509_REQ_set_subject_name, C, 0) JOV_OPENSSL_ENTRY(X, X509_add_ext, C, 0) \
    JOV_OPENSSL_ENTRY(X, X509V3_EXT_conf_nid, C, 0) JOV_OPENSSL_ENTRY(X, X509_gmtime_adj, C, 0) \
    JOV_OPENSSL_ENTRY(X, X509_time_adj_ex, C, 0) JOV_OPENSSL_ENTRY(X, X509_STORE_new, C, 0) \
    JOV_OPENSSL_ENTRY(X, X509_STORE_free, C, 0) JOV_OPENSSL_ENTRY(X, X509_STORE_CTX_new, C, 0) \
    JOV_OPENSSL_ENTRY(X, X509_STORE_CTX_free, C, 0) JOV_OPENSSL_ENTRY(X, X509_STORE_CTX_init, C, 0) \
    JOV_OPENSSL_ENTRY(X, X509_STORE_CTX_get0_cert, C, 0) JOV_OPENSSL_ENTRY(X, X509_STORE_CTX_set_error, C, 0) \
    JOV_OPENSSL_ENTRY(X, X509_verify_cert, C, 0) JOV_OPENSSL_ENTRY(X, X509_verify_cert_error_string, C, 0) \
    JOV_OPENSSL_ENTRY(X, X509_LOOKUP_file, C, 0) JOV_OPENSSL_ENTRY(X, X509_LOOKUP_hash_dir, C, 0) \
    JOV_OPENSSL_ENTRY(X, X509_up_ref, C, 0) JOV_OPENSSL_ENTRY(X, X509_NAME_print_ex, C, 0) \
    JOV_OPENSSL_ENTRY(X, X509_NAME_entry_count, C, 0) JOV_OPENSSL_ENTRY(X, X509_NAME_get_entry, C, 0) \
    JOV_OPENSSL_ENTRY(X, X509_NAME_ENTRY_get_data, C, 0) JOV_OPENSSL_ENTRY(X, X509_NAME_get_index_by_NID, C, 0) \
    JOV_OPENSSL_ENTRY(X, X509_get_ext_d2i, C, 0) JOV_OPENSSL_ENTRY(X, X509_check_host, C, 0) \
    JOV_OPENSSL_ENTRY(X, X509_getm_notBefore, C, 0) JOV_OPENSSL_ENTRY(X, X509_getm_notAfter, C, 0) \
    JOV_OPENSSL_ENTRY(X, X509_get0_signature, C, 0) JOV_OPENSSL_ENTRY(X, X509_get_signature_type, C, 0) \
    JOV_OPENSSL_ENTRY(X, X509_get0_tbs_sigalg, C, 0) JOV_OPENSSL_ENTRY(X, X509_INFO_new, C, 0) \
    JOV_OPENSSL_ENTRY(X, BIO_gets, C, 0) JOV_OPENSSL_ENTRY(X, BIO_free_all, C, 0) \
    JOV_OPENSSL_ENTRY(X, BIO_set_flags, C, 0) JOV_OPENSSL_ENTRY(X, BIO_test_flags, C, 0) \
    JOV_OPENSSL_ENTRY(X, BIO_clear_flags, C, 0) JOV_OPENSSL_ENTRY(X, BIO_get_ex_data, C, 0) \
    JOV_OPENSSL_ENTRY(X, BIO_set_ex_data, C, 0) JOV_OPENSSL_ENTRY(X, BIO_new_fp, C, 0) \
    JOV_OPENSSL_ENTRY(X, BIO_new_socket, C, 0) JOV_OPENSSL_ENTRY(X, BIO_s_socket, C, 0) \
    JOV_OPENSSL_ENTRY(X, BIO_new_bio_pair, C, 0) JOV_OPENSSL_ENTRY(X, BIO_ctrl_pending, C, 0) \
    JOV_OPENSSL_ENTRY(X, BIO_up_ref, C, 0) JOV_OPENSSL_ENTRY(X, BIO_next, C, 0) \
    JOV_OPENSSL_ENTRY(X, BIO_s_null, C, 0) JOV_OPENSSL_ENTRY(X, RSA_new, C, 0) \
    JOV_OPENSSL_ENTRY(X, RSA_free, C, 0) JOV_OPENSSL_ENTRY(X, RSA_size, C, 0) \
    JOV_OPENSSL_ENTRY(X, RSA_generate_key, C, 0) JOV_OPENSSL_ENTRY(X, RSA_generate_key_ex, C, 0) \
    JOV_OPENSSL_ENTRY(X, RSA_check_key, C, 0) JOV_OPENSSL_ENTRY(X, RSA_private_decrypt, C, 0) \
    JOV_OPENSSL_ENTRY(X, RSA_public_encrypt, C, 0) JOV_OPENSSL_ENTRY(X, RSA_private_encrypt, C, 0) \
    JOV_OPENSSL_ENTRY(X, RSA_public_decrypt, C, 0) JOV_OPENSSL_ENTRY(X, RSA_sign, C, 0) \
    JOV_OPENSSL_ENTRY(X, RSA_verify, C, 0) JOV_OPENSSL_ENTRY(X, BN_new, C, 0) \
    JOV_OPENSSL_ENTRY(X, BN_free, C, 0) JOV_OPENSSL_ENTRY(X, BN_hex2bn, C, 0) \
    JOV_OPENSSL_ENTRY(X, BN_bn2dec, C, 0) JOV_OPENSSL_ENTRY(X, BN_bn2hex, C, 0) \
    JOV_OPENSSL_ENTRY(X, BN_set_word, C, 0) JOV_OPENSSL_ENTRY(X, BN_bin2bn, C, 0) \
    JOV_OPENSSL_ENTRY(X, BN_bn2bin, C, 0) JOV_OPENSSL_ENTRY(X, BN_num_bits, C, 0) \
    JOV_OPENSSL_ENTRY(X, BN_dup, C, 0) JOV_OPENSSL_ENTRY(X, ERR_print_errors, C, 0) \
    JOV_OPENSSL_ENTRY(X, ERR_print_errors_cb, C, 0) JOV_OPENSSL_ENTRY(X, ERR_get_error_line, C, 0) \
    JOV_OPENSSL_ENTRY(X, ERR_get_error_line_data, C, 0) JOV_OPENSSL_ENTRY(X, ERR_peek_error_line, C, 0) \
    JOV_OPENSSL_ENTRY(X, ERR_peek_last_error_line, C, 0) JOV_OPENSSL_ENTRY(X, ERR_func_error_string, C, 0) \
    JOV_OPENSSL_ENTRY(X, ERR_load_ERR_strings, C, 0) JOV_OPENSSL_ENTRY(X, OPENSSL_init_crypto, C, 0) \
    JOV_OPENSSL_ENTRY(X, ECDSA_SIG_new, C, 0) JOV_OPENSSL_ENTRY(X, ECDSA_SIG_free, C, 0) \
    JOV_OPENSSL_ENTRY(X, ECDSA_SIG_get0, C, 0) JOV_OPENSSL_ENTRY(X, ECDSA_SIG_set0, C, 0) \
    JOV_OPENSSL_ENTRY(X, EC_KEY_new_by_curve_name, C, 0) JOV_OPENSSL_ENTRY(X, EC_KEY_free, C, 0) \
    JOV_OPENSSL_ENTRY(X, OBJ_txt2nid, C, 0) JOV_OPENSSL_ENTRY(X, OBJ_sn2nid, C, 0) \
    JOV_OPENSSL_ENTRY(X, OBJ_txt2obj, C, 0) JOV_OPENSSL_ENTRY(X, OBJ_obj2txt, C, 0) \
    JOV_OPENSSL_ENTRY(X, ASN1_TIME_print, C, 0) JOV_OPENSSL_ENTRY(X, ASN1_TIME_diff, C, 0) \
    JOV_OPENSSL_ENTRY(X, ASN1_STRING_length, C, 0) JOV_OPENSSL_ENTRY(X, ASN1_STRING_get0_data, C, 0) \
    JOV_OPENSSL_ENTRY(X, ASN1_STRING_to_UTF8, C, 0) JOV_OPENSSL_ENTRY(X, BN_to_ASN1_INTEGER, C, 0) \
    JOV_OPENSSL_ENTRY(X, CRYPTO_memcmp, C, 0) JOV_OPENSSL_ENTRY(X, OPENSSL_cleanse, C, 0) \
    JOV_OPENSSL_ENTRY(X, RAND_priv_bytes, C, 0) \
    JOV_OPENSSL_ENTRY(X, PEM_write_bio_X509, C, 0) JOV_OPENSSL_ENTRY(X, PEM_write_bio_X509_AUX, C, 0) \
    JOV_OPENSSL_ENTRY(X, PEM_read_bio_X509_REQ, C, 0) JOV_OPENSSL_ENTRY(X, PEM_write_bio_X509_REQ, C, 0) \
    JOV_OPENSSL_ENTRY(X, PEM_read_bio_X509_CRL, C, 0) JOV_OPENSSL_ENTRY(X, PEM_write_bio_X509_CRL, C, 0) \
    JOV_OPENSSL_ENTRY(X, PEM_write_bio_RSAPrivateKey, C, 0) JOV_OPENSSL_ENTRY(X, PEM_write_bio_RSAPublicKey, C, 0) \
    JOV_OPENSSL_ENTRY(X, PEM_read_bio_DSAPrivateKey, C, 0) JOV_OPENSSL_ENTRY(X, PEM_write_bio_DSAPrivateKey, C, 0) \
    JOV_OPENSSL_ENTRY(X, PEM_write_bio_PrivateKey, C, 0) JOV_OPENSSL_ENTRY(X, PEM_read_bio_PKCS7, C, 0) \
    JOV_OPENSSL_ENTRY(X, PEM_write_bio_PKCS7, C, 0) JOV_OPENSSL_ENTRY(X, PEM_write_bio_DHparams, C, 0) \
    JOV_OPENSSL_ENTRY(X, PEM_read_bio_DSAparams, C, 0) JOV_OPENSSL_ENTRY(X, PEM_write_bio_DSAparams, C, 0) \
    JOV_OPENSSL_ENTRY(X, PEM_read_bio_PUBKEY, C, 0) JOV_OPENSSL_ENTRY(X, PEM_write_bio_PUBKEY, C, 0) \
    JOV_OPENSSL_ENTRY(X, PEM_read_bio_RSA_PUBKEY, C, 0) JOV_OPENSSL_ENTRY(X, PEM_write_bio_RSA_PUBKEY, C, 0) \
    JOV_OPENSSL_ENTRY(X, PEM_read_bio_ECPrivateKey, C, 0) JOV_OPENSSL_ENTRY(X, PEM_write_bio_ECPrivateKey, C, 0) \
    JOV_OPENSSL_ENTRY(X, i2d_X509, C, 0) JOV_OPENSSL_ENTRY(X, i2d_PUBKEY, C, 0) \
    JOV_OPENSSL_ENTRY(X, d2i_PUBKEY, C, 0) JOV_OPENSSL_ENTRY(X, i2d_RSAPublicKey, C, 0) \
    JOV_OPENSSL_ENTRY(X, d2i_RSAPublicKey, C, 0) JOV_OPENSSL_ENTRY(X, i2d_RSAPrivateKey, C, 0) \
    JOV_OPENSSL_ENTRY(X, d2i_RSAPrivateKey, C, 0) JOV_OPENSSL_ENTRY(X, i2d_X509_REQ, C, 0) \
    JOV_OPENSSL_ENTRY(X, d2i_X509_REQ, C, 0) JOV_OPENSSL_ENTRY(X, i2d_X509_CRL, C, 0) \
    JOV_OPENSSL_ENTRY(X, d2i_X509_CRL, C, 0) JOV_OPENSSL_ENTRY(X, d2i_PKCS7, C, 0) \
    JOV_OPENSSL_ENTRY(X, i2d_PKCS7, C, 0) JOV_OPENSSL_ENTRY(X, i2d_DHparams, C, 0) \
    JOV_OPENSSL_ENTRY(X, i2d_DSAparams, C, 0) JOV_OPENSSL_ENTRY(X, d2i_DSAparams, C, 0) \
    JOV_OPENSSL_ENTRY(X, d2i_NETSCAPE_CERT_SEQUENCE, C, 0) JOV_OPENSSL_ENTRY(X, d2i_ECDSA_SIG, C, 0) \
    JOV_OPENSSL_ENTRY(X, i2d_ECDSA_SIG, C, 0) JOV_OPENSSL_ENTRY(X, X509_new, C, 0) \
    JOV_OPENSSL_ENTRY(X, X509_REQ_new, C, 0) JOV_OPENSSL_ENTRY(X, X509_REQ_free, C, 0) \
    JOV_OPENSSL_ENTRY(X, X509_EXTENSION_free, C, 0) JOV_OPENSSL_ENTRY(X, X509_CRL_free, C, 0) \
    JOV_OPENSSL_ENTRY(X, ASN1_INTEGER_free, C, 0) JOV_OPENSSL_ENTRY(X, ASN1_INTEGER_new, C, 0) \
    /* stacks: bound under their "OPENSSL_" names */ \
    X(sk_num, C, 1, decltype(&::OPENSSL_sk_num)) X(sk_new, C, 1, decltype(&::OPENSSL_sk_new)) \
    X(sk_new_null, C, 1, decltype(&::OPENSSL_sk_new_null)) X(sk_free, C, 1, decltype(&::OPENSSL_sk_free)) \
    X(sk_push, C, 1, decltype(&::OPENSSL_sk_push)) X(sk_dup, C, 1, decltype(&::OPENSSL_sk_dup)) \
    X(sk_find, C, 1, decltype(&::OPENSSL_sk_find)) X(sk_value, C, 1, decltype(&::OPENSSL_sk_value)) \
    X(sk_pop_free, C, 0, decltype(&::OPENSSL_sk_pop_free))
// clang-format on

// One slot per entry point; nullptr until bound. Read without locks once LoadOpenSSL has answered.
#define JOV_OPENSSL_DECLARE_SLOT(name, lib, req, type) extern type name;
// JOV_OPENSSL_ENTRY(X, SSL_new, S, 1) becomes extern decltype(&::SSL_new) SSL_new. The operand of
// decltype is not evaluated, so the prototype supplies the type without a link-time reference to
// the library. Inside this namespace the variable hides OpenSSL's global function, so an
// ordinary-looking call goes through the slot. Entries of kind 0 and 2 may still be null after a
// successful binding and must be tested before a call; kinds 1 and 3 are then set.
JOV_OPENSSL_ENTRIES(JOV_OPENSSL_DECLARE_SLOT)
#undef JOV_OPENSSL_DECLARE_SLOT

// Names looked up when the first one is missing (OpenSSL 3 renamed or folded these), in order.
struct TOpenSSLAlias {
    // The slot name exactly as it stands in the table, because BindEntry compares it with the
    // entry's Name by strcmp. Several rows may share one Name; they are tried from top to bottom
    // and the first that resolves wins.
    const char* Name;
    // The exported symbol, handed to dlsym as written and searched in the library the entry
    // belongs to. The replacement must have the argument list and result of the slot's declared
    // type, since the address is stored without a check.
    const char* Alternative;
};
// Built once on first use and returned by reference, so it stays valid until static destruction.
// Add a row here when a library exports a function under another name; the slot's own name is
// still tried first.
const std::vector<TOpenSSLAlias>& OpenSSLAliasTable();

// The lookup description of one slot (for tests and diagnostics).
struct TOpenSSLEntryInfo {
    // Also the text that GetOpenSSLFailures reports for a required entry that was not found. For a
    // stack function this is the short form: "sk_num" is listed, although "OPENSSL_sk_num" is the
    // symbol searched for.
    const char* Name;
    // Chooses the handle for the lookup: true takes the SSL library, false the crypto library. It
    // comes from the letter in the table, where S gives true and C gives false.
    bool InSSLLibrary;
    // Kinds 1 and 3 put the name on the failure list when the symbol is missing; kinds 0 and 2
    // just leave the slot null. TLS_method, of kind 3, therefore fails the binding when absent,
    // while SSL_load_error_strings, of kind 2, does not.
    int Required; // 0..3 as in the table
    // Address of the typed slot, viewed as a place for a plain pointer, so that one loop can fill
    // slots of different function types. This relies on function and data pointers having the same
    // size and form, as dlsym on this platform does too. Each binding pass overwrites the slot,
    // with null if the lookup fails.
    void** Slot;
};
// One row per entry in the order of JOV_OPENSSL_ENTRIES. The rows are const, but Slot points to
// the live function pointer, so binding and clearing write the slots through this table. It is
// built on first use and kept.
const std::vector<TOpenSSLEntryInfo>& OpenSSLEntryTable();
// Whether a missing entry of that kind fails the binding on this platform.
bool IsOpenSSLEntryRequired(int required);

// ---- Loading and binding ----------------------------------------------------------------------------

// Loads both libraries and binds the table; True when no library and no required entry is missing.
bool BindOpenSSL();
// Library clean-up calls, frees both libraries, clears the table.
void UnbindOpenSSL();
// Sets the slots to null and nothing else: both libraries stay open and the failure list is kept.
// BindOpenSSL decides from the handles and that list whether there is work to do, so to bind again
// go through UnbindOpenSSL, which closes the libraries before it calls this. No other thread may
// be calling through a slot at that time.
void ClearOpenSSLEntryPoints();
// The handles (nullptr when not loaded).
void* GetCryptoLibHandle();
// The handle stays owned by the binding. Callers may look up further symbols with it, but must not
// close it, and must not keep it beyond UnbindOpenSSL.
void* GetSSLLibHandle();
// A copy of the failure list: "Failed to load %s." lines and the names of missing required entries.
std::vector<std::string> GetOpenSSLFailures();

// These five tests need the general, the server and the client method of a protocol to be bound.
// The slots are optional, so a library built without the protocol still binds successfully and the
// answer here is false. SSLv2 is gone from OpenSSL since the 1.1 generation.
bool IsSSLv2Available();
// A false answer is normal: many OpenSSL builds are configured without the SSLv3 methods. Call
// this before using one of the three slots, since a null slot cannot be called.
bool IsSSLv3Available();
// Tells that the functions exist, not that a connection will succeed with them. The library's
// security level or system configuration can still refuse the protocol during the handshake.
bool IsTLSv1Available();
// False before BindOpenSSL and again after UnbindOpenSSL, because the answer is read from the
// slots at each call and not remembered.
bool IsTLSv1_1Available();
// The last of the fixed-version tests. OpenSSL has no method functions of its own for TLS 1.3;
// that version is reached through TLS_method together with the minimum and maximum protocol
// settings.
bool IsTLSv1_2Available();

// ---- Errors -----------------------------------------------------------------------------------------

JOV_DECLARE_NET_EXCEPTION(ENetOpenSSLError, ENetException);

// OpenSSL's text of an error-queue code, cut at 160 characters (empty while the library is not bound).
std::string OpenSSLErrorText(uint32_t code);
// The oldest queued code, taken off the queue (0 when empty or not bound).
uint32_t OpenSSLGetError();

// An error described by a code from OpenSSL's error queue. The static raise functions throw
// exactly this class when called on it; the classes made by JOV_DECLARE_OPENSSL_CRYPTO_ERROR hide
// them with their own versions, so the class named in the call decides the type that is thrown.
class ENetOpenSSLAPICryptoError : public ENetOpenSSLError {
public:
    using ENetOpenSSLError::ENetOpenSSLError;
    // The packed queue code. Split it with ERR_GET_LIB and ERR_GET_REASON. It is 0 when the queue
    // was empty or the library not bound at the time of the raise, so 0 does not mean success.
    uint32_t ErrorCode = 0;

    // Takes the oldest code off the error queue and raises with it.
    [[noreturn]] static void RaiseException(const std::string& AMsg = {});
    // Message: AMsg, CR LF and OpenSSL's text of the code (the text alone when AMsg is empty).
    [[noreturn]] static void RaiseExceptionCode(uint32_t AErrCode, const std::string& AMsg = {});

    // Joins the caller's text and OpenSSL's text for RaiseCodeAs. With AMsg "Load failed" the
    // result is "Load failed", CR LF and the code's text. While the library is not bound the
    // second part is empty, but the line break is still there.
    static std::string BuildMessage(uint32_t AErrCode, const std::string& AMsg);

protected:
    // Shared by this class and its subclasses. A static function has no object that could tell the
    // wanted type, so the type comes in as E; it must be constructible from a string and have an
    // ErrorCode.
    template <class E> [[noreturn]] static void RaiseCodeAs(uint32_t AErrCode, const std::string& AMsg) {
        E error(BuildMessage(AErrCode, AMsg));
        error.ErrorCode = AErrCode;
        // The thrown object has the static type E, so handlers for E and for its base classes both
        // match and nothing is sliced off.
        throw error;
    }
};

// A subclass whose RaiseException/RaiseExceptionCode raise the subclass itself.
#define JOV_DECLARE_OPENSSL_CRYPTO_ERROR(Name, Base)                                                         \
    class Name : public Base {                                                                               \
    public:                                                                                                  \
        using Base::Base;                                                                                    \
        [[noreturn]] static void RaiseException(const std::string& AMsg = {}) {                              \
            RaiseCodeAs<Name>(OpenSSLGetError(), AMsg);                                                      \
        }                                                                                                    \
        [[noreturn]] static void RaiseExceptionCode(uint32_t AErrCode, const std::string& AMsg = {}) {       \
            RaiseCodeAs<Name>(AErrCode, AMsg);                                                               \
        }                                                                                                    \
    }

// Raised by ENetOpenSSLAPISSLError::RaiseExceptionCode when the error queue explains an SSL
// failure. It does not derive from ENetOpenSSLAPISSLError, so a handler for that class alone
// misses it; catch ENetOpenSSLError to cover both kinds.
JOV_DECLARE_OPENSSL_CRYPTO_ERROR(ENetOSSLUnderlyingCryptoError, ENetOpenSSLAPICryptoError);
// Common base of the two digest errors below. A handler for this class catches a failed start as
// well as a failed finish.
JOV_DECLARE_OPENSSL_CRYPTO_ERROR(ENetDigestError, ENetOpenSSLAPICryptoError);
// Derives from ENetDigestError, so the more specific handler has to stand before the one for the
// base class, or it is never reached.
JOV_DECLARE_OPENSSL_CRYPTO_ERROR(ENetDigestFinalEx, ENetDigestError);
// Calling RaiseException on this name takes the oldest queued code and throws this type. Raise
// directly after the failed call, because the oldest entry may otherwise belong to an earlier
// failure that nobody took off the queue.
JOV_DECLARE_OPENSSL_CRYPTO_ERROR(ENetDigestInitEx, ENetDigestError);

// An error of a call on an SSL session, described by the SSL_get_error result. Its raise functions
// can throw other types: queued codes become ENetOSSLUnderlyingCryptoError, and a failed socket
// call is passed to the socket stack's own raise.
class ENetOpenSSLAPISSLError : public ENetOpenSSLError {
public:
    using ENetOpenSSLError::ENetOpenSSLError;
    // An SSL_ERROR_ value such as SSL_ERROR_SYSCALL, which is 5. This differs from the crypto
    // class, whose field of the same name holds a packed queue code, so ERR_GET_LIB and
    // ERR_GET_REASON do not apply here.
    int32_t ErrorCode = 0;
    // What the failed OpenSSL call itself returned. With SSL_ERROR_SYSCALL and an empty queue, 0
    // stands for an end of the stream without a proper close, and -1 for a failed socket call.
    int32_t RetCode = 0;

    // Raises for SSL_get_error(ssl, ARetCode).
    [[noreturn]] static void RaiseException(SSL* ssl, int32_t ARetCode, const std::string& AMsg = {});
    // SSL_ERROR_SSL and SSL_ERROR_SYSCALL with a queued code raise ENetOSSLUnderlyingCryptoError;
    // SSL_ERROR_SYSCALL with 0 reports the unexpected EOF, with -1 the socket error; the rest raise this
    // class with OpenSSL's text of the code.
    [[noreturn]] static void RaiseExceptionCode(int32_t AErrCode, int32_t ARetCode,
                                                const std::string& AMsg = {});
};

// ---- Wrappers of OpenSSL's macros -------------------------------------------------------------------

// OpenSSL 3 exports functions of these names; as objects they are never replaced by the library's own
// through argument-dependent lookup (which would link the library directly).
struct TSSL_CTX_set_options {
    // Adds the bits in op to those already set and returns the resulting mask; bits that are
    // absent from op are not switched off. Use SSL_CTX_clear_options for that. The call goes to
    // the library's function when that is bound and to the control function otherwise.
    long operator()(SSL_CTX* ctx, long op) const;
};
struct TSSL_CTX_clear_options {
    // Removes the bits in op and returns the mask that is left. For example, with the bits 6 set,
    // clearing 2 leaves 4. Bits that were not set are ignored.
    long operator()(SSL_CTX* ctx, long op) const;
};
struct TX509_NAME_dup {
    // Gives an independent copy which the caller owns and releases with X509_NAME_free. A null
    // name or a failed encoding gives nullptr. The copy is needed when a name must outlive its
    // certificate, because X509_get_subject_name and X509_get_issuer_name return pointers into the
    // certificate.
    X509_NAME* operator()(X509_NAME* name) const;
};
// The object has no state, and inline constexpr gives the whole program one of it. It is called
// like the macro or function it replaces, as SSL_CTX_set_options(ctx, op). Turning it into a plain
// function would bring back argument-dependent lookup, and with it a possible clash with OpenSSL's
// own declaration.
inline constexpr TSSL_CTX_set_options SSL_CTX_set_options{};
// Kept in the same form as its counterpart above, for OpenSSL 3 declares a real function of this
// name with an SSL_CTX argument as well.
inline constexpr TSSL_CTX_clear_options SSL_CTX_clear_options{};
// The same technique for a name that OpenSSL declares as an ordinary function. The work is done
// through the slots ASN1_dup, i2d_X509_NAME and d2i_X509_NAME, which are all required entries.
inline constexpr TX509_NAME_dup X509_NAME_dup{};
// Adds mode bits to those the context already has and returns the new mask; it never removes a
// bit. Like the other context wrappers that call SSL_CTX_ctrl, it needs that slot bound, which a
// successful BindOpenSSL guarantees.
long SSL_CTX_set_mode(SSL_CTX* ctx, long op);
// Sets the lowest protocol version the context will negotiate, given as an OpenSSL constant such
// as TLS1_2_VERSION. A version of 0 means the lowest one the library supports. Returns 1 on
// success and 0 on failure, so the result should be checked: a refused value leaves the context
// without the intended limit.
long SSL_CTX_set_min_proto_version(SSL_CTX* ctx, long version);
// The upper end of the range, with 0 meaning the highest version the library supports. Setting
// both ends to the same constant pins the context to one protocol version. Sessions take over the
// limits when they are created, so set them before SSL_new.
long SSL_CTX_set_max_proto_version(SSL_CTX* ctx, long version);
// Supplies the parameters for ephemeral Diffie-Hellman on a server context. The caller keeps
// ownership of dh and still has to release it with DH_free, whether the call succeeds or not.
long SSL_CTX_set_tmp_dh(SSL_CTX* ctx, DH* dh);
// From version 1.1.0 on this makes no call and simply answers whether onoff is non-zero. A result
// of 0 for onoff 0 is therefore the echoed argument and not an error, and it does not mean that
// the automatic choice was switched off.
long SSL_CTX_set_ecdh_auto(SSL_CTX* ctx, long onoff);
// Replaces the extra chain certificates of the context's current certificate. The "0" in the name
// is OpenSSL's mark for a transfer of ownership: after success the stack and its certificates
// belong to the context and the caller must not free them; after a failure they are still the
// caller's.
long SSL_CTX_set0_chain(SSL_CTX* ctx, STACK_OF(X509) * chain);
// Appends one intermediate certificate to the chain of the current certificate, so the server's or
// client's own certificate has to be installed first. On success the context takes over the
// caller's reference; on failure the caller must still call X509_free, or the certificate leaks.
long SSL_CTX_add0_chain_cert(SSL_CTX* ctx, X509* cert);
// Passes a null stack to SSL_CTX_set0_chain, which frees the chain held so far and leaves an empty
// one. Call it before adding the chain of a replacement certificate, or the old intermediates are
// sent along with the new ones.
long SSL_CTX_clear_chain_certs(SSL_CTX* ctx);
// The name goes out in Windows-1252, as the peer's SNI expects a single-byte host name.
long SSL_set_tlsext_host_name(SSL* ssl, const std::string& name);
// Stores one caller pointer in slot 0 of the session's extra data, the place OpenSSL reserves for
// the application. Only the address is kept: the object is neither owned nor freed, so it must
// outlive the session or be replaced by nullptr first. SSL_set_ex_data is an optional entry.
int SSL_set_app_data(SSL* ssl, void* data);
// Reads back the pointer from SSL_set_app_data, which is how a C callback that receives just the
// SSL handle can find its C++ object. The result is nullptr when nothing was stored, and the type
// is lost, so cast to exactly the type that was put in.
void* SSL_get_app_data(const SSL* ssl);
// Reads slot 0 of the verification context's extra data. This is a different object from the
// session, so a pointer stored with SSL_set_app_data does not appear here. To get from a verify
// callback to its session, use the index from SSL_get_ex_data_X509_STORE_CTX_idx.
void* X509_STORE_CTX_get_app_data(X509_STORE_CTX* ctx);
// Points pp at the bytes inside a memory BIO and returns their count. Nothing is copied: the
// pointer belongs to the BIO and becomes invalid when the BIO is written to, read from or freed.
// The bytes carry no terminating zero, so use the returned length.
long BIO_get_mem_data(BIO* bio, char** pp);
// Number of bytes that can be read from the BIO now. For a memory BIO this is what has been
// written and not yet read: after writing 10 bytes and reading 4 it is 6.
long BIO_pending(BIO* bio);
// Reads certificates or revocation lists from a file into the store behind lookup, which must have
// been made with the X509_LOOKUP_file method. The type says how the file is encoded, as
// X509_FILETYPE_PEM or X509_FILETYPE_ASN1. A result of 0 or less is a failure, with its reason in
// the error queue.
int X509_LOOKUP_load_file(X509_LOOKUP* lookup, const char* file, long type);
// Allocates from OpenSSL's own allocator, for memory whose ownership passes to the library.
// Release it with CRYPTO_free and not with free or delete, because CRYPTO_set_mem_functions can
// replace that allocator. The result is nullptr for a size of 0 or when memory runs out.
void* OPENSSL_malloc(size_t size);
// The code layout of OpenSSL 3 (the one loaded here): the library above bit 23, and bit 31 marking a
// system error whose reason is the errno value. The 1.x layout (library above bit 24) would misread it.
inline uint32_t ERR_GET_LIB(uint32_t code) {
    // Tested first because the library bits mean nothing in a system error: 0x8000006F would give
    // 0 by the shift below, but is reported as 2.
    if ((code & 0x80000000u) != 0) return 2; // ERR_LIB_SYS
    // For example 0x0A000086 shifted right by 23 is 20, the number SSLerr uses for the SSL
    // library. Shifting by 24 would give 10 instead.
    return (code >> 23) & 0xFF;
}
inline uint32_t ERR_GET_REASON(uint32_t code) {
    // Everything below the mark is the errno value: 0x8000006F gives 0x6F, which is 111.
    if ((code & 0x80000000u) != 0) return code & 0x7FFFFFFFu;
    // The low 23 bits: 0x0A000086 gives 0x86, which is 134. The same number under another library
    // number means a different error, so compare the reason together with ERR_GET_LIB.
    return code & 0x7FFFFFu;
}
// Puts an error of the X.509 library on the calling thread's queue, where OpenSSLGetError finds
// it. The function number is ignored, because OpenSSL 3 no longer stores one in its codes. If one
// of the three functions that build an entry is not bound, nothing is queued and the caller is not
// told.
void X509err(int function, int reason);
// The same for the SSL library. A callback can use it to leave a reason behind before it reports
// failure to OpenSSL; SSLerr(0, 134) queues a code from which ERR_GET_LIB reads 20 and
// ERR_GET_REASON reads 134.
void SSLerr(int function, int reason);
// Does nothing when the slot is null, which is the usual case outside Windows builds of OpenSSL.
// The added "_call" keeps the wrapper's name apart from the slot's.
void RAND_screen_call();
// Does nothing when the function is missing. OpenSSL 3 has the name only as an empty macro, since
// the library releases its random generator itself, so callers can keep the call without checking
// the version.
void RAND_cleanup_call();

// ---- Accessors --------------------------------------------------------------------------------------

// Through the 1.1-generation accessors (the structures are opaque in OpenSSL 3).
long X509_get_version_of(X509* cert);
// The time belongs to the certificate: do not free it, and do not use it after X509_free.
// ASN1_Time_Decode turns it into calendar fields. The certificate must not be null, which is
// asserted, and X509_get0_notBefore is an optional slot that has to be bound.
const ASN1_TIME* X509_get_notBefore_of(X509* cert);
// Borrowed from the certificate under the same terms as the start time. A certificate is current
// when the present time in UTC lies between the two.
const ASN1_TIME* X509_get_notAfter_of(X509* cert);
// Uses the library's own function when it is bound and otherwise works the value out from the
// signature algorithm's number. The fallback needs X509_get_signature_nid, an optional entry, and
// EVP_PKEY_type, a required one.
int X509_get_signature_type_of(X509* cert);
// The callback receives state changes and alerts of the context's sessions, except for those that
// have a callback of their own; nullptr removes it. It is called from inside OpenSSL's C code
// during a handshake, read or write, so it must not let a C++ exception escape.
void SSL_CTX_set_info_callback_of(SSL_CTX* ctx, void (*callback)(const SSL*, int, int));

// ---- ASN.1 times ------------------------------------------------------------------------------------

struct TOpenSSLTime {
    // Plain calendar values: a full year such as 2024 and a month counted from 1. A default record
    // has month and day 0, so it is no valid date; use the fields only after a decoder has
    // returned true.
    int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
    // Distance of the clock fields from UTC, with the same sign on both parts: "-05'30'" gives -5
    // and -30. Subtract the offset to get UTC, so 10:00 with +2 hours is 08:00. ASN1_Time_Decode
    // leaves both at 0 because its fields are already in UTC.
    int OffsetHours = 0, OffsetMinutes = 0;
};
// Decodes UTCTime text "YYMMDDhhmmss[Z|+hh'mm'|-hh'mm']": years below 50 are 20YY.
bool UTC_Time_Decode(const std::string& text, TOpenSSLTime& result);
// Decodes an ASN.1 time of either kind (UTCTime or GeneralizedTime) through ASN1_TIME_to_tm (UTC).
bool ASN1_Time_Decode(const ASN1_TIME* time, TOpenSSLTime& result);

// ---- Digest and HMAC implementations for the digest hooks -------------------------------------------

enum class TOpenSSLDigest { MD2, MD4, MD5, SHA1, SHA224, SHA256, SHA384, SHA512 };

// FIPS_mode and EVP_default_properties_is_fips_enabled are both optional entries, and OpenSSL 3
// exports only the second. A successful binding therefore does not promise that either one can be
// called.
bool OpenSSLFIPSMode();
// The setting functions FIPS_mode_set and EVP_default_properties_enable_fips are optional as well.
// In OpenSSL 3 FIPS algorithms come from a separate provider, so do not take the request for the
// result: check the answer.
bool OpenSSLSetFIPSMode(bool AMode);
// The EVP digest functions and the context constructors are bound (under either API setting).
bool OpenSSLHashIntfAvailable();
// The digest's entry is bound; MD4 must also have passed the trial digest of OpenSSLCheckMD4 (OpenSSL 3
// keeps it in the legacy provider, which may be missing).
bool OpenSSLHashAvailable(TOpenSSLDigest ADigest);
// A new digest context; raises ENetDigestInitEx "EVP_DigestInit_ex error" when the digest cannot start,
// and gives nullptr when the digest is not available at all.
TNetHashIntCtxPtr OpenSSLNewHash(TOpenSSLDigest ADigest);
// Belongs between OpenSSLNewHash and OpenSSLFinalHash. OpenSSLNewHash can give nullptr for an
// unavailable digest, so test the context before the first update, and send no more data once the
// digest has been taken.
void OpenSSLUpdateHash(TNetHashIntCtx* ACtx, const TNetBytes& AData);
// The digest; the context is spent afterwards.
TNetBytes OpenSSLFinalHash(TNetHashIntCtx* ACtx);

// HMAC_CTX_new, HMAC_CTX_free, HMAC_Init_ex, HMAC_Update and HMAC_Final are bound.
bool OpenSSLHMACAvailable();
// Asks about one digest, while OpenSSLHMACAvailable asks about the HMAC functions in general.
// HMAC_CTX_new and HMAC_CTX_free are optional entries, so a successful BindOpenSSL alone does not
// settle either question.
bool OpenSSLHMACHashAvailable(TOpenSSLDigest ADigest);
// The key and the digest are fixed here, and the later calls take only the context and data. A
// different key needs a new context.
TNetHMACIntCtxPtr OpenSSLNewHMAC(TOpenSSLDigest ADigest, const TNetBytes& AKey);
// Takes the next piece of the message for a context from OpenSSLNewHMAC. A hash context is a
// separate type and cannot be passed here.
void OpenSSLUpdateHMAC(TNetHMACIntCtx* ACtx, const TNetBytes& AData);
// Ends the sequence of new, update and final. Compare a received code with this result through
// CRYPTO_memcmp, as its running time does not depend on where the bytes differ.
TNetBytes OpenSSLFinalHMAC(TNetHMACIntCtx* ACtx);

// Loads OpenSSL 3's legacy provider (for MD4) beside the default one and tries an MD4 digest; the
// loader calls it once the table is bound. ReleaseOpenSSLLegacyProvider undoes it.
bool OpenSSLCheckMD4();
// Call it before UnbindOpenSSL: unloading a provider needs the OSSL_PROVIDER_unload slot and the
// crypto library, and both are gone afterwards.
void ReleaseOpenSSLLegacyProvider();

// Writes the implementations above into the digest hook table (the availability hooks answer False
// while OpenSSL is not loaded, so this may run before the first LoadOpenSSL).
void InstallOpenSSLHashHooks();
// This unit's start-up step: installs the hooks.
void StartUpOpenSSLHeadersUnit();

} // namespace jov
