// A portal's statement for an agent's key, made the way the portal makes it, and the agent identity
// built on it: for tests of the live channel and of what carries it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "src/base/base64.h"
#include "src/base/json.h"
#include "src/base/rfc3339.h"
#include "src/live/channel.h"
#include "tests/support/signer.h"

namespace varnolt::testing {

inline constexpr std::string_view kTestDevice = "ZORV-1A2B-3C4D-5E6F";

// {"data":{...,"state":"vouched"},"signature":...} for key and device, expiring after lifetime
// (negative: already expired).
inline std::string AgentStatementFor(const TestSigner& portal, const live::PublicKey& key,
                                     std::string_view device = kTestDevice,
                                     std::chrono::seconds lifetime = std::chrono::hours(1)) {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  json::Value data = json::Value::Object()
                         .Add("agent_key", json::Value::String(base::Base64Encode(key)))
                         .Add("device_code", json::Value::String(std::string(device)))
                         .Add("expires_at", json::Value::String(base::FormatRfc3339(now + lifetime)))
                         .Add("server_time", json::Value::String(base::FormatRfc3339(now)))
                         .Add("state", json::Value::String("vouched"));
  return portal.Envelope(json::Compact(data));
}

// A fresh agent key pair with the portal's statement for it as device.
inline live::AgentIdentity AgentIdentityFor(const TestSigner& portal, std::string_view device = kTestDevice) {
  live::AgentIdentity me;
  me.keys = *live::GenerateEngineerKeyPair();
  me.device_code = std::string(device);
  me.statement = AgentStatementFor(portal, me.keys.public_key, device);
  return me;
}

// What an engineer who asked for device, trusting portal, expects after reading ok_line.
inline live::AgentExpectation ExpectAgent(const TestSigner& portal, std::string_view device = kTestDevice,
                                          std::string_view ok_line = R"({"type":"ok","device":"CUSTOMER-PC"})") {
  return {portal.PublicKey(), std::string(device), std::string(ok_line)};
}

}  // namespace varnolt::testing
