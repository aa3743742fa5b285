/*
 * Follows a portal answer through the checks it must pass before its members are read. The
 * envelope's data is rewritten as canonical JSON, the signature is checked over those bytes, and
 * VerifyResponse then requires a server_time within 300 seconds of now. The tests take these steps
 * one by one, from the canonical form to the parsing of times. The current time is an argument, so
 * fixed dates can probe the limits, while signatures are made during the run with one shared key.
 */
#include "src/portal/signed_answer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/base/base64.h"
#include "src/base/rfc3339.h"
#include "tests/support/signer.h"

namespace varnolt::portal {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One signer for the whole run: each call returns the same object, so PublicKey() in one place
// fits signatures made in another.
const testing::TestSigner& Signer() {
  static const testing::TestSigner signer;
  return signer;
}

TEST(CanonicalJSON, Cases) {
  struct Case {
    std::string in, want;
  };
  // Members are sorted by their bytes at each level: Z (5A), a (61), z (7A), then the two-byte
  // letter (C3 A9). Numbers keep their spelling. Strings are decoded and written anew: "\/"
  // becomes "/", U+2028 and U+2029 come out escaped however they came in, and a lone surrogate or
  // an invalid byte becomes U+FFFD.
  const Case cases[] = {
      {R"( { "b" : 1 , "a" : [ true , false , null ] } )", R"({"a":[true,false,null],"b":1})"},
      {R"({"n":[1.50,1e3,-0,1E+2,0.0]})", R"({"n":[1.50,1e3,-0,1E+2,0.0]})"},
      {R"({"s":"<a&b>\/"})", R"({"s":"<a&b>/"})"},
      {"{\"s\":\"\\u2028\\u2029\"}", "{\"s\":\"\\u2028\\u2029\"}"},
      {"{\"s\":\"\xe2\x80\xa8\"}", "{\"s\":\"\\u2028\"}"},
      {R"({"s":"\b\f\n\r\t\u0001\u001f\u007f"})", "{\"s\":\"\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\"}"},
      {R"({"s":"\ud800x"})", "{\"s\":\"\xef\xbf\xbdx\"}"},
      {"{\"s\":\"\xff\"}", "{\"s\":\"\xef\xbf\xbd\"}"},
      {R"({"s":"\u00e9\ud83d\ude00"})", "{\"s\":\"\xc3\xa9\xf0\x9f\x98\x80\"}"},
      {"{\"\xc3\xa9\":1,\"z\":2,\"Z\":3,\"a\":{\"y\":1,\"x\":2}}",
       "{\"Z\":3,\"a\":{\"x\":2,\"y\":1},\"z\":2,\"\xc3\xa9\":1}"},
      {"\"top\"\n", "\"top\""},
  };
  for (const auto& c : cases) {
    auto got = CanonicalJSON(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // Cut-short and empty input are errors, not empty results.
  EXPECT_FALSE(CanonicalJSON("{"));
  EXPECT_FALSE(CanonicalJSON(""));
}

struct OrderCase {
  const char* name;
  std::string data, signature, key;
  std::string join_message, update_message;  // exact, or a prefix when it ends with "*"
};

// Every failure passed here must also count as a signature error, whether it came from the key,
// the encoding, the JSON or the signature itself. A failed assertion leaves only this helper, so
// the caller's loop goes on.
void ExpectMessage(const Result<std::string>& got, const std::string& want) {
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsSignatureError(got.error()));
  // The emptiness test comes first because back() on an empty string is undefined.
  if (!want.empty() && want.back() == '*') {
    EXPECT_THAT(got.error().Text(), StartsWith(want.substr(0, want.size() - 1)));
  } else {
    EXPECT_EQ(got.error().Text(), want);
  }
}

TEST(VerifySignedPayload, ChecksInOrderWithTheirMessages) {
  const std::string key = Signer().PublicKey();
  const std::string data = R"({"a":1})";
  // The data is already in canonical form, so this signature is valid and the rows that use it
  // fail for their own reason only.
  const std::string good = Signer().Sign(data);
  // One byte short of an Ed25519 public key, which has 32.
  const std::string key31 = base::Base64Encode(std::string(31, 'k'));
  // Rows follow the order of the checks: key present, data and signature present, key decoded, key
  // length, signature decoded, data canonicalized, signature verified. The first row breaks
  // several at once, and the missing key is what gets reported. Signatures of 63 and 65 bytes
  // decode well and get the same message as a wrong one.
  const OrderCase cases[] = {
      {"no key, empty envelope", "", "", "", "no portal public key configured; refusing to trust the portal's answer",
       "no portal public key configured; refusing to trust update manifest"},
      {"empty data", "", good, key, "malformed signed envelope", "malformed signed envelope"},
      {"empty signature", data, "", key, "malformed signed envelope", "malformed signed envelope"},
      {"key not base64", data, good, "not base64!", "invalid portal public key: *", "invalid portal public key: *"},
      {"key of 31 bytes", data, good, key31, "portal public key has wrong length 31",
       "portal public key has wrong length 31"},
      {"signature not base64", data, "@@@@", key, "invalid signature encoding: *", "invalid signature encoding: *"},
      {"data not JSON", "{nope", good, key, "could not canonicalize response: json: *",
       "could not canonicalize manifest: json: *"},
      {"short signature", data, base::Base64Encode(std::string(63, 's')), key, "portal response signature invalid",
       "update manifest signature invalid"},
      {"long signature", data, base::Base64Encode(std::string(65, 's')), key, "portal response signature invalid",
       "update manifest signature invalid"},
      {"signature over other data", R"({"a":2})", good, key, "portal response signature invalid",
       "update manifest signature invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The message set changes the wording alone; both calls must fail at the same check.
    ExpectMessage(VerifySignedPayload(c.data, c.signature, c.key, MessageSet::kJoin), c.join_message);
    ExpectMessage(VerifySignedPayload(c.data, c.signature, c.key, MessageSet::kUpdate), c.update_message);
  }
}

TEST(VerifySignedPayload, ReturnsTheCanonicalBytesThatWereVerified) {
  const std::string key = Signer().PublicKey();
  const std::string data = "{ \"b\" : \"x\\/y\" , \"a\" : 1.50 }";
  auto got = VerifySignedPayload(data, Signer().Sign(data), key, MessageSet::kJoin);
  ASSERT_TRUE(got) << got.error().Text();
  // The caller gets the rewritten text, not its input: members sorted, spaces gone, "\/" unescaped
  // and 1.50 left as written. Reading this result means reading exactly what was signed.
  EXPECT_EQ(*got, R"({"a":1.50,"b":"x/y"})");

  // Line breaks inside the signature text are skipped.
  std::string sig = Signer().Sign(data);
  // A 64-byte signature is 88 base64 characters, so both breaks fall inside the text and not at
  // its end.
  sig.insert(20, "\r\n");
  sig.insert(50, "\n");
  EXPECT_TRUE(VerifySignedPayload(data, sig, key, MessageSet::kJoin));
}

TEST(VerifySignedPayload, TheSignatureCoversTheCanonicalFormOnly) {
  const std::string key = Signer().PublicKey();
  // Signed over the data's own, non-canonical text: refused.
  const std::string messy = R"({ "b":1, "a":2 })";
  // SignBytes signs the text as it stands, whereas Sign goes through the canonical form. Here the
  // verifier turns the data into {"a":2,"b":1}, which is not what was signed.
  EXPECT_FALSE(VerifySignedPayload(messy, Signer().SignBytes(messy), key, MessageSet::kJoin));
  // Already canonical text: its own bytes are the canonical form.
  const std::string tidy = R"({"a":2,"b":1})";
  EXPECT_TRUE(VerifySignedPayload(tidy, Signer().SignBytes(tidy), key, MessageSet::kJoin));
  // A number is signed as written: 1.50, not 1.5.
  EXPECT_FALSE(VerifySignedPayload(R"({"n":1.50})", Signer().SignBytes(R"({"n":1.5})"), key, MessageSet::kJoin));
  // Raw <, & and the escape of U+2028 are what gets signed.
  EXPECT_TRUE(VerifySignedPayload("{\"s\":\"<&\xe2\x80\xa8\"}", Signer().SignBytes("{\"s\":\"<&\\u2028\"}"), key,
                                  MessageSet::kJoin));
  // The canonical form holds a plain "<", so a signer that writes it as an escape produces a
  // signature over different bytes.
  EXPECT_FALSE(VerifySignedPayload(R"({"s":"<"})", Signer().SignBytes(R"({"s":"\u003c"})"), key, MessageSet::kJoin));
}

// For literals known to parse: the result is dereferenced without a look at the error.
Instant At(std::string_view text) { return *ParseTime(text); }

// The argument must bring its own leading comma, as in ,"server_time":"..."; an empty one leaves a
// valid object without a server time.
std::string JoinData(std::string_view server_time_member) {
  return std::string(R"({"state":"joined","case":"C-1")") + std::string(server_time_member) + "}";
}

TEST(VerifyResponse, AcceptsAFreshSignedAnswerAndReadsTheVerifiedBytes) {
  const Instant now = At("2026-12-15T10:00:00Z");
  auto got = VerifyResponse(Signer().Envelope(JoinData(R"(,"server_time":"2026-12-15T10:00:00Z")")),
                            Signer().PublicKey(), now);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->StringOr("state"), "joined");
  EXPECT_EQ(got->StringOr("case"), "C-1");

  // Member names of the envelope match in any letter case.
  std::string data = JoinData(R"(,"server_time":"2026-12-15T10:00:00Z")");
  // Built by hand to vary the member names. The unknown member "extra" is ignored.
  std::string upper = R"({"DATA":)" + data + R"(,"Signature":")" + Signer().Sign(data) + R"(","extra":5})";
  EXPECT_TRUE(VerifyResponse(upper, Signer().PublicKey(), now));
}

TEST(VerifyResponse, Failures) {
  const Instant now = At("2026-12-15T10:00:00Z");
  const std::string key = Signer().PublicKey();
  struct Case {
    const char* name;
    std::string body;
    std::string key;
    std::string want_prefix;
  };
  // The rows go from the envelope inward. A null body parses as an envelope without members, so it
  // gets as far as the key check and then the malformed message. Array data is signed correctly
  // and fails only because it is not an object. A numeric server time counts as missing. The stale
  // and future rows lie 301 seconds from now, one past the limit.
  const Case cases[] = {
      {"not JSON", "<html>", key, "portal: bad portal response: json: "},
      {"trailing content", Signer().Envelope(JoinData("")) + " x", key, "portal: bad portal response: json: "},
      {"not an object", "[1]", key, "portal: bad portal response: "},
      {"signature not a string", R"({"data":{},"signature":5})", key, "portal: bad portal response: "},
      {"null body, no key", "null", "", "no portal public key configured"},
      {"null body", "null", key, "malformed signed envelope"},
      {"array data", Signer().Envelope("[1,2]"), key, "portal: malformed response data: "},
      {"no server time", Signer().Envelope(JoinData("")), key, "portal: response lacks server_time"},
      {"numeric server time", Signer().Envelope(JoinData(R"(,"server_time":1765792800)")), key,
       "portal: response lacks server_time"},
      {"lower-case t", Signer().Envelope(JoinData(R"(,"server_time":"2026-12-15t10:00:00Z")")), key,
       "portal: response has an unparseable server_time"},
      {"lower-case z", Signer().Envelope(JoinData(R"(,"server_time":"2026-12-15T10:00:00z")")), key,
       "portal: response has an unparseable server_time"},
      {"stale", Signer().Envelope(JoinData(R"(,"server_time":"2026-12-15T09:54:59Z")")), key,
       "portal: response is stale"},
      {"future", Signer().Envelope(JoinData(R"(,"server_time":"2026-12-15T10:05:01Z")")), key,
       "portal: response server_time lies in the future"},
  };
  for (const auto& c : cases) {
    auto got = VerifyResponse(c.body, c.key, now);
    ASSERT_FALSE(got) << c.name;
    EXPECT_THAT(got.error().Text(), StartsWith(c.want_prefix)) << c.name;
  }
}

TEST(EnforceFreshness, BoundsAreInclusiveToTheNanosecond) {
  const Instant t = At("2026-12-15T10:00:00.123456789Z");
  const std::string st = "2026-12-15T10:00:00.123456789Z";
  // Exactly 300 seconds is still accepted on either side; one nanosecond more is not. This needs
  // the fraction of the server time kept to all nine digits.
  EXPECT_TRUE(EnforceFreshness(st, t + 300s));
  EXPECT_TRUE(EnforceFreshness(st, t - 300s));
  EXPECT_FALSE(EnforceFreshness(st, t + 300s + 1ns));
  EXPECT_FALSE(EnforceFreshness(st, t - 300s - 1ns));
  // An offset names the same instant: 12:00 at +02:00 is 10:00 UTC.
  EXPECT_TRUE(EnforceFreshness("2026-12-15T12:00:00+02:00", At("2026-12-15T10:00:00Z")));
  // Without the offset the same clock reading is two hours ahead of now, far past the limit.
  EXPECT_FALSE(EnforceFreshness("2026-12-15T12:00:00Z", At("2026-12-15T10:00:00Z")));
}

// Times near the ends of what an instant can hold: their distance from now does not fit in one.
TEST(EnforceFreshness, TimesCenturiesAwayAreStaleOrFuture) {
  // From 1707 to now is about 319 years, while a signed 64-bit count of nanoseconds spans about
  // 292. A plain subtraction would overflow and could take an old answer for a future one.
  const Instant now = At("2026-12-15T10:00:00Z");
  const struct {
    const char* server_time;
    const char* want;
  } cases[] = {
      {"1707-12-15T05:30:00Z", "portal: response is stale"},
      {"1680-01-01T00:00:00Z", "portal: response is stale"},
      {"2260-12-31T23:59:59Z", "portal: response server_time lies in the future"},
  };
  for (const auto& c : cases) {
    auto got = EnforceFreshness(c.server_time, now);
    ASSERT_FALSE(got) << c.server_time;
    EXPECT_THAT(got.error().Text(), StartsWith(c.want)) << c.server_time;
  }
}

TEST(ParseTime, FormsAndErrors) {
  EXPECT_EQ(At("2026-12-15T10:00:00.5Z") - At("2026-12-15T10:00:00Z"), 500ms);
  // The tenth digit of the fraction is dropped, not rounded or refused.
  EXPECT_EQ(At("2026-12-15T10:00:00.1234567891Z") - At("2026-12-15T10:00:00Z"), 123456789ns);
  // A negative offset is added to reach UTC: 05:30 plus 4:30 is 10:00.
  EXPECT_EQ(At("2026-12-15T05:30:00-04:30"), At("2026-12-15T10:00:00Z"));
  auto bad = ParseTime("2026-12-15 10:00:00Z");
  ASSERT_FALSE(bad);
  // The error quotes the rejected text, so a log line shows what was received.
  EXPECT_THAT(bad.error().Text(), HasSubstr("\"2026-12-15 10:00:00Z\""));
  // A date alone and a time without a zone are both refused; no zone is assumed.
  EXPECT_FALSE(ParseTime("2026-12-15"));
  EXPECT_FALSE(ParseTime("2026-12-15T10:00:00"));
}

}  // namespace
}  // namespace varnolt::portal
