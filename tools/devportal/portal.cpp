#include "tools/devportal/portal.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "src/base/ascii.h"
#include "src/base/base64.h"
#include "src/base/rfc3339.h"
#include "src/base/text.h"
#include "src/config/device_code.h"

namespace varnolt::devportal {
namespace {

constexpr std::string_view kSessionPath = "/api/v1/session";
constexpr std::string_view kUpdatePath = "/api/v1/update";
constexpr std::string_view kAgentPath = "/api/v1/agent";
constexpr std::string_view kEngineerPath = "/api/v1/engineer";
constexpr std::string_view kCodesPath = "/dev/codes";
constexpr std::string_view kHealthPath = "/dev/health";

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kText = "text/plain; charset=utf-8";

// Enough for any test run or demo; bounds memory when a script mints codes in a loop.
constexpr std::size_t kMaxCodes = 10'000;
constexpr std::chrono::seconds kMaxLifetime{7 * 24 * 3600};
constexpr std::chrono::seconds kMaxSkew{10LL * 365 * 24 * 3600};
// A live offer's token is an ordinary role token, whose lifetime is at most a day.
constexpr std::chrono::seconds kMaxLiveLifetime{24 * 3600};

Reply Plain(unsigned status, std::string body, std::string log) {
  return Reply{status, std::string(kText), std::move(body) + "\n", {}, std::move(log), {}};
}

// The media type without parameters, compared without regard to case.
bool IsJsonType(std::string_view content_type) {
  // Without a semicolon, find gives npos and substr keeps the whole text. "Application/JSON;
  // charset=utf-8" is cut to "Application/JSON" and matches once lowercased.
  std::string_view media = base::TrimSpace(content_type.substr(0, content_type.find(';')));
  return base::ToLowerAscii(media) == kJson;
}

bool IsNineDigits(std::string_view code) {
  return code.size() == 9 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsCaseId(std::string_view s) {
  return !s.empty() && s.size() <= 64 && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '_' ||
           c == '-';
  });
}

bool IsVersion(std::string_view s) {
  return !s.empty() && s.size() <= 32 && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '+' ||
           c == '-';
  });
}

