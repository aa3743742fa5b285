/*
 * Tests how version texts are compared, how manifest members are read, and how an update check
 * deals with good, bad and missing answers. The checks go over HTTP to a canned server, whose
 * manifests are signed by a test key that the updater is given as the portal's. A check has three
 * outcomes that the tests keep apart: an error, success without an update, and success with one.
 */
#include "src/updater/updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "src/portal/signed_answer.h"
#include "tests/support/canned_server.h"
#include "tests/support/signer.h"

namespace varnolt::updater {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// One signer serves the whole run, so the key handed to the updater always fits the envelopes made
// by Manifest.
const testing::TestSigner& Signer() {
  static const testing::TestSigner signer;
  return signer;
}

TEST(Versions, ComparisonTable) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // Parts are compared as numbers, missing ones count as 0, and a part that is not a whole number
  // reads as 0. So "1.1.1-beta" is 1.1.0 and equals it, while "v2.0.0" is 0.0.0 and comes before
  // 1.1.0. Spaces around a part and a leading sign are accepted.
  const Case cases[] = {
      {"1.1.0", "1.1.0", 0},
      {"1.1", "1.1.0", 0},
      {"1.10.0", "1.9.9", 1},
      {"2", "1.1.0", 1},
      {"1.1.1-beta", "1.1.0", 0},
      {"v2.0.0", "1.1.0", -1},
      {" 1 . 2 ", "1.2", 0},
      {"1..2", "1.0.2", 0},
      {"", "0", 0},
      {"-1", "0", -1},
      {"+3", "3", 0},
      {"1.1.0.1", "1.1", 1},
      {"9223372036854775807", "9223372036854775806", 1},
      {"9223372036854775808", "0", 0},  // out of range reads as 0
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Swapping the sides must flip the sign, so each row also tests the opposite order.
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
  // Even an empty version has one part, 0, so a missing version compares like "0" and is never
  // newer than a real one.
  EXPECT_EQ(VersionTuple(""), std::vector<std::int64_t>{0});
  EXPECT_EQ(VersionTuple("1.x.-3"), (std::vector<std::int64_t>{1, 0, -3}));
  EXPECT_TRUE(IsNewer("1.2.0", "1.1.0"));
  EXPECT_FALSE(IsNewer("1.1", "1.1.0"));
}

TEST(Manifest, GetBoolAndGetString) {
  // Besides true, only the integer 1 counts as true: 1.0 and 1e0 have the same value but are
  // written as fractions or exponents and read as false, as does the text "true".
  auto data = *json::Parse(
      R"({"t":true,"f":false,"one":1,"zero":0,"text":"true","frac":1.0,"exp":1e0,"null":null,"big":99999999999999999999,"s":"x","n":5})");
  EXPECT_TRUE(GetBool(data, "t"));
  EXPECT_TRUE(GetBool(data, "one"));
  for (const char* name : {"f", "zero", "text", "frac", "exp", "null", "big", "absent"}) {
    EXPECT_FALSE(GetBool(data, name)) << name;
  }
  EXPECT_EQ(GetString(data, "s"), "x");
  // A number is not turned into text; it reads as empty, just like an absent member.
  EXPECT_EQ(GetString(data, "n"), "");
  EXPECT_EQ(GetString(data, "absent"), "");
}

struct Portal {
  explicit Portal(std::string response) : server([response](const std::string&) { return response; }) {
    // The added slash checks that the address is joined properly: the request line must still be
    // /api/v1/update with no doubled slash.
    updater.portal_url = server.URL() + "/";
    updater.public_key_b64 = Signer().PublicKey();
    updater.current_version = "1.1.0";
  }
  testing::CannedServer server;
  Updater updater;
};

// The first argument is a whole JSON member, such as "version":"1.2.0", so tests can change its
// type or leave it out. The second is appended as it stands and must begin with a comma.
std::string Manifest(const std::string& version_member, const std::string& more = "") {
  return Signer().Envelope("{" + version_member + R"(,"url":"https://p/x","sha256":"ab","notes":"n","mandatory":1)" +
                           more + "}");
}

TEST(Check, ANewerSignedVersionIsReportedWithItsFields) {
  Portal p(testing::CannedServer::Response(200, Manifest(R"("version":"1.2.0")")));
  auto got = p.updater.Check();
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->version, "1.2.0");
  EXPECT_EQ((*got)->url, "https://p/x");
  EXPECT_EQ((*got)->sha256, "ab");
  EXPECT_EQ((*got)->notes, "n");
  // The manifest says 1 and not true, so this also covers the integer form.
  EXPECT_TRUE((*got)->mandatory);

