// The portal's statement that vouches for an agent: this device code belongs to the agent whose
// long-term live-channel key is this, until the expiry. The agent asks the portal for it and hands
// it to every engineer it lets in; the engineer's tool believes the agent is the computer it asked
// for only when the statement verifies against the portal key, names that device and the very key
// the agent proved it holds in the channel's handshake, and has not expired.
//
// On the wire, a signed envelope as the portal's other answers:
//   {"data":{"agent_key":"<base64 of 32 bytes>","device_code":"ZORV-…","expires_at":"<RFC 3339>",
//            "server_time":"<RFC 3339>","state":"vouched"},
//    "signature":"<standard base64 of Ed25519 over the canonical form of data>"}
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/base/rfc3339.h"

namespace varnolt::rbac {

// A statement is a few hundred bytes; more is not one.
inline constexpr std::size_t kMaxAgentStatementBytes = 4096;
inline constexpr std::string_view kStatementVouched = "vouched";

struct AgentStatement {
  std::array<std::uint8_t, 32> agent_key{};
  std::string device_code;
  base::SysNanos expires_at{};
  std::string server_time;
};

// Checks the envelope text against the portal key and reads it from the verified canonical bytes.
// In this order: key readable, envelope readable (one object with "data" and "signature", at most
// kMaxAgentStatementBytes), signature valid, state "vouched", agent key 32 bytes in its one base64
// form, device code present, expiry readable, now not after it. Errors begin "rbac: agent
// statement".
Result<AgentStatement> VerifyAgentStatement(std::string_view public_key_b64, std::string_view envelope,
                                            base::SysNanos now);

// The whole check the engineer makes: the statement verifies, and names the device it asked for
// and the key the agent proved.
Result<AgentStatement> CheckAgentStatement(std::string_view public_key_b64, std::string_view envelope,
                                           std::string_view device_code, const std::array<std::uint8_t, 32>& proven_key,
                                           base::SysNanos now);

}  // namespace varnolt::rbac
