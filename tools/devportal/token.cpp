#include "tools/devportal/token.h"

#include <algorithm>

#include "src/base/json.h"
#include "src/base/rfc3339.h"
#include "tools/devportal/portal.h"

namespace varnolt::devportal {
namespace {

constexpr std::chrono::seconds kMaxTokenLifetime{24 * 3600};

// The limit counts bytes, not characters. The cast keeps UTF-8 bytes from 0x80 up from looking
// negative, and so below 0x20, where char is signed.
bool IsField(const std::string& s) {
  return !s.empty() && s.size() <= 128 &&
         std::none_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace

Result<json::Value> SignRoleToken(const TokenRequest& request, const base::Ed25519KeyPair& keys,
                                  std::chrono::system_clock::time_point now, std::string* nonce_out) {
  if (!IsField(request.subject) || !IsField(request.role) || !IsField(request.scope)) {
    return Fail("devportal: subject, role and scope are 1 to 128 characters on one line");
  }
  if (request.lifetime < std::chrono::seconds(1) || request.lifetime > kMaxTokenLifetime) {
    return Fail("devportal: a token lifetime is 1 to 86400 seconds");
  }
  auto nonce = RandomHex(16);
  if (!nonce) return Fail(nonce.error());
  const auto issued = std::chrono::floor<std::chrono::seconds>(now);
  const json::Value data = json::Value::Object()
                               .Add("subject", json::Value::String(request.subject))
                               .Add("role", json::Value::String(request.role))
                               .Add("issued_at", json::Value::String(base::FormatRfc3339(issued)))
                               .Add("expires_at", json::Value::String(base::FormatRfc3339(issued + request.lifetime)))
                               .Add("scope", json::Value::String(request.scope))
                               .Add("nonce", json::Value::String(*nonce));
  if (nonce_out != nullptr) *nonce_out = *nonce;
  return SignEnvelope(data, keys);
}

Result<std::string> AuthLine(const TokenRequest& request, const base::Ed25519KeyPair& keys,
                             std::chrono::system_clock::time_point now, std::string* nonce_out) {
  auto token = SignRoleToken(request, keys, now, nonce_out);
  if (!token) return Fail(token.error());
  const json::Value line =
      json::Value::Object().Add("type", json::Value::String("auth")).Add("token", std::move(*token));
  return json::Compact(line) + "\n";
}

}  // namespace varnolt::devportal
