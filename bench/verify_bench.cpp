// What the JSON work of verifying a join answer costs on top of the Ed25519 check itself.
#include <benchmark/benchmark.h>

#include <chrono>

#include "src/base/base64.h"
#include "src/base/crypto.h"
#include "src/base/json.h"
#include "src/base/rfc3339.h"
#include "src/portal/signed_answer.h"

namespace {

using namespace varnolt;

struct Answer {
  std::string body, key, canonical;
  std::vector<std::uint8_t> signature, public_key;
};

// A typical accepted join answer, signed the way the portal signs it.
const Answer& TypicalAnswer() {
  static const Answer a = [] {
    Answer out;
    auto pair = *base::Ed25519Generate();
    std::string data = R"({"state":"joined","case":"C-100234","session_id":"S-8f14e45fceea167a","company":)"
                       R"("Acme Logistics Ltd","capability":"control","server_time":")" +
                       base::FormatRfc3339(std::chrono::system_clock::now() + std::chrono::hours(1)) + "\"}";
    out.canonical = *json::Canonicalize(data);
    auto sig = base::Ed25519Sign({reinterpret_cast<const std::uint8_t*>(out.canonical.data()), out.canonical.size()},
                                 pair.secret_key);
    out.signature.assign(sig.begin(), sig.end());
    out.public_key.assign(pair.public_key.begin(), pair.public_key.end());
    out.key = base::Base64Encode(pair.public_key);
    out.body = R"({"data":)" + data + R"(,"signature":")" + base::Base64Encode(sig) + "\"}";
    return out;
  }();
  return a;
}

void BM_BareEd25519Verify(benchmark::State& state) {
  const Answer& a = TypicalAnswer();
  const auto* msg = reinterpret_cast<const std::uint8_t*>(a.canonical.data());
  for (auto _ : state) {
    bool ok = base::Ed25519Verify({msg, a.canonical.size()}, a.signature, a.public_key);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_BareEd25519Verify);

void BM_VerifyJoinAnswer(benchmark::State& state) {
  const Answer& a = TypicalAnswer();
  // The answer's clock sits an hour ahead; check it against the same instant so it stays fresh.
  auto now = *portal::ParseTime(json::Parse(a.canonical)->StringOr("server_time"));
  for (auto _ : state) {
    auto data = portal::VerifyResponse(a.body, a.key, now);
    if (!data) state.SkipWithError(data.error().Text().c_str());
    benchmark::DoNotOptimize(data);
  }
}
BENCHMARK(BM_VerifyJoinAnswer);

}  // namespace

BENCHMARK_MAIN();
