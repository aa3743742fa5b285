// The relay's TLS engine on Windows (Schannel) under Wine, against a TLS server on this side: the
// probe (tests/wine/relay_probe.cpp, cross-built) handshakes with a server whose certificate was made
// for this run and added to the prefix's trusted roots, reads, writes and closes; a certificate that
// is not among the roots, a name the certificate does not carry and a server that offers only TLS
// 1.1 are refused. Then the road the agent takes: the probe opens an allocation over TLS on a coturn
// of the test's own and connects to an allocation this side holds, and bytes go both ways. Run by
// scripts/test --windows, which names the probe (VARNOLT_RELAY_PROBE) and a
// fresh Wine prefix (WINEPREFIX).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "src/relay/client.h"
#include "src/relay/credentials.h"
#include "tests/support/coturn.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/wine/trusted_root.h"

namespace varnolt {
namespace {

using ::testing::StartsWith;
namespace fs = std::filesystem;
namespace relay = varnolt::relay;

const std::string kWine = std::string(VARNOLT_SOURCE_DIR) + "/scripts/wine";
constexpr const char* kGreeting = "hello from the relay";
constexpr const char* kName = "relay.varnolt.test";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::map<std::string, std::string> WineEnv() { return {{"WINEPREFIX", Env("WINEPREFIX")}, {"PATH", "/usr/bin:/bin"}}; }

// A key and a self-signed certificate for name (a root and the server's certificate in one), made
// with the openssl command into dir/<stem>.pem and dir/<stem>.key.
bool MakeCertificate(const std::string& dir, const std::string& stem, const std::string& name) {
  fs::create_directories(dir + "/" + stem + "-openssl");
  testing::Child openssl("/usr/bin/openssl",
                         {"req",
                          "-x509",
                          "-newkey",
                          "rsa:2048",
                          "-nodes",
                          "-days",
                          "2",
                          "-subj",
                          "/CN=" + name,
                          "-keyout",
                          dir + "/" + stem + ".key",
                          "-out",
                          dir + "/" + stem + ".pem",
                          "-addext",
                          "subjectAltName=DNS:" + name,
                          "-addext",
                          "basicConstraints=critical,CA:TRUE",
                          "-addext",
                          "keyUsage=critical,digitalSignature,keyEncipherment,keyCertSign",
                          "-addext",
                          "extendedKeyUsage=serverAuth"},
                         {{"PATH", "/usr/bin:/bin"}}, dir + "/" + stem + "-openssl");
  return openssl.Wait(std::chrono::seconds(60)) == 0;
}

// What the server saw of its one connection.
struct Seen {
  bool handshake = false;
  std::string version;       // the protocol version agreed
  std::size_t received = 0;  // application bytes read
  bool pattern_ok = false;
  bool close_notify = false;  // the client's close_notify came after the echo
  std::string error;
};

// A TLS server on 127.0.0.1 for one connection: it writes the greeting line once the handshake is
// done, reads the pattern's bytes (all of them before it answers, so neither side's writes wait on
// the other's reads), sends each byte back plus one, then its close_notify, and waits for the
// client's.
class TlsServer {
 public:
  TlsServer(const std::string& cert, const std::string& key, std::size_t expect, int max_version = 0)
      : expect_(expect) {
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    if (max_version != 0) {
      // Old versions only exist at security level 0 in OpenSSL 3.
      SSL_CTX_set_security_level(ctx_.get(), 0);
      SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_VERSION);
      SSL_CTX_set_max_proto_version(ctx_.get(), max_version);
    }
    ok_ = SSL_CTX_use_certificate_file(ctx_.get(), cert.c_str(), SSL_FILETYPE_PEM) == 1 &&
          SSL_CTX_use_PrivateKey_file(ctx_.get(), key.c_str(), SSL_FILETYPE_PEM) == 1;
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ok_ = ok_ && ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listener_, 1) == 0 &&
          ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n) == 0;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TlsServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }

  bool Ok() const { return ok_; }
  std::uint16_t Port() const { return port_; }
  // What it saw, once its connection is over.
  Seen Finish() {
    if (thread_.joinable()) thread_.join();
    return seen_;
  }

 private:
  void Serve() {
    // The wait is bounded, and the destructor's stop ends it.
    pollfd p{listener_, POLLIN, 0};
    for (int waited = 0; !stop_ && waited < 1200; ++waited) {
      if (::poll(&p, 1, 100) == 1) break;
    }
    if (!(p.revents & POLLIN)) {
      seen_.error = "no connection";
      return;
    }
    const int fd = ::accept(listener_, nullptr, nullptr);
    timeval timeout{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::unique_ptr<SSL, void (*)(SSL*)> ssl(SSL_new(ctx_.get()), &SSL_free);
    SSL_set_fd(ssl.get(), fd);
    Talk(ssl.get());
    ::close(fd);
  }

  void Talk(SSL* ssl) {
    auto failed = [&](const char* step) {
      char text[256];
      ERR_error_string_n(ERR_get_error(), text, sizeof text);
      seen_.error = std::string(step) + ": " + text;
    };
    if (SSL_accept(ssl) != 1) return failed("handshake");
    seen_.handshake = true;
    seen_.version = SSL_get_version(ssl);
    const std::string greeting = std::string(kGreeting) + "\n";
    if (SSL_write(ssl, greeting.data(), static_cast<int>(greeting.size())) <= 0) return failed("greeting");
    std::string got;
    char buffer[16384];
    while (got.size() < expect_) {
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) return failed("read");
      got.append(buffer, static_cast<std::size_t>(n));
      seen_.received = got.size();
    }
    seen_.pattern_ok = got.size() == expect_;
    for (std::size_t i = 0; i < got.size() && seen_.pattern_ok; ++i) {
      seen_.pattern_ok = static_cast<unsigned char>(got[i]) == (i * 7) % 251;
      got[i] = static_cast<char>(got[i] + 1);
    }
    if (!got.empty() && SSL_write(ssl, got.data(), static_cast<int>(got.size())) <= 0) return failed("echo");
    SSL_shutdown(ssl);
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    seen_.close_notify = n == 0 && SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN;
  }

  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx_{nullptr, &SSL_CTX_free};
  std::size_t expect_;
  bool ok_ = false;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  Seen seen_;
};

