/*
 * Exercises token verification from the canonical text that gets signed to the roles that may
 * view. The VerifyTest fixture makes a fresh key pair and plays the portal: Sign writes the
 * canonical text of a RoleToken and signs it, and Verify then checks the result against the public
 * key at a given time. Most cases start from Valid and change one thing before or after signing,
 * which decides whether the signature still fits. A fixed kNow keeps the expiry cases independent
 * of the real clock.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/base64.h"
#include "src/base/crypto.h"
#include "src/base/json.h"
#include "src/base/rfc3339.h"
#include "src/rbac/token.h"

namespace varnolt::rbac {
namespace {

using namespace std::chrono_literals;

// The span only points into s, so the text must outlive it. In Sign the temporary string lives
// until the end of the full expression, which covers the signing call.
std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// An unreadable time fails the running test and gives a default time, so the caller can go on
// without checking.
base::SysNanos At(std::string_view text) {
  auto t = base::ParseRfc3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(base::SysNanos{});
}

// The standard base64 of the first n bytes of key's bytes, padded with zero bytes.
std::string Resized(const std::string& key_b64, std::size_t n) {
  auto bytes = base::Base64Decode(key_b64).value();
  // The result is well-formed base64 again, so the number of decoded bytes is what a check has to
  // object to.
  bytes.resize(n);
  return base::Base64Encode(bytes);
}

// Half an hour after Valid's issued_at and half an hour before its expires_at.
const base::SysNanos kNow = At("2026-12-15T05:30:00Z");

// Passes Verify at kNow even with a role required. The order of the fields is subject, role,
// issued_at, expires_at, scope, nonce.
RoleToken Valid() {
  return {"ana.berg@support.example", "admin",         "2026-12-15T05:00:00Z",
          "2026-12-15T06:00:00Z",     "customer-4711", "b3c1f0e2a9d84c7e"};
}

// A fresh portal key pair per test, and tokens signed with it the way the portal signs them.
class VerifyTest : public testing::Test {
 protected:
  // Verify takes the public key as base64 text, hence key_ beside the raw pair_.
  void SetUp() override {
    auto pair = base::Ed25519Generate();
    ASSERT_TRUE(pair.has_value()) << pair.error().Text();
    pair_ = *pair;
    key_ = base::Base64Encode(pair_.public_key);
  }

  // Signs the bytes of Canonical, not the JSON of the token. If the data has no canonical text the
  // test is marked as failed and an empty text is signed, so cases with invalid UTF-8 have to
  // spoil the data after signing.
  SignedToken Sign(const RoleToken& data) const {
    const auto text = Canonical(data);
    EXPECT_TRUE(text.has_value());
    const auto signature = base::Ed25519Sign(Bytes(text.value_or("")), pair_.secret_key);
    return {data, base::Base64Encode(signature)};
  }

  base::Ed25519KeyPair pair_;
  std::string key_;
};

struct Refusal {
  std::string_view name;
  // Changes data that is then signed, so the signature is good and a later check has to refuse.
  std::function<void(RoleToken&)> before_signing;                     // may be empty
  // Changes the finished token or the key without signing again.
  std::function<void(SignedToken&, std::string& key)> after_signing;  // may be empty
  bool require_role;
  TokenError want;
};

// Where several things are wrong, the first failing check decides. The cases fix this order:
// missing key, bad key, empty signature, fields that are not UTF-8, signature mismatch, unreadable
// expiry, expiry passed, role.
TEST_F(VerifyTest, RefusalsAndTheirOrder) {
  auto other = base::Ed25519Generate();
  ASSERT_TRUE(other.has_value());
  const std::string other_key = base::Base64Encode(other->public_key);

  const std::vector<Refusal> cases = {
      {"no key, token without anything", nullptr,
       [](SignedToken& t, std::string& key) {
         // Leaves everything wrong at once, and the missing key still has to be the error
         // reported.
         t = {};
         key = "";
       },
       true, TokenError::kNoPublicKey},
      {"no key, valid token", nullptr, [](SignedToken&, std::string& key) { key = ""; }, true,
       TokenError::kNoPublicKey},
      {"key of 31 bytes", nullptr, [](SignedToken&, std::string& key) { key = Resized(key, 31); }, true,
       TokenError::kBadPublicKey},
      {"key of 33 bytes", nullptr, [](SignedToken&, std::string& key) { key = Resized(key, 33); }, true,
       TokenError::kBadPublicKey},
      {"key not base64", nullptr, [](SignedToken&, std::string& key) { key = "not-a-key!"; }, true,
       TokenError::kBadPublicKey},
      {"key without its padding", nullptr, [](SignedToken&, std::string& key) { key.pop_back(); }, true,
       TokenError::kBadPublicKey},
      {"bad key decides before a missing signature", nullptr,
       [](SignedToken& t, std::string& key) {
         key = Resized(key, 31);
         t.signature = "";
       },
       true, TokenError::kBadPublicKey},
      {"empty signature", nullptr, [](SignedToken& t, std::string&) { t.signature = ""; }, true,
       TokenError::kSignatureInvalid},
      {"signature not base64", nullptr, [](SignedToken& t, std::string&) { t.signature = "sig!"; }, true,
       TokenError::kSignatureInvalid},
      {"signature cut to 63 bytes", nullptr,
       [](SignedToken& t, std::string&) { t.signature = Resized(t.signature, 63); }, true,
       TokenError::kSignatureInvalid},
      {"signature with a 65th byte", nullptr,
       [](SignedToken& t, std::string&) { t.signature = Resized(t.signature, 65); }, true,
       TokenError::kSignatureInvalid},
      {"key of another portal", nullptr, [&](SignedToken&, std::string& key) { key = other_key; }, true,
       TokenError::kSignatureInvalid},
      {"field not UTF-8 is malformed before the signature is checked", nullptr,
       [](SignedToken& t, std::string&) { t.data.subject += "\xff"; }, true, TokenError::kMalformed},
      {"empty signature decides before a field not UTF-8", nullptr,
       [](SignedToken& t, std::string&) {
         // Together with the case before the previous one this places the UTF-8 check: after the
         // test for an empty signature, before the signature itself is verified.
         t.signature = "";
         t.data.subject += "\xff";
       },
       true, TokenError::kSignatureInvalid},
      {"changed subject", nullptr, [](SignedToken& t, std::string&) { t.data.subject = "eve@x"; }, true,
       TokenError::kSignatureInvalid},
      {"changed role case", nullptr, [](SignedToken& t, std::string&) { t.data.role = "Admin"; }, true,
       TokenError::kSignatureInvalid},
      {"changed issued_at", nullptr, [](SignedToken& t, std::string&) { t.data.issued_at = "2026-12-15T05:00:01Z"; },
       true, TokenError::kSignatureInvalid},
      {"changed expires_at", nullptr, [](SignedToken& t, std::string&) { t.data.expires_at = "2027-12-15T06:00:00Z"; },
       true, TokenError::kSignatureInvalid},
      {"changed scope", nullptr, [](SignedToken& t, std::string&) { t.data.scope = ""; }, true,
       TokenError::kSignatureInvalid},
      {"changed nonce", nullptr, [](SignedToken& t, std::string&) { t.data.nonce += "0"; }, true,
       TokenError::kSignatureInvalid},
      {"signature decides before expiry", [](RoleToken& d) { d.expires_at = "2020-01-01T00:00:00Z"; },
       [](SignedToken& t, std::string&) { t.data.nonce += "0"; }, true, TokenError::kSignatureInvalid},
      {"expiry without a time", [](RoleToken& d) { d.expires_at = "2026-12-16"; }, nullptr, true,
       TokenError::kBadExpiry},
      {"empty expiry", [](RoleToken& d) { d.expires_at = ""; }, nullptr, false, TokenError::kBadExpiry},
      {"bad expiry decides before the role",
       [](RoleToken& d) {
         d.expires_at = "2026-12-16";
         d.role = "guest";
       },
       nullptr, true, TokenError::kBadExpiry},
      {"expired a second ago, role refused too",
       [](RoleToken& d) {
         // One second before kNow. The next case gives the same instant as 07:29:59 at +02:00,
         // which is 05:29:59 in UTC, so the comparison must use the offset and not the digits.
         d.expires_at = "2026-12-15T05:29:59Z";
         d.role = "guest";
       },
       nullptr, true, TokenError::kExpired},
      {"expired, given with an offset", [](RoleToken& d) { d.expires_at = "2026-12-15T07:29:59+02:00"; }, nullptr,
       false, TokenError::kExpired},
      {"role ADMIN", [](RoleToken& d) { d.role = "ADMIN"; }, nullptr, true, TokenError::kRoleNotPermitted},
      {"empty role", [](RoleToken& d) { d.role = ""; }, nullptr, true, TokenError::kRoleNotPermitted},
      {"role guest", [](RoleToken& d) { d.role = "guest"; }, nullptr, true, TokenError::kRoleNotPermitted},
      {"role with a trailing space", [](RoleToken& d) { d.role = "md "; }, nullptr, true,
       TokenError::kRoleNotPermitted},
  };

  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    RoleToken data = Valid();
    // An empty std::function tests as false, and calling one would throw.
    if (c.before_signing) c.before_signing(data);
    SignedToken token = Sign(data);
    // A copy, as the case may change it while key_ has to stay good for the next one.
    std::string key = key_;
    if (c.after_signing) c.after_signing(token, key);

    const auto got = Verify(key, c.require_role, token, kNow);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(TokenErrorOf(got.error()), c.want);
    // The text must be exactly the fixed one, with no detail or context added by Verify.
    EXPECT_EQ(got.error().Text(), TextOf(c.want));
  }
}

struct Acceptance {
  std::string_view name;
  // Called without a test for emptiness, unlike the functions in Refusal, so each case must set
  // it.
  std::function<void(RoleToken&)> change;
  bool require_role;
};

// The cases without a role requirement use roles that are refused when one is set. The expiry of
// 07:30 at +01:00 is 06:30 in UTC, an hour after kNow, and its fraction of one nanosecond must
// parse. Only expires_at and, if required, role need a value; the rest may be empty as long as it
// is signed.
TEST_F(VerifyTest, AcceptsAndReturnsTheSignedData) {
  const std::vector<Acceptance> cases = {
      {"md", [](RoleToken& d) { d.role = "md"; }, true},
      {"admin", [](RoleToken& d) { d.role = "admin"; }, true},
      {"hr", [](RoleToken& d) { d.role = "hr"; }, true},
      {"ADMIN without a role requirement", [](RoleToken& d) { d.role = "ADMIN"; }, false},
      {"empty role without a role requirement", [](RoleToken& d) { d.role = ""; }, false},
      {"guest without a role requirement", [](RoleToken& d) { d.role = "guest"; }, false},
      {"expiry half a second ahead", [](RoleToken& d) { d.expires_at = "2026-12-15T05:30:00.5Z"; }, true},
      {"expiry with an offset, an hour ahead",
       [](RoleToken& d) { d.expires_at = "2026-12-15T07:30:00.000000001+01:00"; }, true},
      {"every other field empty", [](RoleToken& d) { d = {"", "hr", "", "2026-12-15T06:00:00Z", "", ""}; }, true},
  };
  for (const Acceptance& c : cases) {
    SCOPED_TRACE(c.name);
    RoleToken data = Valid();
    c.change(data);
    const auto got = Verify(key_, c.require_role, Sign(data), kNow);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, data);
  }
}

// The expiry instant itself is still valid and one nanosecond later is not. Both texts name the
// same instant, as 00:30 at -05:00 is 05:30 in UTC. One signed token serves all three calls, so
// the time passed in is the only difference between them.
TEST_F(VerifyTest, ExpiryHoldsToTheNanosecond) {
  for (std::string_view expiry : {"2026-12-15T05:30:00.123456789Z", "2026-12-15T00:30:00.123456789-05:00"}) {
    SCOPED_TRACE(expiry);
    RoleToken data = Valid();
    data.expires_at = std::string(expiry);
    const SignedToken token = Sign(data);
    const base::SysNanos instant = At("2026-12-15T05:30:00.123456789Z");

    EXPECT_TRUE(Verify(key_, true, token, instant - 1ns).has_value());
    EXPECT_TRUE(Verify(key_, true, token, instant).has_value());
    const auto late = Verify(key_, true, token, instant + 1ns);
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(TokenErrorOf(late.error()), TokenError::kExpired);
  }
}

// Leaving out the time makes Verify use the current one. The margin of an hour either way keeps a
// slow run from changing the outcome, and the data is signed again after the change because the
// signature covers expires_at.
TEST_F(VerifyTest, DefaultClockIsTheSystemClock) {
  RoleToken data = Valid();
  data.expires_at = base::FormatRfc3339(std::chrono::system_clock::now() + 1h);
  EXPECT_TRUE(Verify(key_, true, Sign(data)).has_value());
  data.expires_at = base::FormatRfc3339(std::chrono::system_clock::now() - 1h);
  const auto got = Verify(key_, true, Sign(data));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(TokenErrorOf(got.error()), TokenError::kExpired);
}

TEST(CanonicalTest, EmptyTokenWritesEveryField) {
  EXPECT_EQ(Canonical(RoleToken{}).value(),
            R"({"expires_at":"","issued_at":"","nonce":"","role":"","scope":"","subject":""})");
}

TEST_F(VerifyTest, SignatureCoversTheCanonicalEscapes) {
  RoleToken data = Valid();
  // The literal is split after \x01 because a hex escape takes all hex digits that follow: \x01e
  // would be the single byte 0x1e.
  data.subject =
      "a<b&c\u2028d\x01"
      "e\"\\f\xC3\xA9";
  const SignedToken token = Sign(data);

  // In the raw parts the escapes are literal text, so U+2028 and the control byte are expected as
  // six characters each and the quote and backslash with a backslash before them. The characters
  // <, & and é stay as they are. Changing any of this changes the signed bytes and makes existing
  // signatures fail.
  const std::string expected = R"({"expires_at":"2026-12-15T06:00:00Z","issued_at":"2026-12-15T05:00:00Z",)"
                               R"("nonce":"b3c1f0e2a9d84c7e","role":"admin","scope":"customer-4711",)"
                               R"("subject":"a<b&c\u2028d\u0001e\"\\f)"
                               "\xC3\xA9\"}";
  EXPECT_EQ(Canonical(data).value(), expected);
  const auto signature = base::Base64Decode(token.signature).value();
  // Checks the signature against the text spelled out above, without going through Canonical or
  // Verify.
  EXPECT_TRUE(base::Ed25519Verify(Bytes(expected), signature, pair_.public_key));
  EXPECT_TRUE(Verify(key_, true, token, kNow).has_value());
}

TEST(CanonicalTest, RefusesFieldsThatAreNotUtf8) {
  // A lone byte would be written as U+FFFD, the same text as a token holding U+FFFD itself.
  for (std::string bad : {"\xff", "\xC3", "ok\xED\xA0\x80", "\xC0\xAF"}) {
    // Puts the bad bytes into one field at a time, so a check that skips one of the six shows up.
    // The inputs are a byte that never occurs in UTF-8, a lead byte without its continuation, an
    // encoded surrogate and an overlong slash.
    for (std::string RoleToken::*field : {&RoleToken::subject, &RoleToken::role, &RoleToken::issued_at,
                                          &RoleToken::expires_at, &RoleToken::scope, &RoleToken::nonce}) {
      RoleToken t;
      t.*field = bad;
      const auto got = Canonical(t);
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(TokenErrorOf(got.error()), TokenError::kMalformed);
    }
  }
  RoleToken replacement;
  // The three bytes are U+FFFD itself, properly encoded, which is an ordinary character and has to
  // be accepted.
  replacement.subject = "\xEF\xBF\xBD";
  EXPECT_TRUE(Canonical(replacement).has_value());
}

// The path a token takes: minted by the portal with the encoder, sent inside an auth line, read
// back by the host service.
TEST_F(VerifyTest, EncodedTokenSurvivesTheAuthLine) {
  RoleToken data = Valid();
  // Holds a two-byte letter, angle brackets and a line separator. Verify works out the canonical
  // text anew from the decoded fields, so one character altered on the way would break the
  // signature.
  data.subject = "Zoë <support>\u2028";
  const SignedToken token = Sign(data);

  const std::string line = json::Compact(
      json::Value::Object().Add("type", json::Value::String("auth")).Add("token", EncodeSignedToken(token)));
  const auto parsed = json::Parse(line);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
  // The decoder is given the "token" member alone; "type" belongs to the line around it.
  const json::Value* member = parsed->Find("token");
  ASSERT_NE(member, nullptr);
  const auto decoded = DecodeSignedToken(*member);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
  EXPECT_EQ(*decoded, token);
  const auto verified = Verify(key_, true, *decoded, kNow);
  ASSERT_TRUE(verified.has_value()) << verified.error().Text();
  EXPECT_EQ(*verified, data);
}

TEST(CanViewTest, OnlyTheViewerRolesExactly) {
  for (std::string_view role : {"md", "admin", "hr"}) EXPECT_TRUE(CanView(Role(role))) << role;
  for (std::string_view role : {"", "MD", "Admin", "hr ", " hr", "guest", "viewer", "adminx"}) {
    EXPECT_FALSE(CanView(Role(role))) << role;
  }
  // The length of 3 makes the zero byte part of the role. Without it the string would end at the
  // zero byte and be the permitted "md".
  EXPECT_FALSE(CanView(Role("md\0", 3)));
}

}  // namespace
}  // namespace varnolt::rbac
