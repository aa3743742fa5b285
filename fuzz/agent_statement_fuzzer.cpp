// Feeds arbitrary bytes through what the engineer's tool does with the statement an agent shows in
// its hello: the envelope read, the signature checked against a fixed portal key over the canonical
// form, the content read from those bytes, at a fixed instant. Beyond not crashing, checks what must
// hold for every accepted statement: it names a device and a key in their one form, has not expired,
// passes the full check for exactly that device and key, and fails it for any other.
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/base/base64.h"
#include "src/base/crypto.h"
#include "src/rbac/agent_statement.h"

namespace {

using namespace varnolt;
using namespace std::chrono_literals;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "agent_statement_fuzzer: %s\n", what);
    std::abort();
  }
}

// The seeds in fuzz/corpus/agent_statement are signed with the key from this seed.
const std::string& PortalKey() {
  static const std::string key = [] {
    std::array<std::uint8_t, 32> seed{};
    const std::string_view text = "agent statement fuzzer portal!!!";
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(text[i]);
    auto pair = base::Ed25519FromSeed(seed);
    Check(pair.has_value(), "cannot make the portal key");
    return base::Base64Encode(pair->public_key);
  }();
  return key;
}

// 2026-12-15T05:30:00Z; the seeds expire on either side of it.
constexpr base::SysNanos kNow{std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + 5h + 30min};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view envelope(reinterpret_cast<const char*>(data), size);
  const auto statement = rbac::VerifyAgentStatement(PortalKey(), envelope, kNow);
  if (!statement) {
    Check(statement.error().Text().starts_with("rbac: agent statement: "), "a refusal without the package's words");
    return 0;
  }
  Check(!statement->device_code.empty(), "a statement for no device passed");
  Check(kNow <= statement->expires_at, "an expired statement passed");
  Check(envelope.size() <= rbac::kMaxAgentStatementBytes, "an oversized statement passed");
  Check(
      rbac::CheckAgentStatement(PortalKey(), envelope, statement->device_code, statement->agent_key, kNow).has_value(),
      "a statement fails the check for its own device and key");
  Check(!rbac::CheckAgentStatement(PortalKey(), envelope, statement->device_code + "x", statement->agent_key, kNow),
        "a statement passed for another device");
  auto other_key = statement->agent_key;
  other_key[0] ^= 1;
  Check(!rbac::CheckAgentStatement(PortalKey(), envelope, statement->device_code, other_key, kNow),
        "a statement passed for another key");
  Check(!rbac::VerifyAgentStatement(PortalKey(), envelope, statement->expires_at + 1ns),
        "a statement passed after its expiry");
  return 0;
}