class SchannelUnderWine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_FALSE(Env("WINEPREFIX").empty()) << "run through scripts/test --windows";
    ASSERT_TRUE(fs::exists(Env("VARNOLT_RELAY_PROBE"))) << "VARNOLT_RELAY_PROBE names no file";
    // The server writes to probes that have gone (refused connections): an error, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    certificates = new testing::TempDir;
    const std::string dir = certificates->Path();
    ASSERT_TRUE(MakeCertificate(dir, "trusted", kName));
    ASSERT_TRUE(MakeCertificate(dir, "stranger", kName));
    // Only the first becomes one of the machine's trusted roots.
    fs::create_directories(dir + "/reg");
    testing::Child reg(kWine, TrustAsRoot(dir + "/trusted.pem"), WineEnv(), dir + "/reg");
    ASSERT_EQ(reg.Wait(std::chrono::seconds(120)), 0) << reg.Stderr();
  }
  static void TearDownTestSuite() {
    delete certificates;
    certificates = nullptr;
  }

  static std::string Cert(const std::string& stem) { return *certificates / (stem + ".pem"); }
  static std::string Key(const std::string& stem) { return *certificates / (stem + ".key"); }

  // Runs the probe against the server; its one line of output.
  std::string Probe(const TlsServer& server, const std::string& name, std::size_t bytes, int* code) {
    const std::string dir = dir_ / std::to_string(runs_++);
    fs::create_directories(dir);
    testing::Child probe(
        kWine, {Env("VARNOLT_RELAY_PROBE"), "tls", std::to_string(server.Port()), name, std::to_string(bytes)},
        WineEnv(), dir);
    *code = probe.Wait(std::chrono::seconds(180));
    std::string out = probe.Stdout();
    std::erase(out, '\r');
    if (const std::string err = probe.Stderr(); !err.empty()) std::cerr << "the probe's standard error:\n" << err;
    return out;
  }

  static testing::TempDir* certificates;
  testing::TempDir dir_;
  int runs_ = 0;
};

