/*
 * Decides whether a signed statement ties a device code to a key. VerifyAgentStatement checks the
 * envelope and fills an AgentStatement from the canonical bytes the signature covers;
 * CheckAgentStatement runs it first and then compares the result with the device and key the
 * caller expects. No state is kept and the time comes in as now, so the outcome depends on the
 * arguments alone.
 */
#include "src/rbac/agent_statement.h"

#include <algorithm>
#include <span>

#include "src/base/base64.h"
#include "src/base/crypto.h"
#include "src/base/json.h"

namespace varnolt::rbac {
namespace {

// The span points into the caller's string, which must outlive it.
std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

Result<AgentStatement> VerifyAgentStatement(std::string_view public_key_b64, std::string_view envelope,
                                            base::SysNanos now) {
  const auto key = base::Base64Decode(public_key_b64);
  if (!key || key->size() != 32) return Fail("rbac: agent statement: no usable portal public key");
  // Tested before parsing, so an oversized text never reaches the parser; exactly 4096 bytes still
  // pass.
  if (envelope.size() > kMaxAgentStatementBytes) return Fail("rbac: agent statement: too large");
  auto outer = json::Parse(envelope);
  if (!outer || !outer->IsObject()) return Fail("rbac: agent statement: not a signed envelope");
  const json::Value* data = outer->FindFold("data");
  const json::Value* signature = outer->FindFold("signature");
  if (data == nullptr || !data->IsObject() || signature == nullptr || !signature->IsString()) {
    return Fail("rbac: agent statement: not a signed envelope");
  }
  const auto sig = base::Base64Decode(signature->AsString());
  // Nothing in data counts until the signature over its canonical bytes verifies; the content is
  // then read from those bytes.
  const std::string canonical = json::Canonical(*data);
  // A signature that does not decode gets the same error as one that does not verify, and testing
  // it first keeps *sig from being read when it is absent.
  if (!sig || !base::Ed25519Verify(Bytes(canonical), *sig, *key)) {
    return Fail("rbac: agent statement: signature invalid");
  }
  auto verified = json::Parse(canonical);
  if (!verified) return Fail("rbac: agent statement: signature invalid");
  if (verified->StringOr("state") != kStatementVouched) return Fail("rbac: agent statement: not a vouching");

  AgentStatement out;
  const std::string key_text = verified->StringOr("agent_key");
  const auto agent_key = base::Base64Decode(key_text);
  // Encoding the key again must give back the same text, so each key has one accepted spelling. 32
  // bytes are 256 bits but take 43 base64 characters, or 258 bits; a text differing only in the 2
  // spare bits is refused here even if it decodes.
  if (!agent_key || agent_key->size() != 32 || base::Base64Encode(*agent_key) != key_text) {
    return Fail("rbac: agent statement: malformed agent key");
  }
  std::copy(agent_key->begin(), agent_key->end(), out.agent_key.begin());
  out.device_code = verified->StringOr("device_code");
  if (out.device_code.empty()) return Fail("rbac: agent statement: no device code");
  auto expiry = base::ParseRfc3339(verified->StringOr("expires_at"));
  if (!expiry) return Fail("rbac: agent statement: bad expiry");
  out.expires_at = *expiry;
  // The expiry instant itself still passes: with an expiry of 12:00:00, a now of 12:00:00 is
  // accepted and one nanosecond later is refused.
  if (now > out.expires_at) return Fail("rbac: agent statement: expired");
  out.server_time = verified->StringOr("server_time");
  return out;
}

Result<AgentStatement> CheckAgentStatement(std::string_view public_key_b64, std::string_view envelope,
                                           std::string_view device_code, const std::array<std::uint8_t, 32>& proven_key,
                                           base::SysNanos now) {
  auto statement = VerifyAgentStatement(public_key_b64, envelope, now);
  if (!statement) return statement;
  // Only a verified statement gets this far, so the device code quoted in the error is one the
  // portal signed.
  if (statement->device_code != device_code) {
    return Fail("rbac: agent statement: it vouches for " + statement->device_code + ", not " +
                std::string(device_code));
  }
  // The length of 32 is given explicitly because key bytes may be zero, and a view built from the
  // pointer alone would end at the first zero.
  if (!base::ConstantTimeEqual(std::string_view(reinterpret_cast<const char*>(statement->agent_key.data()), 32),
                               std::string_view(reinterpret_cast<const char*>(proven_key.data()), 32))) {
    return Fail("rbac: agent statement: it vouches for another agent key");
  }
  return statement;
}

}  // namespace varnolt::rbac