// No ASCII controls: the company is shown to the customer as one line.
bool IsCompany(std::string_view s) {
  // The cast matters where char is signed: the bytes of a UTF-8 letter beyond ASCII would be
  // negative, fall below 0x20 and be taken for controls. The length limit counts bytes.
  return !s.empty() && s.size() <= 100 &&
         std::none_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace

Result<void> CheckGrant(const CodeGrant& g) {
  if (!IsCaseId(g.case_id)) return Fail("devportal: a case is 1 to 64 letters, digits, '.', '_' or '-'");
  if (!IsCompany(g.company)) return Fail("devportal: a company is 1 to 100 characters on one line");
  if (g.capability != "view" && g.capability != "control") return Fail("devportal: capability must be view or control");
  // Zero is allowed and gives a code that is already expired when issued, because Session refuses
  // as soon as now reaches the expiry.
  if (g.lifetime < std::chrono::seconds(0) || g.lifetime > kMaxLifetime) {
    return Fail(fmt::format("devportal: a code lifetime is 0 to {} seconds", kMaxLifetime.count()));
  }
  return {};
}

namespace {

// Nine digits, every one of the 10^9 codes equally likely.
Result<std::string> RandomCode() {
  constexpr std::uint64_t kRange = 1'000'000'000;
  // 2^32 is 4294967296, which holds four whole ranges, so kAccept is 4000000000. Higher draws,
  // about 7 in 100, are repeated; otherwise the codes up to 294967295 would come up more often
  // than the rest.
  constexpr std::uint64_t kAccept = (std::uint64_t{1} << 32) / kRange * kRange;  // below this, no bias
  for (;;) {
    std::array<std::uint8_t, 4> b{};
    if (auto r = base::RandomBytes(b); !r) return Fail(r.error());
    const std::uint64_t v = std::uint64_t{b[0]} << 24 | std::uint64_t{b[1]} << 16 | std::uint64_t{b[2]} << 8 | b[3];
    // Padding keeps leading zeros: a draw of 3000000042 becomes "000000042".
    if (v < kAccept) return fmt::format("{:09}", v % kRange);
  }
}

// A JSON number that is a whole number of seconds.
bool ReadSeconds(const json::Value& v, std::chrono::seconds* out) {
  if (!v.IsNumber()) return false;
  const std::string& s = v.AsNumber();
  long long n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Both checks are needed: ec catches a number too large for long long, and the end pointer
  // catches text left over, as in "1.5", where parsing stops at the point. Negative numbers pass
  // here and are refused by CheckGrant.
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  *out = std::chrono::seconds(n);
  return true;
}

}  // namespace

// The signature covers the canonical form of data alone, not the envelope or the bytes sent. A
// verifier has to rebuild that same canonical text from data before checking.
json::Value SignEnvelope(const json::Value& data, const base::Ed25519KeyPair& keys) {
  const std::string canonical = json::Canonical(data);
  const auto signature = base::Ed25519Sign(
      std::span(reinterpret_cast<const std::uint8_t*>(canonical.data()), canonical.size()), keys.secret_key);
  return json::Value::Object().Add("data", data).Add("signature", json::Value::String(base::Base64Encode(signature)));
}

std::string PublicKeyBase64(const base::Ed25519KeyPair& keys) { return base::Base64Encode(keys.public_key); }

// Two hex digits per byte, so n of 8 gives 16 characters.
Result<std::string> RandomHex(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  if (auto r = base::RandomBytes(b); !r) return Fail(r.error());
  return base::HexLower(b);
}

Result<std::unique_ptr<Portal>> Portal::Create(std::unique_ptr<base::Ed25519KeyPair> keys, PortalOptions options) {
  if (!keys) return Fail("devportal: no key pair");
  if (!IsVersion(options.update_version)) {
    return Fail("devportal: an update version is 1 to 32 letters, digits, '.', '+' or '-'");
  }
  if (options.skew > kMaxSkew || options.skew < -kMaxSkew) return Fail("devportal: the skew is beyond ten years");
  if (options.live_lifetime < std::chrono::seconds(1) || options.live_lifetime > kMaxLiveLifetime) {
    return Fail(fmt::format("devportal: a live offer lasts 1 to {} seconds", kMaxLiveLifetime.count()));
  }
  if (options.engineer_code_lifetime < std::chrono::seconds(0) || options.engineer_code_lifetime > kMaxLifetime) {
    return Fail(fmt::format("devportal: a code lifetime is 0 to {} seconds", kMaxLifetime.count()));
  }
  for (const RelayNode& node : options.relays) {
    if (auto r = CheckRelayNode(node); !r) return Fail(r.error());
  }
  return std::unique_ptr<Portal>(new Portal(std::move(keys), std::move(options)));
}

Portal::Portal(std::unique_ptr<base::Ed25519KeyPair> keys, PortalOptions options)
    : keys_(std::move(keys)), options_(std::move(options)) {}

// The clock option replaces the system clock for both code expiry and the reported server time.
TimePoint Portal::Now() const { return options_.clock ? options_.clock() : std::chrono::system_clock::now(); }

Result<std::string> Portal::IssueCode(const CodeGrant& grant) {
  const TimePoint now = Now();
  std::lock_guard lock(mu_);
  return IssueCodeLocked(grant, now, {});
}

Result<std::string> Portal::IssueCodeLocked(const CodeGrant& grant, TimePoint now, const std::string& session) {
  if (auto r = CheckGrant(grant); !r) return Fail(r.error());
  if (codes_.size() >= kMaxCodes) {
    std::erase_if(codes_, [&](const auto& kv) { return kv.second.used || now >= kv.second.expires; });
    if (codes_.size() >= kMaxCodes) return Fail("devportal: too many open codes");
  }
  for (;;) {
    auto code = RandomCode();
    if (!code) return code;
    if (codes_.contains(*code)) continue;
    codes_.emplace(*code, Code{grant, now + grant.lifetime, false, session});
    return code;
  }
}

Reply Portal::Handle(std::string_view method, std::string_view target, std::string_view content_type,
                     std::string_view body, std::string_view authorization) {
  const bool post = method == "POST";
  if (target == kEngineerPath) {
    const std::string head = fmt::format("devportal: {} {} -> ", method, target);
    if (!post) {
      Reply r = Plain(405, "method not allowed", head + "405");
      r.allow = "POST";
      return r;
    }
    // Who is asking comes first: nothing of the body is read for a caller without the secret.
    if (auto refused = CheckBearer(authorization, options_.engineer_secret)) {
      refused->log = head + refused->log;
      return *refused;
    }
    if (!IsJsonType(content_type)) return Plain(415, "expected Content-Type: application/json", head + "415");
    Reply r = Engineer(body);
    r.log = head + r.log;
    return r;
  }
  if (target == kSessionPath || target == kUpdatePath || target == kAgentPath || target == kCodesPath) {
    const std::string head = fmt::format("devportal: {} {} -> ", method, target);
    if (!post) {
      Reply r = Plain(405, "method not allowed", head + "405");
      r.allow = "POST";
      return r;
    }
    if (!IsJsonType(content_type)) return Plain(415, "expected Content-Type: application/json", head + "415");
    Reply r = target == kSessionPath  ? Session(body)
              : target == kUpdatePath ? Update(body)
              : target == kAgentPath  ? Vouch(body)
                                      : DevCodes(body);
    r.log = head + r.log;
    return r;
  }
  if (target == kHealthPath) {
    if (method != "GET") {
      Reply r = Plain(405, "method not allowed", fmt::format("devportal: {} {} -> 405", method, target));
      r.allow = "GET";
      return r;
    }
    return Reply{200, std::string(kText), "ok", {}, fmt::format("devportal: GET {} -> 200", target), {}};
  }
  // The path comes from outside: quoted and cut short in the log, never repeated in the answer.
  std::string shown = base::QuoteString(target.substr(0, 120));
  return Plain(404, "not found", fmt::format("devportal: {} {} -> 404", method, shown));
}

Reply Portal::Signed(const json::Value& data, std::string outcome, unsigned status) const {
  return Reply{status, std::string(kJson), json::Compact(SignEnvelope(data, *keys_)), {}, std::move(outcome), {}};
}

Reply Portal::Session(std::string_view body) {
  const TimePoint now = Now();
  const std::string server_time = base::FormatRfc3339(now + options_.skew);
  auto refuse = [&](std::string_view message, std::string_view why) {
    return Signed(json::Value::Object()
                      .Add("state", json::Value::String("refused"))
                      .Add("message", json::Value::String(std::string(message)))
                      .Add("server_time", json::Value::String(server_time)),
                  fmt::format("refused ({})", why));
  };

  auto request = json::Parse(body);
  if (!request || !request->IsObject()) return refuse(kUnreadableRequest, "unreadable request");
  const json::Value* action = request->Find("action");
  if (!action || !action->IsString() || action->AsString() != "join") return refuse(kUnsupportedAction, "not a join");
  const json::Value* code = request->Find("code");
  if (!code || !code->IsString() || code->AsString().empty()) return refuse(kMissingCode, "no code");
  const json::Value* case_id = request->Find("case");
  if (case_id && !case_id->IsNull() && !case_id->IsString()) return refuse(kUnreadableRequest, "unreadable case");
  const std::string wanted_case = case_id ? case_id->AsString() : std::string();
  const std::string machine_id = request->StringOr("machine_id");

  std::string session_id;
  CodeGrant grant;
  std::optional<json::Value> live;
  std::string no_live;  // why an engineer's session gave no live offer
  {
    std::lock_guard lock(mu_);
    auto it = IsNineDigits(code->AsString()) ? codes_.find(code->AsString()) : codes_.end();
    if (it == codes_.end()) return refuse(kUnknownCode, "unknown code");
    Code& entry = it->second;
    if (entry.used) return refuse(kUsedCode, "code already used");
    if (now >= entry.expires) return refuse(kExpiredCode, "code expired");
    auto id = RandomHex(8);
    if (!id) return refuse(kUnreadableRequest, "no randomness");
    entry.used = true;
    session_id = "S-" + *id;
    grant = entry.grant;
    if (!entry.session.empty()) {
      if (auto s = sessions_.find(entry.session); s != sessions_.end()) {
        live = JoinLiveLocked(s->second, machine_id, now, &no_live);
      }
    }
  }
  // The code decides the case; the one the customer typed is informational and only noted here.
  std::string outcome = "joined " + grant.case_id;
  if (!wanted_case.empty() && wanted_case != grant.case_id) outcome += " (the request named another case)";
  if (live) outcome += " with a live offer";
  if (!no_live.empty()) outcome += fmt::format(" without a live offer ({})", no_live);
  json::Value data = json::Value::Object()
                         .Add("state", json::Value::String("joined"))
                         .Add("case", json::Value::String(grant.case_id))
                         .Add("session_id", json::Value::String(session_id))
                         .Add("company", json::Value::String(grant.company))
                         .Add("capability", json::Value::String(grant.capability))
                         .Add("server_time", json::Value::String(server_time));
  if (live) data.Add("live", std::move(*live));
  return Signed(data, std::move(outcome));
}

// The request only has to be a JSON object; its members do not affect the answer. The digest is
// computed over the name string, so for a given version the signed data is the same each time.
Reply Portal::Update(std::string_view body) {
  auto request = json::Parse(body);
  if (!request || !request->IsObject()) return Plain(400, "expected a JSON object", "400");
  const std::string& version = options_.update_version;
  const std::string name = "zorv-varnolt-" + version;
  return Signed(json::Value::Object()
                    .Add("version", json::Value::String(version))
                    .Add("url", json::Value::String("https://portal.example/downloads/" + name))
                    .Add("sha256", json::Value::String(base::HexLower(base::Sha256(name))))
                    .Add("notes", json::Value::String("Development portal build " + version + "."))
                    .Add("mandatory", json::Value::Bool(false)),
                "version " + version);
}

// The agent's key and device code, with the machine identity the device code is made from: the
// development portal vouches for any machine whose identity and code agree (a production portal
// would hold its enrolled devices). The answer binds the three until an expiry.
Reply Portal::Vouch(std::string_view body) {
  const TimePoint now = Now();
  const std::string server_time = base::FormatRfc3339(now + options_.skew);
  auto refuse = [&](std::string_view why) {
    return Signed(json::Value::Object()
                      .Add("state", json::Value::String("refused"))
                      .Add("message", json::Value::String(std::string(why)))
                      .Add("server_time", json::Value::String(server_time)),
                  fmt::format("refused ({})", why));
  };
  auto request = json::Parse(body);
  if (!request || !request->IsObject()) return refuse("unreadable request");
  if (request->StringOr("action") != "vouch") return refuse("not a vouching");
  const std::string key = request->StringOr("agent_key");
  const auto key_bytes = base::Base64Decode(key);
  if (!key_bytes || key_bytes->size() != 32 || base::Base64Encode(*key_bytes) != key) return refuse("bad agent key");
  const std::string machine_id = request->StringOr("machine_id");
  const std::string device_code = request->StringOr("device_code");
  if (machine_id.empty() || device_code != config::DeviceCode(machine_id)) {
    return refuse("the device code does not belong to the machine");
  }
  return Signed(json::Value::Object()
                    .Add("state", json::Value::String("vouched"))
                    .Add("agent_key", json::Value::String(key))
                    .Add("device_code", json::Value::String(device_code))
                    .Add("expires_at", json::Value::String(base::FormatRfc3339(std::chrono::floor<std::chrono::seconds>(
                                           now + options_.statement_lifetime))))
                    .Add("server_time", json::Value::String(server_time)),
                "vouched for " + device_code);
}

Reply Portal::DevCodes(std::string_view body) {
  auto request = json::Parse(body);
  if (!request || !request->IsObject()) return Plain(400, "expected a JSON object", "400");
  CodeGrant grant;
  struct Text {
    std::string_view name;
    std::string* out;
  };
  for (const Text& t :
       {Text{"case", &grant.case_id}, Text{"company", &grant.company}, Text{"capability", &grant.capability}}) {
    if (const json::Value* v = request->Find(t.name)) {
      if (!v->IsString()) return Plain(400, fmt::format("{} must be a string", t.name), "400");
      *t.out = v->AsString();
    }
  }
  if (const json::Value* v = request->Find("lifetime_seconds"); v && !ReadSeconds(*v, &grant.lifetime)) {
    return Plain(400, "lifetime_seconds must be a whole number", "400");
  }
  auto code = IssueCode(grant);
  if (!code) return Plain(400, code.error().Text(), "400");
  // The code itself stays out of the log: it is what lets a customer in.
  return Reply{200,
               std::string(kJson),
               json::Compact(json::Value::Object().Add("code", json::Value::String(*code))),
               {},
               "issued a code for " + grant.case_id,
               {}};
}

}  // namespace varnolt::devportal
