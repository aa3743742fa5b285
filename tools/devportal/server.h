// The development portal's HTTP(S) server on 127.0.0.1. The network code stays behind this small
// interface so that only server.cpp compiles Beast, Asio and OpenSSL.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "tools/devportal/portal.h"

namespace varnolt::devportal {

struct ServerOptions {
  std::uint16_t port = 0;  // 0: any free port
  bool tls = false;        // HTTPS with a fresh self-signed certificate
  // How long one request (or the TLS handshake, or an idle kept-alive connection) may take.
  std::chrono::milliseconds deadline{10'000};
  // Receives one line per request, without a line feed; empty: standard error.
  std::function<void(std::string_view line)> log{};
};

class Server {
 public:
  // Listens on 127.0.0.1 and serves on a thread of its own until Stop or destruction.
  static Result<std::unique_ptr<Server>> Start(std::shared_ptr<Portal> portal, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  const std::string& URL() const;
  std::uint16_t Port() const;
  // The certificate clients should trust (PEM); empty without TLS.
  const std::string& CertificatePem() const;

  // Closes the listener and every connection and waits for the server thread. Idempotent.
  void Stop();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnolt::devportal
