// The libcrypto and libssl entry points of the relay's TLS and digests, from libraries loaded when
// a relayed session needs them (src/platform/shared_libraries.h) instead of linked: an agent that
// never goes live across the internet never maps OpenSSL. Linux only (the Windows build has
// Schannel and BCrypt); private to src/relay.
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <memory>

#include "src/base/error.h"
#include "src/platform/shared_libraries.h"

namespace varnolt::relay {

struct OpenSslApi {
  static constexpr const char* kName = "OpenSSL";
  static constexpr const char* kSonames[] = {"libcrypto.so.3", "libssl.so.3"};

  // libcrypto
  decltype(&::HMAC) hmac;
  decltype(&::EVP_sha1) evp_sha1;
  decltype(&::EVP_md5) evp_md5;
  decltype(&::EVP_Digest) evp_digest;
  decltype(&::ERR_get_error) err_get_error;
  decltype(&::ERR_clear_error) err_clear_error;
  decltype(&::ERR_error_string_n) err_error_string_n;
  decltype(&::BIO_new) bio_new;
  decltype(&::BIO_s_mem) bio_s_mem;
  decltype(&::BIO_free) bio_free;
  decltype(&::BIO_read) bio_read;
  decltype(&::BIO_write) bio_write;
  decltype(&::X509_verify_cert_error_string) x509_verify_cert_error_string;
  // libssl
  decltype(&::TLS_client_method) tls_client_method;
  decltype(&::SSL_CTX_new) ssl_ctx_new;
  decltype(&::SSL_CTX_free) ssl_ctx_free;
  decltype(&::SSL_CTX_ctrl) ssl_ctx_ctrl;
  decltype(&::SSL_CTX_set_verify) ssl_ctx_set_verify;
  decltype(&::SSL_CTX_set_default_verify_paths) ssl_ctx_set_default_verify_paths;
  decltype(&::SSL_CTX_load_verify_locations) ssl_ctx_load_verify_locations;
  decltype(&::SSL_new) ssl_new;
  decltype(&::SSL_free) ssl_free;
  decltype(&::SSL_set_bio) ssl_set_bio;
  decltype(&::SSL_ctrl) ssl_ctrl;
  decltype(&::SSL_set1_host) ssl_set1_host;
  decltype(&::SSL_set_connect_state) ssl_set_connect_state;
  decltype(&::SSL_do_handshake) ssl_do_handshake;
  decltype(&::SSL_read) ssl_read;
  decltype(&::SSL_write) ssl_write;
  decltype(&::SSL_get_error) ssl_get_error;
  decltype(&::SSL_get_verify_result) ssl_get_verify_result;
  decltype(&::SSL_shutdown) ssl_shutdown;

  void Bind(platform::SymbolBinder& bind);
};

// The libraries stay loaded while any lease is held. Fails with "relay: cannot load OpenSSL:
// libssl.so.3: cannot open shared object file: ..." when they cannot be loaded.
using OpenSslLease = std::shared_ptr<const OpenSslApi>;
Result<OpenSslLease> AcquireOpenSsl();

}  // namespace varnolt::relay
