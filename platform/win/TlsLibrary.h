// The OpenSSL calls behind the TLS package and the certificate stores. OpenSSL is never linked: both
// libraries are opened with dlopen on first use and each entry is bound by name (the headers give the
// types only), as the network library binds its own.
#pragma once

#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace jov::win::tls {

#define JOV_TLS_CALLS(X)                                                                                     \
    X(ssl, TLS_client_method)                                                                                \
    X(ssl, SSL_CTX_new)                                                                                      \
    X(ssl, SSL_CTX_free)                                                                                     \
    X(ssl, SSL_CTX_ctrl)                                                                                     \
    X(ssl, SSL_CTX_set_options)                                                                              \
    X(ssl, SSL_CTX_set_client_cert_cb)                                                                       \
    X(ssl, SSL_new)                                                                                          \
    X(ssl, SSL_free)                                                                                         \
    X(ssl, SSL_set_bio)                                                                                      \
    X(ssl, SSL_set0_rbio)                                                                                    \
    X(ssl, SSL_ctrl)                                                                                         \
    X(ssl, SSL_set_ex_data)                                                                                  \
    X(ssl, SSL_get_ex_data)                                                                                  \
    X(ssl, SSL_set_alpn_protos)                                                                              \
    X(ssl, SSL_get0_alpn_selected)                                                                           \
    X(ssl, SSL_set_connect_state)                                                                            \
    X(ssl, SSL_do_handshake)                                                                                 \
    X(ssl, SSL_get_error)                                                                                    \
    X(ssl, SSL_read)                                                                                         \
    X(ssl, SSL_write)                                                                                        \
    X(ssl, SSL_get1_peer_certificate)                                                                        \
    X(ssl, SSL_get_peer_cert_chain)                                                                          \
    X(ssl, SSL_version)                                                                                      \
    X(ssl, SSL_get_current_cipher)                                                                           \
    X(ssl, SSL_CIPHER_is_aead)                                                                               \
    X(ssl, SSL_CIPHER_get_cipher_nid)                                                                        \
    X(ssl, SSL_CIPHER_get_digest_nid)                                                                        \
    X(ssl, SSL_get_client_CA_list)                                                                           \
    X(ssl, SSL_get_options)                                                                                  \
    X(ssl, SSL_get_shutdown)                                                                                 \
    X(ssl, SSL_get_key_update_type)                                                                          \
    X(crypto, BIO_new)                                                                                       \
    X(crypto, BIO_s_mem)                                                                                     \
    X(crypto, BIO_read)                                                                                      \
    X(crypto, BIO_write)                                                                                     \
    X(crypto, BIO_ctrl)                                                                                      \
    X(crypto, BIO_free)                                                                                      \
    X(crypto, BIO_new_mem_buf)                                                                               \
    X(crypto, X509_free)                                                                                     \
    X(crypto, X509_up_ref)                                                                                   \
    X(crypto, d2i_X509)                                                                                      \
    X(crypto, i2d_X509)                                                                                      \
    X(crypto, X509_digest)                                                                                   \
    X(crypto, X509_get_issuer_name)                                                                          \
    X(crypto, i2d_X509_NAME)                                                                                 \
    X(crypto, X509_check_private_key)                                                                        \
    X(crypto, X509_check_host)                                                                               \
    X(crypto, X509_check_ip_asc)                                                                             \
    X(crypto, X509_get_default_cert_file)                                                                    \
    X(crypto, EVP_sha1)                                                                                      \
    X(crypto, EVP_get_cipherbyname)                                                                          \
    X(crypto, EVP_CIPHER_get_block_size)                                                                     \
    X(crypto, EVP_CIPHER_get_iv_length)                                                                      \
    X(crypto, EVP_get_digestbyname)                                                                          \
    X(crypto, EVP_MD_get_size)                                                                               \
    X(crypto, EVP_PKEY_free)                                                                                 \
    X(crypto, EVP_PKEY_up_ref)                                                                               \
    X(crypto, PEM_read_bio_X509)                                                                             \
    X(crypto, PEM_read_bio_PrivateKey)                                                                       \
    X(crypto, PEM_read_bio_X509_CRL)                                                                         \
    X(crypto, X509_CRL_free)                                                                                 \
    X(crypto, d2i_PKCS12_bio)                                                                                \
    X(crypto, PKCS12_parse)                                                                                  \
    X(crypto, PKCS12_free)                                                                                   \
    X(crypto, X509_STORE_new)                                                                                \
    X(crypto, X509_STORE_free)                                                                               \
    X(crypto, X509_STORE_add_cert)                                                                           \
    X(crypto, X509_STORE_add_crl)                                                                            \
    X(crypto, X509_STORE_set_flags)                                                                          \
    X(crypto, X509_STORE_CTX_new)                                                                            \
    X(crypto, X509_STORE_CTX_init)                                                                           \
    X(crypto, X509_STORE_CTX_free)                                                                           \
    X(crypto, X509_STORE_CTX_get_error)                                                                      \
    X(crypto, X509_STORE_CTX_set_purpose)                                                                    \
    X(crypto, X509_verify_cert)                                                                              \
    X(crypto, OPENSSL_sk_num)                                                                                \
    X(crypto, OPENSSL_sk_value)                                                                              \
    X(crypto, OPENSSL_sk_new_null)                                                                           \
    X(crypto, OPENSSL_sk_push)                                                                               \
    X(crypto, OPENSSL_sk_free)                                                                               \
    X(crypto, OBJ_nid2sn)                                                                                    \
    X(crypto, CRYPTO_free)                                                                                   \
    X(crypto, ERR_clear_error)

struct TCalls {
#define JOV_TLS_SLOT(lib, name) decltype(&::name) name = nullptr;
    JOV_TLS_CALLS(JOV_TLS_SLOT)
#undef JOV_TLS_SLOT
};

// The bound calls, or nullptr when a library or one of the entries is missing.
const TCalls* Calls();

} // namespace jov::win::tls
