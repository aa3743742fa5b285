/*
 * Builds a self-signed server certificate with OpenSSL and installs it, with its key, in a TLS
 * context. The work runs in a fixed order: key, serial, names, extensions, signature,
 * installation, PEM copy. Owning pointers release the OpenSSL objects on each early return, and
 * failures pass through TlsError, which turns OpenSSL's queued reason into an Error.
 */
#include "tools/devportal/tls_cert.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace varnolt::devportal {
namespace {

// The free function is a template argument, so the unique_ptr stores no function pointer of its
// own.
template <auto kFree>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    kFree(p);
  }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;
using BigNum = std::unique_ptr<BIGNUM, Deleter<BN_free>>;

// "tls: <what>: <OpenSSL's reason>", and the OpenSSL error queue left empty.
Error TlsError(std::string_view what) {
  // Takes the oldest queued error, usually the closest to the cause. With an empty queue the text
  // stays "unknown error".
  const unsigned long code = ERR_get_error();
  char reason[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
  ERR_clear_error();
  return Error(fmt::format("tls: {}: {}", what, reason));
}

// The certificate is passed as both issuer and subject because it signs itself. X509_add_ext
// stores a copy, so ext is freed here whether or not adding worked.
bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

Result<std::string> InstallSelfSignedCertificate(ssl_ctx_st* ctx, std::chrono::seconds validity) {
  PKey key(EVP_EC_gen("P-256"));
  if (!key) return Fail(TlsError("cannot make a P-256 key"));
  Cert cert(X509_new());
  if (!cert) return Fail(TlsError("cannot make a certificate"));

  // A random 127-bit serial: positive, and never the same twice across runs.
  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) return Fail(TlsError("no random serial"));
  serial_bytes[0] &= 0x7f;
  BigNum serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));

  // Points into the certificate, which keeps ownership, so it must not be freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  const auto* cn = reinterpret_cast<const unsigned char*>("localhost");
  const auto* org = reinterpret_cast<const unsigned char*>("ZORV development portal");
  // Stops at the first failure, and the order matters. The subject is filled in before it is
  // copied as issuer, the public key is set before the "hash" extension is computed from it, and
  // signing comes last because it covers all the rest. Both times count from now: a validity of
  // 86400 seconds gives a span of 86700.
  const bool ok = serial && X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
                  BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr &&
                  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -300) != nullptr &&
                  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(validity.count())) != nullptr &&
                  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, org, -1, -1, 0) == 1 &&
                  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, cn, -1, -1, 0) == 1 &&
                  X509_set_issuer_name(cert.get(), name) == 1 && X509_set_pubkey(cert.get(), key.get()) == 1 &&
                  AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") &&
                  AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature") &&
                  AddExtension(cert.get(), NID_ext_key_usage, "serverAuth") &&
                  AddExtension(cert.get(), NID_subject_key_identifier, "hash") &&
                  AddExtension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") &&
                  X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) return Fail(TlsError("cannot make the certificate"));

  // The context takes its own references, so key and cert may be released when this function
  // returns.
  if (SSL_CTX_use_certificate(ctx, cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    return Fail(TlsError("cannot install the certificate"));
  }

  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1) return Fail(TlsError("cannot write the certificate"));
  char* data = nullptr;
  // data points into the BIO and has no terminating zero, so the string is copied by size before
  // bio is freed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace varnolt::devportal
