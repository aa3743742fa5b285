/*
 * Ties each token error to a fixed text and a std::error_code, so that it can travel inside a
 * general Error and be recognised later. MakeError and MalformedWithDetail put the code in;
 * TokenErrorOf and Is read it back from the code, never from the text.
 */
#include "src/rbac/errors.h"

#include <fmt/format.h>

#include <string>

namespace varnolt::rbac {
namespace {

constexpr std::string_view kMalformedText = "rbac: malformed token";

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "rbac"; }
  std::string message(int value) const override { return std::string(TextOf(static_cast<TokenError>(value))); }
};

}  // namespace

std::string_view TextOf(TokenError e) {
  switch (e) {
    case TokenError::kNoPublicKey:
      return "rbac: no portal public key configured";
    case TokenError::kMalformed:
      return kMalformedText;
    case TokenError::kBadPublicKey:
      return "rbac: malformed token: bad public key";
    case TokenError::kBadExpiry:
      return "rbac: malformed token: bad expiry";
    case TokenError::kSignatureInvalid:
      return "rbac: token signature invalid";
    case TokenError::kExpired:
      return "rbac: token expired";
    case TokenError::kRoleNotPermitted:
      return "rbac: role not permitted to view";
  }
  // Reached when a number that is no enumerator was cast to TokenError, as Category::message may
  // do with its int.
  return "rbac: unknown error";
}

// The comparison in TokenErrorOf goes by the address of the category, so every code must use this
// one object.
const std::error_category& TokenCategory() {
  static const Category category;
  return category;
}

std::error_code MakeErrorCode(TokenError e) { return {static_cast<int>(e), TokenCategory()}; }

Error MakeError(TokenError e) { return Error(std::string(TextOf(e)), MakeErrorCode(e)); }

Error MalformedWithDetail(std::string_view detail) {
  return Error(fmt::format("{}: {}", kMalformedText, detail), MakeErrorCode(TokenError::kMalformed));
}

std::optional<TokenError> TokenErrorOf(const Error& err) {
  // Code() is the first code along the chain, so a caller's own wrapping keeps ours visible.
  const std::error_code code = err.Code();
  // The category is compared too, because the same number under another category is a different
  // error.
  if (!code || code.category() != TokenCategory()) return std::nullopt;
  return static_cast<TokenError>(code.value());
}

bool Is(const Error& err, TokenError want) {
  const auto got = TokenErrorOf(err);
  if (!got) return false;
  if (*got == want) return true;
  // The match runs one way: an error of kBadExpiry answers to kMalformed, but one of kMalformed
  // does not answer to kBadExpiry.
  return want == TokenError::kMalformed && (*got == TokenError::kBadPublicKey || *got == TokenError::kBadExpiry);
}

}  // namespace varnolt::rbac
