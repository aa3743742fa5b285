// Role tokens: the portal's signed statement that a named engineer holds a role until a given
// instant, with a nonce. The agent admits a token only when it verifies against the portal
// public key it was configured with.
//
// On the wire (a member "token" of the host service's auth line):
//   {"data":{"subject":…,"role":…,"issued_at":…,"expires_at":…,"scope":…,"nonce":…},
//    "signature":"<standard base64 of the 64-byte Ed25519 signature over canonical(data)>"}
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/base/json.h"
#include "src/base/rfc3339.h"
#include "src/rbac/errors.h"

namespace varnolt::rbac {

using Role = std::string;

struct RoleToken {
  std::string subject;     // "subject": the engineer
  rbac::Role role;         // "role" (qualified: the member hides the type)
  std::string issued_at;   // "issued_at": RFC 3339; signed, not checked
  std::string expires_at;  // "expires_at": RFC 3339
  std::string scope;       // "scope": signed, not checked
  std::string nonce;       // "nonce"

  bool operator==(const RoleToken&) const = default;
};

struct SignedToken {
  RoleToken data;         // "data"
  std::string signature;  // "signature": standard base64

  bool operator==(const SignedToken&) const = default;
};

// Reads a token the way records are read from outside (json::Binder): names without regard to
// letter case, unknown members ignored, null leaves a field empty, the last of repeated names
// wins, a value of the wrong type fails with "rbac: malformed token: json: …" (kMalformed).
Result<SignedToken> DecodeSignedToken(const json::Value& v);
json::Value EncodeSignedToken(const SignedToken& token);

// The text the signature covers: the six fields as JSON strings, empty ones included, written by
// json::Canonical (members in byte order of their names, no white space). Fails with kMalformed
// when a field is not well-formed UTF-8: the writer would replace such bytes, so different
// tokens would share one signed text.
Result<std::string> Canonical(const RoleToken& token);

// Whether the role may view: exactly "md", "admin" or "hr" (letter case counts).
bool CanView(const Role& role);

base::SysNanos SystemNow();

// Checks a presented token against the portal key (standard base64 of 32 bytes). The first
// failing check decides, in this order: key configured (kNoPublicKey, before the token is looked
// at), key readable (kBadPublicKey), signature readable and not empty (kSignatureInvalid), token
// writable as canonical text (kMalformed), signature valid (kSignatureInvalid), expiry readable
// (kBadExpiry), now not after the expiry (kExpired; the expiry instant itself still passes),
// and, with require_role, a role that may view (kRoleNotPermitted).
//
// Stateless: the nonce is not remembered and the scope is not compared, so refusing a replayed
// token or one minted for another scope is the caller's part.
Result<RoleToken> Verify(std::string_view public_key_b64, bool require_role, const SignedToken& token,
                         base::SysNanos now = SystemNow());

}  // namespace varnolt::rbac
