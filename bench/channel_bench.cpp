// The live channel's handshake over a loopback TCP pair, both sides in this process: what an
// engineer waits for between the host service's "ok" line and the first screen update, and what the
// agent's proof of itself (a third key exchange, the portal statement checked by the engineer) adds
// beside the bare cryptography.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <future>

#include "src/base/crypto.h"
#include "src/live/channel.h"
#include "src/rbac/agent_statement.h"
#include "tests/live/live_test_util.h"
#include "tests/support/agent_identity.h"

namespace {

using namespace varnolt;

constexpr std::string_view kNonce = "channel-bench-nonce";
constexpr std::string_view kOk = R"({"type":"ok","device":"bench"})";

// Both sides of one handshake, then both ends closed.
void BM_ChannelHandshake(benchmark::State& state) {
  const testing::TestSigner portal;
  const live::AgentIdentity me = testing::AgentIdentityFor(portal);
  const live::EngineerKeyPair engineer = *live::GenerateEngineerKeyPair();
  const rbac::RoleToken token{
      "eng", "admin", "", "", "view " + live::ScopeKeyWord(engineer.public_key), std::string(kNonce)};
  const live::AgentExpectation expect = testing::ExpectAgent(portal, testing::kTestDevice, kOk);
  for (auto _ : state) {
    auto pair = live::testing::LoopbackPair();
    auto agent = std::async(std::launch::async, [&] { return live::AcceptChannel(pair.agent, token, me, kOk); });
    auto opened = live::OpenChannel(pair.engineer, engineer, kNonce, expect);
    auto accepted = agent.get();
    if (!opened || !accepted) {
      state.SkipWithError("handshake failed");
      return;
    }
  }
}
BENCHMARK(BM_ChannelHandshake)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The cryptography alone: the engineer's check of the statement, and one X25519 exchange.
void BM_StatementCheck(benchmark::State& state) {
  const testing::TestSigner portal;
  const live::AgentIdentity me = testing::AgentIdentityFor(portal);
  for (auto _ : state) {
    benchmark::DoNotOptimize(rbac::CheckAgentStatement(portal.PublicKey(), me.statement, testing::kTestDevice,
                                                       me.keys.public_key, rbac::SystemNow()));
  }
}
BENCHMARK(BM_StatementCheck)->Unit(benchmark::kMicrosecond);

void BM_OneKeyExchange(benchmark::State& state) {
  const auto a = *live::GenerateEngineerKeyPair();
  const auto b = *live::GenerateEngineerKeyPair();
  unsigned char rx[32], tx[32];
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        crypto_kx_client_session_keys(rx, tx, a.public_key.data(), a.secret_key.data(), b.public_key.data()));
  }
}
BENCHMARK(BM_OneKeyExchange)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
