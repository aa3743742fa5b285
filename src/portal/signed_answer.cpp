/*
 * Turns the raw body of a portal answer into a JSON object whose signature has been checked.
 * VerifyResponse drives the path: ReadEnvelope splits the body into data and signature,
 * VerifySignedPayload checks the signature and returns the canonical bytes, ReadVerifiedObject
 * parses those bytes again, and EnforceFreshness judges the time found in them. The order matters,
 * because the server time means nothing until the signature over it holds. VerifySignedPayload
 * also carries the messages for update manifests.
 */
#include "src/portal/signed_answer.h"

#include <fmt/format.h>

#include "src/base/base64.h"
#include "src/base/crypto.h"
#include "src/base/rfc3339.h"

namespace varnolt::portal {
namespace {

// The message is the same for every value, since the detail travels in the text of the Error that
// carries the code.
class SignatureCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "portal.signature"; }
  std::string message(int) const override { return "signature verification failed"; }
};

// Error categories compare by address, so there must be just one object; a second would make equal
// codes compare unequal.
const SignatureCategory& Category() {
  static const SignatureCategory category;
  return category;
}

}  // namespace

// The value is 1 because a std::error_code of 0 tests as no error.
std::error_code SignatureError() { return {1, Category()}; }
bool IsSignatureError(const Error& e) { return e.Code() == SignatureError(); }
Error SigErr(std::string msg) { return Error(std::move(msg), SignatureError()); }

Result<std::string> CanonicalJSON(std::string_view data) { return json::Canonicalize(data); }

Result<std::string> VerifySignedPayload(std::string_view data, std::string_view signature,
                                        std::string_view public_key_b64, MessageSet set) {
  // The set changes only the wording of failures; the checks and their order are the same for
  // both.
  const bool join = set == MessageSet::kJoin;
  // The key is looked at before the envelope: a missing key is what gets reported.
  if (public_key_b64.empty()) {
    return Fail(SigErr(join ? "no portal public key configured; refusing to trust the portal's answer"
                            : "no portal public key configured; refusing to trust update manifest"));
  }
  // An absent data or signature member arrives here as empty text, so this is where an incomplete
  // envelope is refused.
  if (data.empty() || signature.empty()) return Fail(SigErr("malformed signed envelope"));
  auto key = base::Base64Decode(public_key_b64);
  if (!key) return Fail(SigErr(fmt::format("invalid portal public key: {}", key.error().Text())));
  // An Ed25519 public key is 32 bytes long; the length is settled here, before the key reaches
  // Ed25519Verify.
  if (key->size() != 32) return Fail(SigErr(fmt::format("portal public key has wrong length {}", key->size())));
  auto sig = base::Base64Decode(signature);
  if (!sig) return Fail(SigErr(fmt::format("invalid signature encoding: {}", sig.error().Text())));
  // The signature covers the canonical form, so the text as it came out of the envelope cannot be
  // checked directly.
  auto canonical = CanonicalJSON(data);
  if (!canonical) {
    return Fail(
        SigErr(fmt::format("could not canonicalize {}: {}", join ? "response" : "manifest", canonical.error().Text())));
  }
  // A signature of any length other than 64 bytes fails here, as an invalid signature.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(canonical->data());
  if (!base::Ed25519Verify({bytes, canonical->size()}, *sig, *key)) {
    return Fail(SigErr(join ? "portal response signature invalid" : "update manifest signature invalid"));
  }
  // Callers must read the content from this result and not from their own copy of data, or they
  // would read bytes the signature does not cover.
  return canonical;
}

// Data may be of any JSON type and is kept as text, while signature must be a string. An absent or
// null signature passes here as empty and is left for VerifySignedPayload to refuse.
Result<SignedEnvelope> ReadEnvelope(const json::Value& v) {
  SignedEnvelope env;
  if (v.IsNull()) return env;
  if (!v.IsObject()) return Fail(fmt::format("json: cannot read {} into a record", json::TypeName(v.GetType())));
  if (const json::Value* data = v.FindFold("data")) env.data = json::Compact(*data);
  if (const json::Value* sig = v.FindFold("signature")) {
    if (sig->IsString()) {
      env.signature = sig->AsString();
    } else if (!sig->IsNull()) {
      return Fail(fmt::format("json: cannot read {} into field signature", json::TypeName(sig->GetType())));
    }
  }
  return env;
}

Result<json::Value> ReadVerifiedObject(std::string_view canonical, std::string_view context) {
  auto data = json::Parse(canonical);
  if (!data) return Fail(Error::Wrap(context, data.error()));
  if (data->IsNull()) return json::Value::Object();
  if (!data->IsObject()) {
    return Fail(
        Error::Wrap(context, Error(fmt::format("json: cannot read {} into a map", json::TypeName(data->GetType())))));
  }
  return data;
}

// Takes the current time as a parameter, so the freshness check does not depend on the clock of
// the machine; the two-argument form supplies the system clock.
Result<json::Value> VerifyResponse(std::string_view body, std::string_view public_key_b64, Instant now) {
  auto doc = json::Parse(body);
  if (!doc) return Fail(Error::Wrap("portal: bad portal response", doc.error()));
  auto env = ReadEnvelope(*doc);
  if (!env) return Fail(Error::Wrap("portal: bad portal response", env.error()));

  auto canonical = VerifySignedPayload(env->data, env->signature, public_key_b64, MessageSet::kJoin);
  if (!canonical) return Fail(canonical.error());

  // From here on only the verified bytes are read.
  auto data = ReadVerifiedObject(*canonical, "portal: malformed response data");
  if (!data) return Fail(data.error());
  if (auto fresh = EnforceFreshness(data->StringOr("server_time"), now); !fresh) return Fail(fresh.error());
  return data;
}

Result<json::Value> VerifyResponse(std::string_view body, std::string_view public_key_b64) {
  return VerifyResponse(body, public_key_b64, std::chrono::system_clock::now());
}

// With now at 12:00:00 and the window of 300 seconds, 11:55:00 and 12:05:00 still pass, while
// 11:54:59 is stale and 12:05:01 lies in the future. Both sides are needed, as the two clocks may
// differ either way.
Result<void> EnforceFreshness(std::string_view server_time, Instant now) {
  if (server_time.empty()) return Fail("portal: response lacks server_time; it may be stale or forged");
  auto at = ParseTime(server_time);
  if (!at) return Fail("portal: response has an unparseable server_time");
  // Compared as instants, never as a difference: now minus a time centuries away overflows.
  if (*at < now - kFreshnessWindow) return Fail("portal: response is stale (server_time too old); possible replay");
  if (*at > now + kFreshnessWindow) return Fail("portal: response server_time lies in the future");
  return {};
}

Result<Instant> ParseTime(std::string_view text) { return base::ParseRfc3339(text); }

}  // namespace varnolt::portal
