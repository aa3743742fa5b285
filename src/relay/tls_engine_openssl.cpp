// The TLS engine on OpenSSL: one SSL object between two memory BIOs, so the socket layer moves the
// bytes and OpenSSL only computes. The peer is verified against the system's store plus the CA
// bundle the settings name, and its name (DNS or IP subjectAltName) against server_name.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "src/relay/openssl_library.h"
#include "src/relay/tls_engine.h"

namespace varnolt::relay {
namespace {

// What one SSL_read hands over at a time.
constexpr int kPlainChunk = 16384;

// Takes the oldest queued error, normally the root cause, and clears the rest so that stale
// entries don't colour a later failure. Call it once per failure: a second call finds the queue
// empty and gives only the fallback text.
std::string OpenSslReason(const OpenSslApi& ssl) {
  const unsigned long code = ssl.err_get_error();
  ssl.err_clear_error();
  if (code == 0) return "the connection failed";
  char text[256];
  ssl.err_error_string_n(code, text, sizeof text);
  return text;
}

// One letter or hyphen is enough to make the name a DNS name. An empty name would count as a
// literal, but Start refuses it first.
bool IsIpLiteral(const std::string& name) {
  // IPv4 dotted quads and IPv6 texts (which always hold a colon); SNI never carries either.
  return name.find(':') != std::string::npos || name.find_first_not_of("0123456789.") == std::string::npos;
}

// Received feeds in_, OpenSSL turns that into plain_ and replies in out_, and TakeOutgoing empties
// out_. Received can itself produce output (handshake answers, alerts), so out_ needs draining
// after it as well as after Send.
class OpenSslEngine final : public TlsEngine {
 public:
  explicit OpenSslEngine(OpenSslLease api) : api_(std::move(api)) {}
  // The body runs before api_ is destroyed, so the function table is still held here. The null
  // checks cover a Start that stopped halfway.
  ~OpenSslEngine() override {
    if (ssl_ != nullptr) api_->ssl_free(ssl_);  // frees both BIOs too
    if (ctx_ != nullptr) api_->ssl_ctx_free(ctx_);
  }