testing::TempDir* SchannelUnderWine::certificates = nullptr;

TEST_F(SchannelUnderWine, ATrustedRelayIsReadWrittenAndClosedBothWays) {
  // A megabyte spans many records each way; the greeting comes in the handshake's last flight.
  constexpr std::size_t kBytes = 1 << 20;
  TlsServer server(Cert("trusted"), Key("trusted"), kBytes);
  ASSERT_TRUE(server.Ok());
  int code = -1;
  const std::string out = Probe(server, kName, kBytes, &code);
  const Seen seen = server.Finish();
  EXPECT_EQ(out, "ok greeting=" + std::string(kGreeting) + " echoed=" + std::to_string(kBytes) + " peer_closed=1\n");
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(seen.handshake) << seen.error;
  EXPECT_THAT(seen.version, ::testing::AnyOf("TLSv1.2", "TLSv1.3"));
  EXPECT_EQ(seen.received, kBytes);
  EXPECT_TRUE(seen.pattern_ok);
  EXPECT_TRUE(seen.close_notify) << "the probe's close_notify after the server's";
}

TEST_F(SchannelUnderWine, ACertificateOutsideTheTrustedRootsOrForAnotherNameIsRefusedBeforeAnyData) {
  struct Case {
    const char* stem;
    const char* name;
    const char* why;
  } cases[] = {
      {"stranger", kName, "its chain ends in a root the system does not trust"},
      {"trusted", "other.varnolt.test", "it is not issued to other.varnolt.test"},
  };
  for (const Case& c : cases) {
    TlsServer server(Cert(c.stem), Key(c.stem), 1000);
    ASSERT_TRUE(server.Ok());
    int code = -1;
    const std::string out = Probe(server, c.name, 1000, &code);
    const Seen seen = server.Finish();
    EXPECT_THAT(out, StartsWith(std::string("error: relay: tls: the relay's certificate is not trusted: ") + c.why))
        << c.stem << " as " << c.name;
    EXPECT_EQ(code, 1);
    EXPECT_EQ(seen.received, 0u) << "no application data reaches an untrusted server";
  }
}

TEST_F(SchannelUnderWine, AServerOfferingOnlyTls11IsRefused) {
  TlsServer server(Cert("trusted"), Key("trusted"), 1000, TLS1_1_VERSION);
  ASSERT_TRUE(server.Ok());
  int code = -1;
  const std::string out = Probe(server, kName, 1000, &code);
  const Seen seen = server.Finish();
  EXPECT_THAT(out, StartsWith("error: relay: tls: the relay spoke TLS 1.1; TLS 1.2 or newer is required"));
  EXPECT_EQ(code, 1);
  // Wine's Schannel agrees on TLS 1.1 when the server offers nothing newer; the engine then ends the
  // connection before any application data.
  EXPECT_EQ(seen.received, 0u);
}

