// TLS to the relay as a machine on buffers: the client's side of one TLS connection that reads and
// writes nothing itself. The connection code (client.cpp) moves bytes between it and the socket,
// so one socket layer serves both engines: OpenSSL's on Linux (tls_engine_openssl.cpp, memory
// BIOs) and Schannel's on Windows (tls_engine_schannel.cpp, SSPI buffers). Either checks the
// relay's certificate chain against the system's trust store (plus, on Linux, the CA bundle the
// settings name) and its name against server_name, and takes TLS 1.2 or newer only.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "src/base/error.h"

namespace varnolt::relay {

struct TlsSettings {
  std::string server_name;  // the name the certificate must carry (SNI too); required
  // A PEM bundle trusted besides the system's store (Linux: the CA bundle the portal client is
  // given, CURL_CA_BUNDLE or SSL_CERT_FILE). Empty: the system's store alone. Windows ignores it:
  // there the system store is the one authority.
  std::string ca_file;
};

class TlsEngine {
 public:
  virtual ~TlsEngine() = default;

  // Bytes read from the socket, in order. Handshake records move the handshake on; application
  // data becomes TakePlain's. Errors end the connection: a certificate that does not verify gives
  // "relay: tls: the relay's certificate is not trusted: <why>", anything else "relay: tls: <why>".
  virtual Result<void> Received(std::span<const std::uint8_t> wire) = 0;
  // Application bytes to send; only once HandshakeDone.
  virtual Result<void> Send(std::span<const std::uint8_t> plain) = 0;
  // What must go to the socket now (the ClientHello right after creation, handshake answers,
  // encrypted records, a close_notify after Shutdown), and nothing more.
  virtual std::string TakeOutgoing() = 0;
  // Decrypted application bytes received since the last call.
  virtual std::string TakePlain() = 0;
  virtual bool HandshakeDone() const = 0;
  // The peer sent close_notify: no more application bytes will come.
  virtual bool PeerClosed() const = 0;
  // Queues a close_notify for TakeOutgoing.
  virtual void Shutdown() = 0;
};

// A client engine that has already queued its ClientHello in TakeOutgoing.
Result<std::unique_ptr<TlsEngine>> NewTlsEngine(const TlsSettings& settings);

}  // namespace varnolt::relay