  auto request = p.server.Requests().at(0);
  EXPECT_THAT(request, StartsWith("POST /api/v1/update HTTP/1.1\r\n"));
  EXPECT_THAT(request, HasSubstr("\r\nUser-Agent: ZORV-Calvenor/1.1.0\r\n"));
  EXPECT_THAT(request, HasSubstr("\r\nContent-Type: application/json\r\n"));
  // Adding 4 skips the blank line that ends the header, which leaves exactly the body.
  EXPECT_EQ(request.substr(request.find("\r\n\r\n") + 4), R"({"channel":"stable","current_version":"1.1.0"})");
}

TEST(Check, NothingNewer) {
  // A version that is missing, empty or a number is no error: it reads as 0 and so is not newer
  // than 1.1.0.
  for (std::string member : {R"("version":"1.1.0")", R"("version":"1.1")", R"("version":"")", R"("version":2)",
                             R"("other":1)", R"("version":"1.1.1-beta")"}) {
    Portal p(testing::CannedServer::Response(200, Manifest(member)));
    auto got = p.updater.Check();
    ASSERT_TRUE(got) << member << ": " << got.error().Text();
    EXPECT_FALSE(got->has_value()) << member;
  }
}

TEST(Check, StatusIsIgnoredTrailingContentIgnoredAndNoTimeIsCompared) {
  // Signed long ago, served with status 500, followed by junk: still accepted.
  Portal p(testing::CannedServer::Response(
      500, Manifest(R"("version":"2.0.0")", R"(,"server_time":"2001-01-01T00:00:00Z")") + "}}junk"));
  auto got = p.updater.Check();
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->version, "2.0.0");
}

TEST(Check, Failures) {
  using S = testing::CannedServer;
  struct Case {
    const char* name;
    std::string response;
    std::string key;
    std::string want_prefix;
    bool signature_error;
  };
  const std::string key = Signer().PublicKey();
  testing::TestSigner other;
  // Only the first two rows are signature errors. The array is properly signed, so it gets past
  // the signature and fails on its shape, which has to be reported as an ordinary error. The empty
  // response stands for a portal that gives no answer.
  const Case cases[] = {
      {"no key", S::Response(200, Manifest(R"("version":"9")")), "",
       "no portal public key configured; refusing to trust update manifest", true},
      {"other key", S::Response(200, other.Envelope(R"({"version":"9"})")), key, "update manifest signature invalid",
       true},
      {"empty body", S::Response(200, ""), key, "updater: bad portal response: ", false},
      {"not JSON", S::Response(200, "<html>"), key, "updater: bad portal response: ", false},
      {"not an object", S::Response(200, "[1]"), key, "updater: bad portal response: ", false},
      {"signature not a string", S::Response(200, R"({"data":{},"signature":1})"), key,
       "updater: bad portal response: ", false},
      {"array data", S::Response(200, Signer().Envelope("[1]")), key, "updater: malformed manifest data: ", false},
      {"no answer", "", key, "updater: portal unreachable: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Portal p(c.response);
    // Replaces the key set by Portal, so that the first row can run without one.
    p.updater.public_key_b64 = c.key;
    auto got = p.updater.Check();
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Text(), StartsWith(c.want_prefix));
    EXPECT_EQ(portal::IsSignatureError(got.error()), c.signature_error);
    EXPECT_EQ(p.server.Requests().size(), 1u) << "the request goes out even without a key";
  }
}

TEST(Check, TheRunsEndCutsACheckShort) {
  // A portal that takes the request and never answers; the run ends meanwhile.
  std::stop_source run;
  // The handler ends the run once the request has arrived and then blocks, so the check is
  // certainly waiting when it is cancelled. These objects are declared before the server because
  // its handler refers to them.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  testing::CannedServer server([&](const std::string&) {
    run.request_stop();
    released.wait();
    return std::string();
  });
  // With a limit of ten minutes the check can't end by running out of time, so a prompt return
  // must come from the stop token.
  Updater u{server.URL(), Signer().PublicKey(), "1.1.0", std::chrono::minutes(10)};
  auto got = u.Check(run.get_token());
  // Lets the blocked handler return; it has to happen before the assertions, which may leave the
  // test early, and before the server is destroyed.
  release.set_value();
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), StartsWith("updater: portal unreachable: "));
  EXPECT_THAT(got.error().Text(), HasSubstr("request cancelled"));
}

TEST(Check, AMalformedPortalURLFailsToBuild) {
  Updater u{"ftp://x", Signer().PublicKey(), "1.1.0", {}};
  auto got = u.Check();
  ASSERT_FALSE(got);
  // The scheme is refused while the request is being built, so the error differs from that of a
  // portal that can't be reached.
  EXPECT_THAT(got.error().Text(), StartsWith("updater: building request: "));
}

}  // namespace
}  // namespace varnolt::updater
