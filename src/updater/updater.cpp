/*
 * Asks the portal for the latest release and reports it only if the signed answer verifies and its
 * version is higher than the running one. Check sends the question through Post, which hands back
 * the envelope still unverified, then verifies it and reads the fields from the verified text
 * rather than from the envelope. Versions are compared as lists of numbers. Nothing here downloads
 * or installs the release.
 */
#include "src/updater/updater.h"

#include <fmt/format.h>

#include <charconv>

#include "src/base/text.h"
#include "src/portal/http_client.h"
#include "src/portal/signed_answer.h"

namespace varnolt::updater {
namespace {

// A decimal integer with an optional sign, digits only, within the signed 64-bit range.
std::optional<std::int64_t> ParseInt64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = s.front() == '-';
  if (s.front() == '+' || s.front() == '-') s.remove_prefix(1);
  // A lone "+" or "-" is empty by now.
  if (s.empty()) return std::nullopt;
  // Refuses a second sign, as in "+-5", and a fraction such as "1.5".
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse as unsigned magnitude so that the most negative value fits.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (negative) {
    // A negative magnitude may be one larger than INT64_MAX: for the lowest value it is 2^63, and
    // the unsigned subtraction below wraps to the matching bits where negating a signed value
    // would overflow.
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - magnitude);
  }
  if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace

// Gives at least one number, {0} for an empty text. A part that is not an integer counts as 0, so
// "1.4-beta.2" becomes {1, 0, 2}.
std::vector<std::int64_t> VersionTuple(std::string_view text) {
  std::vector<std::int64_t> out;
  for (;;) {
    auto dot = text.find('.');
    out.push_back(ParseInt64(base::TrimSpace(text.substr(0, dot))).value_or(0));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return out;
}

int CompareVersions(std::string_view a, std::string_view b) {
  auto ta = VersionTuple(a), tb = VersionTuple(b);
  // Missing parts count as 0, so "1.2" equals "1.2.0"; "1.10" is above "1.9" because 10 and 9 are
  // compared as numbers.
  for (std::size_t i = 0; i < std::max(ta.size(), tb.size()); ++i) {
    std::int64_t x = i < ta.size() ? ta[i] : 0, y = i < tb.size() ? tb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

bool IsNewer(std::string_view latest, std::string_view current) { return CompareVersions(latest, current) > 0; }

std::string GetString(const json::Value& data, std::string_view name) { return data.StringOr(name); }

// A number is true when it is a non-zero integer. A missing member, a text such as "true" and a
// fraction are all false.
bool GetBool(const json::Value& data, std::string_view name) {
  const json::Value* v = data.Find(name);
  if (v == nullptr) return false;
  if (v->IsBool()) return v->AsBool();
  if (v->IsNumber()) {
    auto n = ParseInt64(v->AsNumber());
    return n && *n != 0;
  }
  return false;
}

Result<Envelope> Updater::Post(std::string_view path, const std::map<std::string, std::string>& members,
                               std::stop_token cancel) const {
  json::Value body = json::Value::Object();
  for (const auto& [name, value] : members) body.Add(name, json::Value::String(value));  // names ascending

  // The path brings its own leading "/", so slashes at the end of the base would be doubled.
  std::string url = portal_url;
  while (!url.empty() && url.back() == '/') url.pop_back();

  portal::HttpPost request;
  request.url = url + std::string(path);
  request.body = json::HtmlEscaped(body);
  request.headers = {{"Content-Type", "application/json"}, {"User-Agent", "ZORV-Calvenor/" + current_version}};
  // A zero or negative setting falls back to 20 seconds.
  request.timeout = http_timeout > std::chrono::nanoseconds::zero() ? http_timeout : std::chrono::seconds(20);
  request.max_body = kMaxAnswerBytes;
  request.cancel = std::move(cancel);  // the run's end does not wait for the portal

  auto answer = portal::Post(request);
  if (!answer) {
    const auto& failure = answer.error();
    if (failure.stage == portal::HttpStage::kBuild)
      return Fail(Error::Wrap("updater: building request", failure.error));
    if (failure.stage == portal::HttpStage::kSend)
      return Fail(Error::Wrap("updater: portal unreachable", failure.error));
    return Fail(Error::Wrap("updater: bad portal response", failure.error));
  }
  // The status is not looked at, and only the first JSON value of the body is read.
  auto first = json::ParsePrefix(answer->body);
  if (!first) return Fail(Error::Wrap("updater: bad portal response", first.error()));
  // An array or a bare number is valid JSON too, but has no members for ReadEnvelope to look up.
  if (!first->value.IsObject()) {
    return Fail(
        Error::Wrap("updater: bad portal response",
                    Error(fmt::format("json: cannot read {} into a record", json::TypeName(first->value.GetType())))));
  }
  auto env = portal::ReadEnvelope(first->value);
  if (!env) return Fail(Error::Wrap("updater: bad portal response", env.error()));
  return Envelope{env->data, env->signature};
}

Result<std::optional<Info>> Updater::Check(std::stop_token cancel) const {
  auto env = Post("/api/v1/update", {{"channel", "stable"}, {"current_version", current_version}}, std::move(cancel));
  if (!env) return Fail(env.error());
  // This comes before any field is read, so a failed verification ends the check with an error and
  // no version from the answer is considered.
  auto canonical = portal::VerifySignedPayload(env->data, env->signature, public_key_b64, portal::MessageSet::kUpdate);
  if (!canonical) return Fail(canonical.error());
  auto data = portal::ReadVerifiedObject(*canonical, "updater: malformed manifest data");
  if (!data) return Fail(data.error());
  std::string version = GetString(*data, "version");
  // An empty optional is a success that means no update, unlike the failures above. An equal or
  // older version ends here too, so a validly signed answer for an old release is not offered.
  if (version.empty() || !IsNewer(version, current_version)) return std::optional<Info>();
  return std::optional<Info>(Info{version, GetString(*data, "url"), GetString(*data, "sha256"),
                                  GetString(*data, "notes"), GetBool(*data, "mandatory")});
}

}  // namespace varnolt::updater
