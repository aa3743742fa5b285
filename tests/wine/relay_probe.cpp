// A Windows program that speaks through the relay's client code (Schannel underneath), driven from
// Linux by tests/wine/relay_tls_test.cpp under Wine:
//   relay_probe tls PORT SERVER_NAME BYTES
//     connects to 127.0.0.1:PORT, handshakes checking the certificate against SERVER_NAME, reads the
//     server's greeting line, sends BYTES bytes of a fixed pattern, then reads until the server's
//     close_notify and answers it with its own. It prints one line: "ok greeting=... echoed=N
//     peer_closed=1", the pattern check's failure, or "error: <the engine's error>" (exit code 1).
//   relay_probe allocate PORT TLS_NAME USERNAME PASSWORD PEER BYTES
//     opens an allocation over TLS on the relay at 127.0.0.1:PORT with the credential, prints
//     "relayed <its address>", permits and connects to PEER (an address:port on that relay), writes
//     "hello from windows\n", waits for the peer's "go\n", writes BYTES bytes of the pattern, reads
//     as many back (each plus one) and closes: "ok sent=N received=N", or "error: ..." (exit code 1).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "src/relay/client.h"
#include "src/relay/tls_engine.h"

namespace {

using varnolt::relay::TlsEngine;

// The byte the server sends back for byte i of the pattern (the server adds one to each).
std::uint8_t PatternByte(std::size_t i) { return static_cast<std::uint8_t>((i * 7) % 251); }

class Probe {
 public:
  explicit Probe(SOCKET s) : socket_(s) {}

  bool Flush(TlsEngine& engine) {
    const std::string out = engine.TakeOutgoing();
    std::size_t sent = 0;
    while (sent < out.size()) {
      const int n = ::send(socket_, out.data() + sent, static_cast<int>(out.size() - sent), 0);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // One read from the socket into the engine: false at the end of the stream or on an error
  // (printed).
  bool ReadSome(TlsEngine& engine) {
    char buffer[4096];
    const int n = ::recv(socket_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      std::printf("error: the connection ended (recv %d, WSA error %d)\n", n, WSAGetLastError());
      return false;
    }
    auto moved = engine.Received({reinterpret_cast<const std::uint8_t*>(buffer), static_cast<std::size_t>(n)});
    if (!moved) {
      Flush(engine);  // an alert, when Schannel wrote one
      std::printf("error: %s\n", moved.error().Text().c_str());
      return false;
    }
    return Flush(engine);
  }

 private:
  SOCKET socket_;
};

int RunTls(unsigned short port, const std::string& server_name, std::size_t bytes) {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  DWORD timeout_ms = 60'000;  // a hung peer ends the probe rather than the test's wait
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout_ms), sizeof timeout_ms);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::printf("error: connect failed (WSA error %d)\n", WSAGetLastError());
    return 1;
  }
  auto made = varnolt::relay::NewTlsEngine({server_name, ""});
  if (!made) {
    std::printf("error: %s\n", made.error().Text().c_str());
    return 1;
  }
  TlsEngine& engine = **made;
  Probe probe(s);
  if (!probe.Flush(engine)) return 1;
  while (!engine.HandshakeDone()) {
    if (!probe.ReadSome(engine)) return 1;
  }
  // The greeting line the server writes as soon as its side of the handshake is done.
  std::string plain = engine.TakePlain();
  while (plain.find('\n') == std::string::npos) {
    if (!probe.ReadSome(engine)) return 1;
    plain += engine.TakePlain();
  }
  const std::string greeting = plain.substr(0, plain.find('\n'));
  plain.erase(0, greeting.size() + 1);

