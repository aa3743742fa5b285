// A coturn relay of the test's own: a configuration written for this run (127.0.0.1 only, plain TCP
// or TLS on a free port, TCP relays only, time-limited credentials with a secret of the run, its own user
// database), started directly, stopped with the test. The system's coturn service is never used.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace varnolt::testing {

inline constexpr const char* kTurnServer = "/usr/bin/turnserver";

// A port nothing listens on at this moment (the relay takes it a moment later).
inline std::uint16_t FreeLoopbackPort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(s);
  return ntohs(a.sin_port);
}

inline bool Listening(std::uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

struct CoturnOptions {
  // TLS on Port() with a certificate made for this run (CaFile() trusts it), names
  // relay.varnolt.test and 127.0.0.1; plain TCP otherwise.
  bool tls = false;
};

class Coturn {
 public:
  static constexpr const char* kRealm = "relay.varnolt.test";
  static constexpr const char* kTlsName = "relay.varnolt.test";

  explicit Coturn(std::string secret, CoturnOptions options = {})
      : secret_(std::move(secret)), options_(options), port_(FreeLoopbackPort()) {
    std::string listeners = "listening-port=" + std::to_string(port_) + "\n";
    if (options_.tls) {
      // A self-signed certificate of this run, its own authority: the tests trust it by file.
      Child openssl(
          "/usr/bin/openssl",
          {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
           "/CN=relay.varnolt.test", "-addext", "subjectAltName=DNS:relay.varnolt.test,IP:127.0.0.1", "-addext",
           "basicConstraints=critical,CA:TRUE", "-keyout", dir_ / "relay.key", "-out", CaFile()},
          {}, dir_.Path());
      openssl.Wait();
      // TLS and plain TCP share the port: coturn tells them apart by the first bytes; the
      // certificate is what matters here.
      listeners += "tls-listening-port=" + std::to_string(port_) + "\ncert=" + CaFile() +
                   "\npkey=" + (dir_ / "relay.key") + "\nno-tlsv1\nno-tlsv1_1\n";
    } else {
      listeners += "no-tls\n";
    }
    const std::string conf = dir_ / "turnserver.conf";
    WriteText(conf,
              "listening-ip=127.0.0.1\n"
              "relay-ip=127.0.0.1\n" +
                  listeners +
                  "no-dtls\nno-udp\nno-udp-relay\n"
                  "use-auth-secret\nstatic-auth-secret=" +
                  secret_ +
                  "\n"
                  "realm=" +
                  std::string(kRealm) +
                  "\n"
                  "fingerprint\n"
                  // Both ends of a session are on this relay, at 127.0.0.1.
                  "allow-loopback-peers\nno-multicast-peers\n"
                  "no-cli\nrelay-threads=1\n"
                  "userdb=" +
                  std::string(dir_ / "turndb") +
                  "\n"
                  "pidfile=" +
                  std::string(dir_ / "turnserver.pid") +
                  "\n"
                  "simple-log\nlog-file=" +
                  std::string(dir_ / "turn.log") + "\n");
    child_ = std::make_unique<Child>(kTurnServer, std::vector<std::string>{"-c", conf},
                                     std::map<std::string, std::string>{}, dir_.Path());
    for (int i = 0; i < 200 && !Listening(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ~Coturn() { Stop(); }
  Coturn(const Coturn&) = delete;
  Coturn& operator=(const Coturn&) = delete;

  // Ends the relay now (SIGKILL: no goodbye to its clients), as a crash would.
  void Kill() {
    if (child_ && child_->Started()) {
      child_->Signal(SIGKILL);
      child_->Wait(std::chrono::seconds(10));
    }
  }
  void Stop() {
    if (child_ && child_->Started()) {
      child_->Signal(SIGTERM);
      child_->Wait(std::chrono::seconds(10));
    }
  }

  std::uint16_t Port() const { return port_; }
  bool Up() const { return Listening(port_); }
  std::string Log() const { return ReadText(dir_ / "turn.log"); }
  const std::string& Secret() const { return secret_; }
  // The PEM certificate that verifies this relay (TLS only).
  std::string CaFile() const { return dir_ / "relay.pem"; }

 private:
  TempDir dir_;
  std::string secret_;
  CoturnOptions options_;
  std::uint16_t port_;
  std::unique_ptr<Child> child_;
};

}  // namespace varnolt::testing
