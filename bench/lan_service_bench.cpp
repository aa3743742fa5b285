// The host service's admission rate against the bare Ed25519 check of the same token, and the
// memory a silent (pre-authentication) connection holds. All on 127.0.0.1.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <malloc.h>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/base/base64.h"
#include "src/base/crypto.h"
#include "src/base/rfc3339.h"
#include "src/lan/service.h"
#include "src/lan/wire.h"
#include "src/rbac/token.h"

namespace {

using namespace varnolt;
namespace asio = boost::asio;
using asio::ip::tcp;

struct Key {
  base::Ed25519KeyPair pair = *base::Ed25519Generate();
  std::string public_b64 = base::Base64Encode(pair.public_key);

  rbac::SignedToken Mint(std::string nonce) const {
    const auto now = std::chrono::system_clock::now();
    rbac::RoleToken data{"eng@portal",
                         "admin",
                         base::FormatRfc3339(now),
                         base::FormatRfc3339(now + std::chrono::hours(1)),
                         "view key:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA= device:ZORV-BE0C-0000-0001",
                         std::move(nonce)};
    const std::string text = *rbac::Canonical(data);
    auto sig = base::Ed25519Sign({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, pair.secret_key);
    return {std::move(data), base::Base64Encode(sig)};
  }
};

const Key& TheKey() {
  static const Key key;
  return key;
}

void BM_BareEd25519Verify(benchmark::State& state) {
  const Key& key = TheKey();
  const auto token = key.Mint("n");
  const std::string text = *rbac::Canonical(token.data);
  const auto sig = *base::Base64Decode(token.signature);
  for (auto _ : state) {
    benchmark::DoNotOptimize(base::Ed25519Verify({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, sig,
                                                 key.pair.public_key));
  }
}
BENCHMARK(BM_BareEd25519Verify);

// One admission per iteration: connect, auth line, "ok" line; the session is handed on and closed.
void BM_HostServiceHandshake(benchmark::State& state) {
  const Key& key = TheKey();
  lan::ServiceConfig cfg;
  cfg.listen_address = "127.0.0.1";
  cfg.portal_public_key_b64 = key.public_b64;
  cfg.device_name = "bench";
  cfg.device_code = "ZORV-BE0C-0000-0001";
  cfg.unattended = true;
  auto service = lan::Service::NewService(cfg);
  service->on_session = [](lan::Session s) { s.conn->Close(); };
  if (!service->Start()) {
    state.SkipWithError("service did not start");
    return;
  }
  const std::string addr = *service->Addr();
  const auto port = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  const tcp::endpoint to(asio::ip::make_address_v4("127.0.0.1"), port);

  // Fresh nonces for every admission, minted outside the timed part.
  std::vector<std::string> lines;
  std::size_t next = 0;
  static int batch = 0;
  auto refill = [&] {
    lines.clear();
    next = 0;
    for (int i = 0; i < 2000; ++i) {
      lines.push_back(lan::EncodeAuthRequest(key.Mint(std::to_string(batch) + "-" + std::to_string(i))));
    }
    ++batch;
  };
  refill();
  asio::io_context io;
  for (auto _ : state) {
    if (next == lines.size()) {
      state.PauseTiming();
      refill();
      state.ResumeTiming();
    }
    tcp::socket s(io);
    s.connect(to);
    asio::write(s, asio::buffer(lines[next++]));
    std::string reply;
    asio::read_until(s, asio::dynamic_buffer(reply), '\n');
    if (reply != "{\"type\":\"ok\",\"device\":\"bench\"}\n") {
      state.SkipWithError("not admitted");
      break;
    }
  }
  service->Stop();
}
BENCHMARK(BM_HostServiceHandshake)->UseRealTime();

// Heap bytes in use: RSS would hide the cost in pages freed by earlier runs.
long HeapBytes() { return static_cast<long>(mallinfo2().uordblks); }

// Connections that never send: each costs the service a socket, a timer and a small buffer, and
// no thread. Measured in one process: the figure includes the clients' socket objects (a few dozen
// bytes each) but not the kernel's socket buffers.
void BM_SilentConnections(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  lan::ServiceConfig cfg;
  cfg.listen_address = "127.0.0.1";
  cfg.portal_public_key_b64 = TheKey().public_b64;
  cfg.read_deadline = std::chrono::minutes(5);
  cfg.max_reading = count;  // all of them held, none closed to make room
  auto service = lan::Service::NewService(cfg);
  if (!service->Start()) {
    state.SkipWithError("service did not start");
    return;
  }
  const std::string addr = *service->Addr();
  const tcp::endpoint to(asio::ip::make_address_v4("127.0.0.1"),
                         static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  asio::io_context io;
  for (auto _ : state) {
    std::vector<std::unique_ptr<tcp::socket>> held;
    held.reserve(count);
    const long before = HeapBytes();
    for (std::size_t i = 0; i < count; ++i) {
      held.push_back(std::make_unique<tcp::socket>(io));
      held.back()->connect(to);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the service accept them all
    const long after = HeapBytes();
    state.counters["connections"] = static_cast<double>(held.size());
    state.counters["heap_bytes_per_conn"] = static_cast<double>(after - before) / static_cast<double>(count);
    state.counters["threads"] = static_cast<double>(
        std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator{}));
  }
  service->Stop();
}
BENCHMARK(BM_SilentConnections)->Arg(5000)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