  Result<void> Start(const TlsSettings& settings) {
    if (settings.server_name.empty()) return Fail("relay: tls: no server name to check the certificate against");
    ctx_ = api_->ssl_ctx_new(api_->tls_client_method());
    if (ctx_ == nullptr) return Fail("relay: tls: " + OpenSslReason(*api_));
    api_->ssl_ctx_ctrl(ctx_, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
    api_->ssl_ctx_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    if (api_->ssl_ctx_set_default_verify_paths(ctx_) != 1)
      api_->err_clear_error();  // an empty system store is no error
    // Adds to the store filled above rather than replacing it. Unlike missing default paths, a
    // named bundle that can't be loaded ends the start.
    if (!settings.ca_file.empty() &&
        api_->ssl_ctx_load_verify_locations(ctx_, settings.ca_file.c_str(), nullptr) != 1) {
      return Fail(
          fmt::format("relay: tls: the CA bundle {} could not be read: {}", settings.ca_file, OpenSslReason(*api_)));
    }
    ssl_ = api_->ssl_new(ctx_);
    if (ssl_ == nullptr) return Fail("relay: tls: " + OpenSslReason(*api_));
    BIO* in = api_->bio_new(api_->bio_s_mem());
    BIO* out = api_->bio_new(api_->bio_s_mem());
    if (in == nullptr || out == nullptr) {
      // The SSL object doesn't own the BIOs yet, so they are freed by hand; BIO_free accepts the
      // null one.
      api_->bio_free(in);
      api_->bio_free(out);
      return Fail("relay: tls: " + OpenSslReason(*api_));
    }
    // Ownership of both BIOs passes to ssl_ here; in_ and out_ are only borrowed from now on.
    api_->ssl_set_bio(ssl_, in, out);
    in_ = in;
    out_ = out;
    if (!IsIpLiteral(settings.server_name) &&
        api_->ssl_ctrl(ssl_, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                       const_cast<char*>(settings.server_name.c_str())) != 1) {
      return Fail("relay: tls: " + OpenSslReason(*api_));
    }
    // Checks DNS names, or the IP address when the name is one.
    if (api_->ssl_set1_host(ssl_, settings.server_name.c_str()) != 1) {
      return Fail(fmt::format("relay: tls: {} cannot be checked against a certificate", settings.server_name));
    }
    api_->ssl_set_connect_state(ssl_);
    return Step();  // queues the ClientHello
  }

  Result<void> Received(std::span<const std::uint8_t> wire) override {
    if (failed_) return Fail("relay: tls: the connection already failed");
    while (!wire.empty()) {
      // BIO_write takes an int length, so a larger span goes in pieces: 3 GiB would be offered as
      // three of 1 GiB.
      const int n = api_->bio_write(in_, wire.data(), static_cast<int>(std::min<std::size_t>(wire.size(), 1 << 30)));
      if (n <= 0) return Fail("relay: tls: " + OpenSslReason(*api_));
      wire = wire.subspan(static_cast<std::size_t>(n));
    }
    if (!done_) {
      if (auto r = Step(); !r) return r;
      // Still waiting for more of the peer's handshake. Otherwise control falls through, because
      // the bytes that finished the handshake may be followed by application records.
      if (!done_) return {};
    }
    // Reads until in_ holds no complete record, since no later event would announce leftovers.
    // Records of 16384, 16384 and 7232 bytes take three reads, and a fourth reports WANT_READ.
    for (;;) {
      char chunk[kPlainChunk];
      const int n = api_->ssl_read(ssl_, chunk, sizeof chunk);
      if (n > 0) {
        plain_.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      const int error = api_->ssl_get_error(ssl_, n);
      if (error == SSL_ERROR_WANT_READ) return {};
      if (error == SSL_ERROR_ZERO_RETURN) {
        // Data that came before the close_notify is already in plain_ and can still be taken.
        peer_closed_ = true;
        return {};
      }
      failed_ = true;
      return Fail("relay: tls: " + OpenSslReason(*api_));
    }
  }

  Result<void> Send(std::span<const std::uint8_t> plain) override {
    if (!done_ || failed_) return Fail("relay: tls: the connection is not ready to send");
    while (!plain.empty()) {
      const int n = api_->ssl_write(ssl_, plain.data(), static_cast<int>(std::min<std::size_t>(plain.size(), 1 << 30)));
      if (n <= 0) {
        failed_ = true;
        return Fail("relay: tls: " + OpenSslReason(*api_));
      }
      plain = plain.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }

  std::string TakeOutgoing() override {
    std::string out;
    char chunk[kPlainChunk];
    for (;;) {
      const int n = api_->bio_read(out_, chunk, sizeof chunk);
      // An empty memory BIO returns a value of zero or less, which here means drained, not failed.
      if (n <= 0) break;
      out.append(chunk, static_cast<std::size_t>(n));
    }
    return out;
  }

  std::string TakePlain() override { return std::exchange(plain_, {}); }
  bool HandshakeDone() const override { return done_; }
  bool PeerClosed() const override { return peer_closed_; }

  void Shutdown() override {
    if (done_ && !failed_) {
      // The result is ignored because the peer's own close_notify usually hasn't come yet. The
      // queue is cleared so that a leftover error isn't blamed on a later call.
      api_->ssl_shutdown(ssl_);
      api_->err_clear_error();
    }
  }

 private:
  // Advances the handshake as far as the bytes in in_ allow. Wanting more input counts as success
  // with done_ still false, which is how the first call from Start ends.
  Result<void> Step() {
    const int r = api_->ssl_do_handshake(ssl_);
    if (r == 1) {
      done_ = true;
      return {};
    }
    const int error = api_->ssl_get_error(ssl_, r);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return {};
    failed_ = true;
    const long verify = api_->ssl_get_verify_result(ssl_);
    // A rejected certificate is explained by the verify result, so the generic queue entry is
    // dropped.
    if (verify != X509_V_OK) {
      api_->err_clear_error();
      return Fail(fmt::format("relay: tls: the relay's certificate is not trusted: {}",
                              api_->x509_verify_cert_error_string(verify)));
    }
    return Fail("relay: tls: " + OpenSslReason(*api_));
  }

  OpenSslLease api_;  // held for the engine's life
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;   // what the socket brought, for OpenSSL to read
  BIO* out_ = nullptr;  // what OpenSSL wrote, for the socket
  std::string plain_;
  bool done_ = false;
  // Never reset: once set, Received and Send refuse, while TakeOutgoing still hands over a queued
  // alert.
  bool failed_ = false;
  bool peer_closed_ = false;
};

}  // namespace

Result<std::unique_ptr<TlsEngine>> NewTlsEngine(const TlsSettings& settings) {
  auto api = AcquireOpenSsl();
  if (!api) return Fail(api.error());
  auto engine = std::make_unique<OpenSslEngine>(std::move(*api));
  // On failure the unique_ptr destroys the half-built engine, and its destructor frees whatever
  // Start had created.
  if (auto r = engine->Start(settings); !r) return Fail(r.error());
  return std::unique_ptr<TlsEngine>(std::move(engine));
}

}  // namespace varnolt::relay
