/*
 * Checks the decoding of signed tokens from JSON and their encoding back to it. Decoding tests go
 * through DecodeText, which parses the text first and passes the resulting value on, so they see
 * the decoder's own verdict on well-formed JSON. The encoding test goes the other way and compares
 * the compact text as a whole.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "src/base/json.h"
#include "src/rbac/token.h"

namespace varnolt::rbac {
namespace {

// A text that does not parse marks the test as failed and still returns the parser's error, so a
// typing slip in a test's JSON cannot pass for a refusal by the decoder.
Result<SignedToken> DecodeText(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  if (!v) return Fail(v.error());
  return DecodeSignedToken(*v);
}

TEST(DecodeTest, NamesWithoutRegardToCaseAndUnknownMembersIgnored) {
  const auto got = DecodeText(R"({"DATA":{"Subject":"ana","ROLE":"md","Issued_At":"i","EXPIRES_AT":"e",)"
                              R"("sCoPe":"s","Nonce":"n","extra":{"deep":[1]},"roles":5},)"
                              R"("Signature":"c2ln","version":2,"type":"auth"})");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, (SignedToken{{"ana", "md", "i", "e", "s", "n"}, "c2ln"}));
}

TEST(DecodeTest, LastOfRepeatedNamesWinsAndNullLeavesFieldsEmpty) {
  const auto got = DecodeText(R"({"data":{"role":"guest","subject":"ana","Role":"md","subject":null},)"
                              R"("signature":"a","SIGNATURE":"b","data":{"role":"hr","nonce":null}})");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // The second "data" replaces the first as a whole.
  SignedToken want;
  // Role is "hr" alone: the "guest" and "md" of the first "data" went with it, and null counts as
  // no value for subject and nonce.
  want.data.role = "hr";
  want.signature = "b";
  EXPECT_EQ(*got, want);

  const auto nulls = DecodeText(R"({"data":null,"signature":null})");
  ASSERT_TRUE(nulls.has_value());
  EXPECT_EQ(*nulls, SignedToken{});
}

TEST(DecodeTest, WrongTypesAreMalformed) {
  for (std::string_view text : {R"({"data":"x"})", R"({"data":[]})", R"({"data":true})", R"({"signature":5})",
                                R"({"signature":["c2ln"]})", R"({"data":{"role":true}})", R"({"data":{"nonce":{}}})",
                                R"({"data":{"EXPIRES_AT":1}})", R"(["data"])", R"("token")",
                                // a wrong type anywhere fails, also when a later member is fine
                                R"({"data":{"role":1,"role":"md"}})"}) {
    // Names the text in the output, since the loop shares its checks among many inputs.
    SCOPED_TRACE(text);
    const auto got = DecodeText(text);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(IsMalformed(got.error()));
    EXPECT_TRUE(got.error().Text().starts_with("rbac: malformed token: json: cannot read ")) << got.error().Text();
  }
}

TEST(EncodeTest, WritesEveryFieldUnderItsName) {
  const SignedToken token{{"ana", "md", "i", "", "s", "n"}, "c2ln"};
  // Members come out in alphabetical order, and the empty expires_at is written instead of left
  // out.
  EXPECT_EQ(json::Compact(EncodeSignedToken(token)),
            R"({"data":{"expires_at":"","issued_at":"i","nonce":"n","role":"md","scope":"s",)"
            R"("subject":"ana"},"signature":"c2ln"})");
}

}  // namespace
}  // namespace varnolt::rbac
