#include "src/relay/openssl_library.h"

namespace varnolt::relay {

void OpenSslApi::Bind(platform::SymbolBinder& bind) {
  bind("HMAC", hmac);
  bind("EVP_sha1", evp_sha1);
  bind("EVP_md5", evp_md5);
  bind("EVP_Digest", evp_digest);
  bind("ERR_get_error", err_get_error);
  bind("ERR_clear_error", err_clear_error);
  bind("ERR_error_string_n", err_error_string_n);
  bind("BIO_new", bio_new);
  bind("BIO_s_mem", bio_s_mem);
  bind("BIO_free", bio_free);
  bind("BIO_read", bio_read);
  bind("BIO_write", bio_write);
  bind("X509_verify_cert_error_string", x509_verify_cert_error_string);
  bind("TLS_client_method", tls_client_method);
  bind("SSL_CTX_new", ssl_ctx_new);
  bind("SSL_CTX_free", ssl_ctx_free);
  bind("SSL_CTX_ctrl", ssl_ctx_ctrl);
  bind("SSL_CTX_set_verify", ssl_ctx_set_verify);
  bind("SSL_CTX_set_default_verify_paths", ssl_ctx_set_default_verify_paths);
  bind("SSL_CTX_load_verify_locations", ssl_ctx_load_verify_locations);
  bind("SSL_new", ssl_new);
  bind("SSL_free", ssl_free);
  bind("SSL_set_bio", ssl_set_bio);
  bind("SSL_ctrl", ssl_ctrl);
  bind("SSL_set1_host", ssl_set1_host);
  bind("SSL_set_connect_state", ssl_set_connect_state);
  bind("SSL_do_handshake", ssl_do_handshake);
  bind("SSL_read", ssl_read);
  bind("SSL_write", ssl_write);
  bind("SSL_get_error", ssl_get_error);
  bind("SSL_get_verify_result", ssl_get_verify_result);
  bind("SSL_shutdown", ssl_shutdown);
}

Result<OpenSslLease> AcquireOpenSsl() {
  auto lease = platform::AcquireLibraries<OpenSslApi>();
  if (!lease) return Fail("relay: " + lease.error());
  return std::move(*lease);
}

}  // namespace varnolt::relay
