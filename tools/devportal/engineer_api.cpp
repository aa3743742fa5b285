// The engineer's console's side of the portal: it opens a support session (placed on a relay, with
// a support code for the customer and a relay credential for the engineer), says where on the
// relay it waits, follows the session until the customer's agent joins, and closes it. The join
// that uses such a code carries the live offer that brings the agent to the engineer.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>

#include "src/base/ascii.h"
#include "src/base/base64.h"
#include "src/base/rfc3339.h"
#include "src/base/text.h"
#include "src/config/device_code.h"
#include "src/rbac/scope.h"
#include "src/relay/client.h"
#include "src/relay/credentials.h"
#include "tools/devportal/portal.h"
#include "tools/devportal/token.h"

namespace varnolt::devportal {
namespace {

// Bounds the sessions kept, as kMaxCodes bounds the codes; closed ones are dropped first.
constexpr std::size_t kMaxSessions = 10'000;
constexpr std::string_view kJson = "application/json";

// Letters, digits and ".@_+-": an account name or a mail address, one word in the token.
bool IsSubject(std::string_view s) {
  return !s.empty() && s.size() <= 128 && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '@' ||
           c == '_' || c == '+' || c == '-';
  });
}

bool IsRole(std::string_view s) {
  return !s.empty() && s.size() <= 32 && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
  });
}

// Standard padded base64 of 32 bytes, written the one way the encoder writes it: the key goes into
// the token's scope as it is, and the agent reads it back by the same rule.
bool IsKey(std::string_view s) {
  auto bytes = base::Base64Decode(s);
  return bytes && bytes->size() == 32 && base::Base64Encode(*bytes) == s;
}

bool IsSessionId(std::string_view s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) { return base::HexValue(c) >= 0; });
}

// The member when it is a string, else null.
const std::string* Text(const json::Value& object, std::string_view name) {
  const json::Value* v = object.Find(name);
  return v != nullptr && v->IsString() ? &v->AsString() : nullptr;
}

std::string Rfc3339Seconds(TimePoint t) { return base::FormatRfc3339(std::chrono::floor<std::chrono::seconds>(t)); }

json::Value RelayMember(const RelayNode& node) {
  return json::Value::Object()
      .Add("host", json::Value::String(node.host))
      .Add("port", json::Value::Number(std::to_string(node.port)))
      .Add("tls_name", json::Value::String(node.tls_name));
}

// A credential of its own for each end of each session, so the relay's logs and per-user quotas
// tell them apart.
Result<relay::TimeLimitedCredential> Mint(const RelayNode& node, std::chrono::sys_seconds expiry, std::string_view id) {
  const auto* secret = reinterpret_cast<const std::uint8_t*>(node.secret.data());
  return relay::MintTimeLimitedCredential(std::span(secret, node.secret.size()), expiry.time_since_epoch().count(), id);
}

}  // namespace

std::optional<Reply> CheckBearer(std::string_view authorization, std::string_view secret) {
  const auto refuse = [](std::string_view why) {
    Reply r{401,
            std::string(kJson),
            json::Compact(json::Value::Object().Add("error", json::Value::String(std::string(why)))),
            {},
            fmt::format("401 ({})", why),
            "Bearer"};
    return r;
  };
  if (secret.empty()) return refuse("this portal was started without an engineer secret");
  const std::string_view value = base::TrimSpace(authorization);
  const std::size_t space = value.find(' ');
  // The scheme's letter case does not count (RFC 9110); the secret's does.
  if (space == std::string_view::npos || base::ToLowerAscii(value.substr(0, space)) != "bearer") {
    return refuse("the engineer secret is required as a bearer token");
  }
  if (!base::ConstantTimeEqual(base::TrimSpace(value.substr(space + 1)), secret)) {
    return refuse("the bearer token is not the engineer secret");
  }
  return std::nullopt;
}

// The node with the fewest open sessions; among equals, the first from where the last placement
// left off, so an idle pool is used in turn.
std::size_t Portal::PlaceLocked(TimePoint now) {
  const std::size_t n = options_.relays.size();
  std::vector<std::size_t> open(n, 0);
  for (const auto& [id, s] : sessions_) {
    if (IsOpen(s, now)) ++open[s.relay];
  }
  std::size_t best = next_relay_ % n;
  for (std::size_t k = 1; k < n; ++k) {
    const std::size_t i = (next_relay_ + k) % n;
    if (open[i] < open[best]) best = i;
  }
  next_relay_ = (best + 1) % n;
  return best;
}

