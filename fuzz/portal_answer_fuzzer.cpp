// Feeds arbitrary bytes to the agent as a join answer body, twice: as they came (nothing unsigned
// may ever pass), and with the "data" they carry signed by the portal key the fuzzer holds, so the
// steps behind the signature check (reading the verified bytes, the object, the freshness check)
// are reached too. A correctly signed answer may only fail for its content, never its signature.
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "src/base/base64.h"
#include "src/base/crypto.h"
#include "src/base/json.h"
#include "src/portal/signed_answer.h"

namespace {

using namespace varnolt;
using namespace std::chrono_literals;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "portal_answer_fuzzer: %s\n", what);
    std::abort();
  }
}

const base::Ed25519KeyPair& PortalKey() {
  static const base::Ed25519KeyPair pair = [] {
    std::array<std::uint8_t, 32> seed{};
    const std::string_view text = "portal answer fuzzer key, public";
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(text[i]);
    auto made = base::Ed25519FromSeed(seed);
    Check(made.has_value(), "cannot make the portal key");
    return *made;
  }();
  return pair;
}

const std::string& PublicKeyB64() {
  static const std::string key = base::Base64Encode(PortalKey().public_key);
  return key;
}

// 2026-12-15T05:30:00Z; seeds carry server times on either side of the freshness window.
constexpr portal::Instant kNow{std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + 5h + 30min};

void CheckAccepted(const Result<json::Value>& r, std::string_view canonical) {
  Check(r->IsObject(), "an accepted answer is not an object");
  Check(json::Canonical(*r) == canonical, "accepted data differs from the verified bytes");
  const auto when = portal::ParseTime(r->StringOr("server_time"));
  Check(when.has_value(), "an accepted answer has no readable server time");
  const auto skew = *when > kNow ? *when - kNow : kNow - *when;
  Check(skew <= portal::kFreshnessWindow, "a stale answer was accepted");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(bytes), size);

  const auto as_is = portal::VerifyResponse(body, PublicKeyB64(), kNow);
  const auto doc = json::Parse(body);
  if (as_is) {
    // Only a seed signed with the fuzzer's key can get here.
    Check(doc.has_value(), "an unreadable body was accepted");
    const auto env = portal::ReadEnvelope(*doc);
    Check(env.has_value(), "an answer without an envelope was accepted");
    const auto canonical = portal::CanonicalJSON(env->data);
    Check(canonical.has_value(), "accepted data has no canonical form");
    CheckAccepted(as_is, *canonical);
  }

  if (!doc) return 0;
  const auto env = portal::ReadEnvelope(*doc);
  if (!env || env->data.empty()) return 0;
  const auto canonical = portal::CanonicalJSON(env->data);
  if (!canonical) return 0;

  const auto signature = base::Ed25519Sign(
      std::span(reinterpret_cast<const std::uint8_t*>(canonical->data()), canonical->size()), PortalKey().secret_key);
  const std::string resigned = "{\"data\":" + env->data + ",\"signature\":\"" + base::Base64Encode(signature) + "\"}";

  const auto verified =
      portal::VerifySignedPayload(env->data, base::Base64Encode(signature), PublicKeyB64(), portal::MessageSet::kJoin);
  Check(verified.has_value() && *verified == *canonical, "a correct signature was refused");

  const auto r = portal::VerifyResponse(resigned, PublicKeyB64(), kNow);
  if (r) {
    CheckAccepted(r, *canonical);
  } else {
    Check(!portal::IsSignatureError(r.error()), "a correctly signed answer was refused for its signature");
  }
  return 0;
}