// The agent's road on Windows: an allocation over TLS (Schannel, the relay's certificate among the
// prefix's roots), Permit and Connect to the engineer's relayed address, which this side holds and
// accepts on; a first line that the relay holds until this side is bound, a megabyte each way, then
// the probe's close ends this side's stream.
TEST_F(SchannelUnderWine, AnAllocationOverTlsConnectsToAPeerOnTheRelayAndCarriesBytesBothWays) {
  using namespace std::chrono_literals;
  const std::string secret = "secret-of-this-run";
  testing::Coturn relay(secret, testing::CoturnOptions{.tls = true});
  ASSERT_TRUE(relay.Up()) << relay.Log();
  fs::create_directories(dir_ / "trust");
  testing::Child reg(kWine, TrustAsRoot(relay.CaFile()), WineEnv(), dir_ / "trust");
  ASSERT_EQ(reg.Wait(std::chrono::seconds(120)), 0) << reg.Stderr();

  const auto mint = [&](const char* id) {
    const auto expiry =
        std::chrono::duration_cast<std::chrono::seconds>((std::chrono::system_clock::now() + 10min).time_since_epoch())
            .count();
    return relay::MintTimeLimitedCredential({reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()},
                                            expiry, id);
  };
  auto engineer_credential = mint("S-engineer");
  auto agent_credential = mint("S-agent");
  ASSERT_TRUE(engineer_credential && agent_credential);
  relay::ClientOptions engineer_options;
  engineer_options.server = {"127.0.0.1", relay.Port(), testing::Coturn::kTlsName, true};
  engineer_options.username = engineer_credential->username;
  engineer_options.password = engineer_credential->password;
  engineer_options.ca_file = relay.CaFile();
  auto engineer = relay::Allocation::Open(engineer_options);
  ASSERT_TRUE(engineer.has_value()) << engineer.error().Text() << "\n" << relay.Log();
  ASSERT_TRUE((*engineer)->Permit({{127, 0, 0, 1}, 0}).has_value());

  constexpr std::size_t kBytes = 1 << 20;
  fs::create_directories(dir_ / "agent");
  testing::Child probe(kWine,
                       {Env("VARNOLT_RELAY_PROBE"), "allocate", std::to_string(relay.Port()), testing::Coturn::kTlsName,
                        agent_credential->username, agent_credential->password,
                        relay::FormatAddress((*engineer)->Relayed()), std::to_string(kBytes)},
                       WineEnv(), dir_ / "agent");
  // Accepted in steps, so that a probe that ended without connecting ends the wait.
  std::optional<relay::Accepted> accepted;
  for (int step = 0; step < 180 && !accepted; ++step) {
    auto got = (*engineer)->Accept(1s);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    accepted = std::move(*got);
    if (!accepted && probe.Wait(0ms) != -1) break;
  }
  ASSERT_TRUE(accepted.has_value()) << "no connection from the probe: " << probe.Stdout() << probe.Stderr();
  const auto stream = accepted->stream;
  // The probe's first line came before this side was bound; the bulk waits for "go".
  std::string hello;
  char chunk[65536];
  while (hello.find('\n') == std::string::npos) {
    auto n = stream->Read(chunk, 60s);
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    ASSERT_NE(*n, 0u) << "the probe's stream ended: " << hello;
    hello.append(chunk, *n);
  }
  EXPECT_EQ(hello, "hello from windows\n");
  ASSERT_TRUE(stream->Write("go\n", 60s).has_value());

  std::string got;
  while (got.size() < kBytes) {
    auto n = stream->Read(chunk, 60s);
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    if (*n == 0) break;
    got.append(chunk, *n);
  }
  ASSERT_EQ(got.size(), kBytes) << "the probe: " << (probe.Wait(std::chrono::seconds(120)), probe.Stdout())
                                << probe.Stderr() << "\n"
                                << relay.Log();
  bool pattern_ok = true;
  for (std::size_t i = 0; i < kBytes && pattern_ok; ++i) {
    pattern_ok = static_cast<unsigned char>(got[i]) == (i * 7) % 251;
    got[i] = static_cast<char>(got[i] + 1);
  }
  EXPECT_TRUE(pattern_ok);
  ASSERT_TRUE(stream->Write(got, 60s).has_value());
  // The probe checks what came back, closes, and this side's stream ends.
  auto end = stream->Read(chunk, 120s);
  EXPECT_TRUE(end.has_value() && *end == 0) << (end ? "more bytes" : end.error().Text());
  EXPECT_EQ(probe.Wait(std::chrono::seconds(120)), 0) << probe.Stderr();
  std::string out = probe.Stdout();
  std::erase(out, '\r');
  EXPECT_EQ(out, "relayed " + relay::FormatAddress(accepted->peer) + "\nok sent=" + std::to_string(kBytes) +
                     " received=" + std::to_string(kBytes) + "\n");
}

}  // namespace
}  // namespace varnolt