std::optional<json::Value> Portal::JoinLiveLocked(EngineerSession& s, const std::string& machine_id, TimePoint now,
                                                  std::string* why) {
  if (!IsOpen(s, now)) {
    *why = "the engineer's session is closed";
    return std::nullopt;
  }
  // From here the session follows the offer (or the join without one) and ends with it.
  s.joined = true;
  s.ends = now + options_.live_lifetime;
  if (machine_id.empty()) {
    *why = "the join named no machine";
    return std::nullopt;
  }
  s.device_code = config::DeviceCode(machine_id);
  if (s.peer.empty()) {
    *why = "the engineer was not ready yet";
    return std::nullopt;
  }
  // The token names the engineer's key and this machine, so it opens the live channel with that
  // engineer on this computer only.
  const std::string scope = fmt::format("{} {}{} {}", s.capability, rbac::kScopeKeyPrefix, s.engineer_key,
                                        rbac::ScopeDeviceWord(s.device_code));
  auto token = SignRoleToken({s.subject, s.role, scope, options_.live_lifetime}, *keys_, now);
  if (!token) {
    *why = token.error().Text();
    return std::nullopt;
  }
  // The token's own expiry: the credential and the offer end with it.
  const std::chrono::sys_seconds expiry = std::chrono::floor<std::chrono::seconds>(now) + options_.live_lifetime;
  const RelayNode& node = options_.relays[s.relay];
  auto credential = Mint(node, expiry, s.id + "-agent");
  if (!credential) {
    *why = credential.error().Text();
    return std::nullopt;
  }
  s.token = *token;
  return json::Value::Object()
      .Add("relay", RelayMember(node))
      .Add("username", json::Value::String(credential->username))
      .Add("password", json::Value::String(credential->password))
      .Add("peer", json::Value::String(s.peer))
      .Add("token", std::move(*token))
      .Add("expires_at", json::Value::String(base::FormatRfc3339(expiry)));
}

