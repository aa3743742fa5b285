// Role tokens for the agent's LAN host service, signed with the portal key.
#pragma once

#include <chrono>
#include <string>

#include "src/base/crypto.h"
#include "src/base/error.h"
#include "src/base/json.h"

namespace varnolt::devportal {

struct TokenRequest {
  std::string subject;  // who the engineer is
  std::string role;
  std::string scope = "view";
  std::chrono::seconds lifetime{300};  // 1 second to 1 day
};

// The signed token itself, {"data":{subject, role, issued_at, expires_at, scope, nonce},"signature":...}:
// issued at now (whole seconds), expiring lifetime later. The signature covers json::Canonical of
// data; nonce is 16 fresh random bytes in hex, also stored in *nonce when given.
Result<json::Value> SignRoleToken(const TokenRequest& request, const base::Ed25519KeyPair& keys,
                                  std::chrono::system_clock::time_point now, std::string* nonce = nullptr);

// The line an engineer's tool sends to the host service, line feed included:
// {"type":"auth","token":<SignRoleToken>}; the nonce goes to *nonce when given (the engineer's side
// of the live channel needs it).
Result<std::string> AuthLine(const TokenRequest& request, const base::Ed25519KeyPair& keys,
                             std::chrono::system_clock::time_point now, std::string* nonce = nullptr);

}  // namespace varnolt::devportal