  std::string pattern(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) pattern[i] = static_cast<char>(PatternByte(i));
  if (auto sent = engine.Send({reinterpret_cast<const std::uint8_t*>(pattern.data()), pattern.size()}); !sent) {
    std::printf("error: %s\n", sent.error().Text().c_str());
    return 1;
  }
  if (!probe.Flush(engine)) return 1;
  while (!engine.PeerClosed()) {
    if (!probe.ReadSome(engine)) return 1;
    plain += engine.TakePlain();
  }
  plain += engine.TakePlain();
  if (plain.size() != bytes) {
    std::printf("mismatch: %zu bytes back for %zu sent\n", plain.size(), bytes);
    return 1;
  }
  for (std::size_t i = 0; i < bytes; ++i) {
    if (static_cast<std::uint8_t>(plain[i]) != static_cast<std::uint8_t>(PatternByte(i) + 1)) {
      std::printf("mismatch: byte %zu\n", i);
      return 1;
    }
  }
  engine.Shutdown();
  if (!probe.Flush(engine)) return 1;
  ::shutdown(s, SD_SEND);
  ::closesocket(s);
  std::printf("ok greeting=%s echoed=%zu peer_closed=1\n", greeting.c_str(), plain.size());
  return 0;
}

int RunAllocate(unsigned short port, const std::string& tls_name, const std::string& username,
                const std::string& password, const std::string& peer_text, std::size_t bytes) {
  using namespace std::chrono_literals;
  namespace relay = varnolt::relay;
  auto fail = [](const varnolt::Error& e) {
    std::printf("error: %s\n", e.Text().c_str());
    return 1;
  };
  auto peer = relay::ParseAddress(peer_text);
  if (!peer) return fail(peer.error());
  relay::ClientOptions options;
  options.server = {"127.0.0.1", port, tls_name, true};
  options.username = username;
  options.password = password;
  options.step_timeout = 30s;  // Wine's first TLS handshake in a prefix can take seconds
  auto allocation = relay::Allocation::Open(std::move(options));
  if (!allocation) return fail(allocation.error());
  std::printf("relayed %s\n", relay::FormatAddress((*allocation)->Relayed()).c_str());
  std::fflush(stdout);
  if (auto permitted = (*allocation)->Permit(*peer); !permitted) return fail(permitted.error());
  auto stream = (*allocation)->Connect(*peer);
  if (!stream) return fail(stream.error());

  // A first line at once, before the peer's side is bound (the relay keeps it), then the bulk only
  // once the peer says it is there: the relay keeps no more than a few buffers for an unbound peer.
  if (auto written = (*stream)->Write("hello from windows\n", 60s); !written) return fail(written.error());
  std::string back;
  char chunk[65536];
  while (back.find('\n') == std::string::npos) {
    auto got = (*stream)->Read(chunk, 60s);
    if (!got) return fail(got.error());
    if (*got == 0) break;
    back.append(chunk, *got);
  }
  if (back != "go\n") {
    std::printf("mismatch: the peer said %zu bytes, not go\n", back.size());
    return 1;
  }
  back.clear();
  std::string pattern(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) pattern[i] = static_cast<char>(PatternByte(i));
  if (auto written = (*stream)->Write(pattern, 60s); !written) return fail(written.error());
  while (back.size() < bytes) {
    auto got = (*stream)->Read(chunk, 60s);
    if (!got) return fail(got.error());
    if (*got == 0) break;
    back.append(chunk, *got);
  }
  if (back.size() != bytes) {
    std::printf("mismatch: %zu bytes back for %zu sent\n", back.size(), bytes);
    return 1;
  }
  for (std::size_t i = 0; i < bytes; ++i) {
    if (static_cast<std::uint8_t>(back[i]) != static_cast<std::uint8_t>(PatternByte(i) + 1)) {
      std::printf("mismatch: byte %zu\n", i);
      return 1;
    }
  }
  (*stream)->Close();
  (*allocation)->Close();
  std::printf("ok sent=%zu received=%zu\n", bytes, back.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 2;
  const std::string mode = argc > 1 ? argv[1] : "";
  int code = 2;
  if (mode == "tls" && argc == 5) {
    code = RunTls(static_cast<unsigned short>(std::atoi(argv[2])), argv[3], std::strtoull(argv[4], nullptr, 10));
  } else if (mode == "allocate" && argc == 8) {
    code = RunAllocate(static_cast<unsigned short>(std::atoi(argv[2])), argv[3], argv[4], argv[5], argv[6],
                       std::strtoull(argv[7], nullptr, 10));
  } else {
    std::fprintf(stderr,
                 "usage: relay_probe tls PORT SERVER_NAME BYTES\n"
                 "       relay_probe allocate PORT TLS_NAME USERNAME PASSWORD PEER BYTES\n");
  }
  std::fflush(stdout);
  WSACleanup();
  return code;
}