Reply Portal::Engineer(std::string_view body) {
  const TimePoint now = Now();
  const std::string server_time = base::FormatRfc3339(now + options_.skew);
  const auto answer = [&](json::Value data, std::string outcome, unsigned status = 200) {
    data.Add("server_time", json::Value::String(server_time));
    return Signed(data, std::move(outcome), status);
  };
  const auto refuse = [&](unsigned status, std::string_view message) {
    return answer(json::Value::Object()
                      .Add("state", json::Value::String("refused"))
                      .Add("message", json::Value::String(std::string(message))),
                  fmt::format("{} ({})", status, message), status);
  };

  auto request = json::Parse(body);
  if (!request || !request->IsObject()) return refuse(400, "the body is not a JSON object");
  const std::string* action = Text(*request, "action");
  if (action == nullptr) return refuse(400, "the body names no action");

  if (*action == "open") {
    const std::string* subject = Text(*request, "subject");
    if (subject == nullptr || !IsSubject(*subject)) {
      return refuse(400, "a subject is 1 to 128 letters, digits, '.', '@', '_', '+' or '-'");
    }
    const std::string* role = Text(*request, "role");
    if (role == nullptr || !IsRole(*role)) return refuse(400, "a role is 1 to 32 letters, digits, '_' or '-'");
    CodeGrant grant;
    grant.lifetime = options_.engineer_code_lifetime;
    for (auto [name, out] : {std::pair{"case_id", &grant.case_id}, std::pair{"company", &grant.company},
                             std::pair{"capability", &grant.capability}}) {
      const std::string* v = Text(*request, name);
      if (v == nullptr) return refuse(400, fmt::format("the open names no {}", name));
      *out = *v;
    }
    if (auto checked = CheckGrant(grant); !checked) return refuse(400, checked.error().Text());
    const std::string* key = Text(*request, "engineer_key");
    if (key == nullptr || !IsKey(*key)) return refuse(400, "engineer_key is the standard base64 of 32 bytes");
    if (options_.relays.empty()) return refuse(503, "this portal has no relay to place the session on");
    auto id = RandomHex(16);
    if (!id) return refuse(500, "no randomness");

    std::lock_guard lock(mu_);
    if (sessions_.size() >= kMaxSessions) {
      std::erase_if(sessions_, [&](const auto& kv) { return !IsOpen(kv.second, now); });
      if (sessions_.size() >= kMaxSessions) return refuse(503, "too many open sessions");
    }
    auto code = IssueCodeLocked(grant, now, *id);
    if (!code) return refuse(503, code.error().Text());
    const std::size_t relay = PlaceLocked(now);
    const RelayNode& node = options_.relays[relay];
    EngineerSession s;
    s.id = *id;
    s.code = *code;
    s.relay = relay;
    s.subject = *subject;
    s.role = *role;
    s.capability = grant.capability;
    s.engineer_key = *key;
    s.ends = now + grant.lifetime;
    // The engineer holds the allocation from now until the latest a session can last: the code's
    // whole life, then a whole offer.
    const auto credential_expiry = std::chrono::ceil<std::chrono::seconds>(s.ends + options_.live_lifetime);
    auto credential = Mint(node, credential_expiry, s.id + "-engineer");
    if (!credential) {
      codes_.erase(*code);
      return refuse(500, credential.error().Text());
    }
    sessions_.emplace(*id, s);
    // Neither the code nor the password goes to the log: each lets someone in.
    return answer(json::Value::Object()
                      .Add("state", json::Value::String("opened"))
                      .Add("session", json::Value::String(*id))
                      .Add("code", json::Value::String(*code))
                      .Add("code_expires_at", json::Value::String(Rfc3339Seconds(s.ends)))
                      .Add("relay", RelayMember(node))
                      .Add("username", json::Value::String(credential->username))
                      .Add("password", json::Value::String(credential->password))
                      .Add("expires_at", json::Value::String(base::FormatRfc3339(credential_expiry))),
                  fmt::format("opened session {} for {} on relay {}:{}", *id, grant.case_id, node.host, node.port));
  }

  if (*action != "ready" && *action != "status" && *action != "close") {
    return refuse(400, "the action is not one of open, ready, status and close");
  }
  const std::string* id = Text(*request, "session");
  if (id == nullptr || !IsSessionId(*id)) return refuse(400, "a session is 32 hexadecimal digits");
  std::string peer;
  if (*action == "ready") {
    const std::string* relayed = Text(*request, "relayed_address");
    auto address = relay::ParseAddress(relayed != nullptr ? *relayed : std::string());
    if (!address || address->port == 0) return refuse(400, "relayed_address is a numeric address and port");
    // Written back in the one form the agent reads.
    peer = relay::FormatAddress(*address);
  }

  std::lock_guard lock(mu_);
  auto it = sessions_.find(*id);
  if (it == sessions_.end()) return refuse(404, "that session is not known");
  EngineerSession& s = it->second;
  const json::Value session = json::Value::String(*id);

  if (*action == "ready") {
    if (!IsOpen(s, now)) return refuse(409, "that session is closed");
    if (s.joined) return refuse(409, "the customer has already joined that session");
    s.peer = peer;
    return answer(json::Value::Object().Add("state", json::Value::String("ready")).Add("session", session),
                  fmt::format("session {} ready", *id));
  }
  if (*action == "close") {
    s.closed = true;
    // The code stops working with the session.
    if (auto code = codes_.find(s.code); code != codes_.end())
      code->second.expires = std::min(code->second.expires, now);
    return answer(json::Value::Object().Add("state", json::Value::String("closed")).Add("session", session),
                  fmt::format("session {} closed", *id));
  }
  // status
  if (!IsOpen(s, now)) {
    return answer(json::Value::Object().Add("state", json::Value::String("closed")).Add("session", session),
                  fmt::format("session {} is closed", *id));
  }
  if (!s.joined) {
    return answer(json::Value::Object().Add("state", json::Value::String("waiting")).Add("session", session),
                  fmt::format("session {} waiting", *id));
  }
  json::Value data = json::Value::Object().Add("state", json::Value::String("joined")).Add("session", session);
  if (!s.device_code.empty()) data.Add("device_code", json::Value::String(s.device_code));
  if (s.token) data.Add("token", *s.token);
  data.Add("expires_at", json::Value::String(Rfc3339Seconds(s.ends)));
  return answer(std::move(data), fmt::format("session {} joined", *id));
}

}  // namespace varnolt::devportal
