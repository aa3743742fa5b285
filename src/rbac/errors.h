// Why a role token was refused. Each refusal has one fixed text and travels as an Error whose
// code belongs to the rbac category, so a caller can tell them apart by value (and still does
// after wrapping the error in its own context) instead of comparing texts.
#pragma once

#include <optional>
#include <string_view>
#include <system_error>

#include "src/base/error.h"

namespace varnolt::rbac {

enum class TokenError {
  kNoPublicKey = 1,   // "rbac: no portal public key configured"
  kMalformed,         // "rbac: malformed token"
  kBadPublicKey,      // "rbac: malformed token: bad public key"
  kBadExpiry,         // "rbac: malformed token: bad expiry"
  kSignatureInvalid,  // "rbac: token signature invalid"
  kExpired,           // "rbac: token expired"
  kRoleNotPermitted,  // "rbac: role not permitted to view"
};

// The fixed text of each refusal.
std::string_view TextOf(TokenError e);

const std::error_category& TokenCategory();
std::error_code MakeErrorCode(TokenError e);

// The refusal as an Error: TextOf(e) carrying MakeErrorCode(e).
Error MakeError(TokenError e);
// A malformed-token error with a detail after the fixed text, "rbac: malformed token: <detail>"
// (decoding failures); it is recognised as kMalformed.
Error MalformedWithDetail(std::string_view detail);

// The refusal carried anywhere along err's chain of causes, if any.
std::optional<TokenError> TokenErrorOf(const Error& err);

// Whether err is the refusal want. The two detailed forms (bad public key, bad expiry) are
// malformed tokens too: Is(err, kMalformed) holds for them as well as for the plain one.
bool Is(const Error& err, TokenError want);
inline bool IsMalformed(const Error& err) { return Is(err, TokenError::kMalformed); }

}  // namespace varnolt::rbac
