// Feeds arbitrary bytes through what the host service does with a presented token: JSON reader,
// decoder, verification against a fixed portal key at a fixed instant. Beyond not crashing, checks
// what must hold for every input: a decoded token always has a canonical text, that text reads
// back as exactly the six fields, the encoder's output decodes to the same token, and every
// refusal is one of the fixed ones, consistent with and without the role requirement.
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "src/base/base64.h"
#include "src/base/crypto.h"
#include "src/base/json.h"
#include "src/base/rfc3339.h"
#include "src/rbac/token.h"

namespace {

using namespace varnolt;
using namespace std::chrono_literals;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "rbac_token_fuzzer: %s\n", what);
    std::abort();
  }
}

// The seeds in fuzz/corpus/rbac_token are signed with the key from this seed.
const std::string& PortalKey() {
  static const std::string key = [] {
    std::array<std::uint8_t, 32> seed{};
    const std::string_view text = "rbac fuzzer portal key, public!!";
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(text[i]);
    auto pair = base::Ed25519FromSeed(seed);
    Check(pair.has_value(), "cannot make the portal key");
    return base::Base64Encode(pair->public_key);
  }();
  return key;
}

// 2026-12-15T05:30:00Z; the seeds expire on either side of it.
constexpr base::SysNanos kNow{std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + 5h + 30min};

void CheckCanonical(const rbac::RoleToken& t) {
  const auto text = rbac::Canonical(t);
  Check(text.has_value(), "a decoded token has no canonical text");
  const auto back = json::Parse(*text);
  Check(back.has_value() && back->IsObject(), "canonical text does not read back as an object");
  Check(back->Members().size() == 6, "canonical text does not hold exactly six members");
  const std::pair<const char*, const std::string*> fields[] = {
      {"expires_at", &t.expires_at}, {"issued_at", &t.issued_at}, {"nonce", &t.nonce}, {"role", &t.role},
      {"scope", &t.scope},           {"subject", &t.subject}};
  for (std::size_t i = 0; i < 6; ++i) {
    const json::Member& m = back->Members()[i];
    Check(m.name == fields[i].first, "canonical members out of order");
    Check(m.value.IsString() && m.value.AsString() == *fields[i].second,
          "canonical text reads back as other field values");
  }
  Check(json::Canonical(*back) == *text, "canonical text is not a fixed point");
}

void CheckRefusal(const Result<rbac::RoleToken>& r) {
  const auto e = rbac::TokenErrorOf(r.error());
  Check(e.has_value(), "refusal without a token error");
  Check(r.error().Text() == rbac::TextOf(*e), "refusal text is not the fixed one");
  Check(*e != rbac::TokenError::kNoPublicKey && *e != rbac::TokenError::kBadPublicKey,
        "the configured key was refused");
}

void CheckToken(const json::Value& v) {
  const auto decoded = rbac::DecodeSignedToken(v);
  if (!decoded) {
    Check(rbac::IsMalformed(decoded.error()), "decoding failed without a malformed-token error");
    return;
  }
  const rbac::SignedToken& token = *decoded;
  CheckCanonical(token.data);

  const auto again = json::Parse(json::Compact(rbac::EncodeSignedToken(token)));
  Check(again.has_value(), "encoded token does not read back");
  const auto redecoded = rbac::DecodeSignedToken(*again);
  Check(redecoded.has_value() && *redecoded == token, "encoded token decodes to another token");

  const auto no_key = rbac::Verify("", true, token, kNow);
  Check(!no_key && rbac::TokenErrorOf(no_key.error()) == rbac::TokenError::kNoPublicKey,
        "a token passed without a key");

  const auto strict = rbac::Verify(PortalKey(), true, token, kNow);
  const auto lax = rbac::Verify(PortalKey(), false, token, kNow);
  if (!lax) {
    CheckRefusal(lax);
    Check(!strict && strict.error().Text() == lax.error().Text(), "the role requirement changed an earlier refusal");
    return;
  }
  Check(*lax == token.data, "verification returned other data");
  const auto expiry = base::ParseRfc3339(token.data.expires_at);
  Check(expiry.has_value() && kNow <= *expiry, "an expired or unreadable expiry passed");
  if (strict) {
    Check(rbac::CanView(token.data.role), "a role that may not view passed");
  } else {
    CheckRefusal(strict);
    Check(rbac::TokenErrorOf(strict.error()) == rbac::TokenError::kRoleNotPermitted,
          "the role requirement refused for another reason");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto v = json::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v) return 0;
  CheckToken(*v);
  // The host service's auth line carries the token as its "token" member.
  if (const json::Value* inner = v->Find("token")) CheckToken(*inner);
  return 0;
}
