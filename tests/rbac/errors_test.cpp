/*
 * Pins down the texts of the token errors and how callers tell them apart. MakeError turns a
 * TokenError into a general Error; TokenErrorOf, Is and IsMalformed then have to find it again,
 * directly or under a wrapping context. The last test covers the reverse, that errors from
 * elsewhere are not taken for refusals.
 */
#include <gtest/gtest.h>

#include <optional>
#include <system_error>

#include "src/rbac/errors.h"

namespace varnolt::rbac {
namespace {

// The loops below cover just what is listed here, so a new TokenError needs an entry to be tested.
constexpr TokenError kAll[] = {TokenError::kNoPublicKey,     TokenError::kMalformed,        TokenError::kBadPublicKey,
                               TokenError::kBadExpiry,       TokenError::kSignatureInvalid, TokenError::kExpired,
                               TokenError::kRoleNotPermitted};

TEST(TokenErrorTest, FixedTexts) {
  EXPECT_EQ(MakeError(TokenError::kNoPublicKey).Text(), "rbac: no portal public key configured");
  EXPECT_EQ(MakeError(TokenError::kMalformed).Text(), "rbac: malformed token");
  EXPECT_EQ(MakeError(TokenError::kBadPublicKey).Text(), "rbac: malformed token: bad public key");
  EXPECT_EQ(MakeError(TokenError::kBadExpiry).Text(), "rbac: malformed token: bad expiry");
  EXPECT_EQ(MakeError(TokenError::kSignatureInvalid).Text(), "rbac: token signature invalid");
  EXPECT_EQ(MakeError(TokenError::kExpired).Text(), "rbac: token expired");
  EXPECT_EQ(MakeError(TokenError::kRoleNotPermitted).Text(), "rbac: role not permitted to view");
}

// Each refusal is recognised as itself only; the detailed malformed ones also as malformed; and
// that still holds once a caller has wrapped the error in its own context.
TEST(TokenErrorTest, RecognisedByValueThroughWrapping) {
  for (TokenError e : kAll) {
    for (const Error& err : {MakeError(e), Error::Wrap("host: auth refused", MakeError(e))}) {
      SCOPED_TRACE(err.Text());
      EXPECT_EQ(TokenErrorOf(err), e);
      for (TokenError other : kAll) {
        // The relation runs one way: an error made from kBadExpiry also matches kMalformed, but
        // one made from kMalformed does not match kBadExpiry.
        const bool detailed_malformed =
            other == TokenError::kMalformed && (e == TokenError::kBadPublicKey || e == TokenError::kBadExpiry);
        EXPECT_EQ(Is(err, other), other == e || detailed_malformed) << TextOf(other);
      }
    }
  }
  // The detail is appended to the fixed text after a colon, and the error must still count as
  // malformed.
  const Error detailed = MalformedWithDetail("json: cannot read number into field role");
  EXPECT_EQ(detailed.Text(), "rbac: malformed token: json: cannot read number into field role");
  EXPECT_TRUE(IsMalformed(detailed));
}

TEST(TokenErrorTest, OtherErrorsAreNoRefusal) {
  // Same numeric values as refusals, other categories.
  for (TokenError e : kAll) {
    // The first error below has the text of a refusal but no code, the other two have its number
    // but a foreign category; neither text nor number may be enough.
    const int value = static_cast<int>(e);
    for (const Error& err :
         {Error("rbac: token expired"), Error::FromCode("io", std::error_code(value, std::generic_category())),
          Error::FromCode("io", std::error_code(value, std::system_category()))}) {
      EXPECT_EQ(TokenErrorOf(err), std::nullopt) << err.Text();
      EXPECT_FALSE(IsMalformed(err));
    }
  }
}

}  // namespace
}  // namespace varnolt::rbac
