// The "live" member of a join answer: read whole when well-formed, refused with what is wrong
// otherwise, and carried into the join's outcome without costing the join itself.
#include "src/portal/live_offer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/base/rfc3339.h"
#include "src/portal/join.h"
#include "tests/support/canned_server.h"
#include "tests/support/capture_logger.h"
#include "tests/support/signer.h"

namespace varnolt::portal {
namespace {

// Joins the log into one string so that a single match, or a single "not found", covers every
// line.
std::string AllOf(const testing::CaptureLogger& log) {
  std::string all;
  for (const auto& line : log.Lines()) all += line + "\n";
  return all;
}

using ::testing::HasSubstr;

// With() edits this text by searching it, so its shape matters: no space after a colon, no escaped
// quotes, no object inside "relay", and exactly one inside "token".
constexpr std::string_view kOffer =
    R"({"relay":{"host":"relay-1.zorv.test","port":443,"tls_name":"relay-1.zorv.test"},)"
    R"("username":"1767240000:ab12","password":"c2VjcmV0","peer":"192.0.2.7:50123",)"
    R"("token":{"data":{"subject":"alice"},"signature":"x"},"expires_at":"2027-01-01T04:00:00Z"})";

// For text known to be valid JSON, as the result is not checked. The malformed cases call
// json::Parse themselves, to show the text if it does not parse.
json::Value Parsed(std::string_view text) { return *json::Parse(text); }

// The offer with one member replaced (or removed when value is empty).
std::string With(std::string_view member, std::string_view value) {
  std::string text(kOffer);
  // The quotes and colon keep the search from stopping at a value: "relay" does not match
  // "relay-1.zorv.test". The member must be present in kOffer.
  const std::string key = "\"" + std::string(member) + "\":";
  auto at = text.find(key);
  auto end = at + key.size();
  // Finds the end of the old value by its first character. For "relay" the first closing brace is
  // the end; for "token" the first one closes "data", so a second search is needed.
  if (text[end] == '{') {
    end = text.find('}', end) + 1;
    if (member == "token") end = text.find('}', end) + 1;
  } else if (text[end] == '"') {
    end = text.find('"', end + 1) + 1;
  } else {
    end = text.find_first_of(",}", end);
  }
  // One comma goes with the member so the rest stays valid JSON. "relay" takes the comma after it;
  // "expires_at", being last, has none there and takes the one before.
  if (value.empty()) {
    const bool comma_after = text[end] == ',';
    text.erase(at, end - at + (comma_after ? 1 : 0));
    if (!comma_after && text[at - 1] == ',') text.erase(at - 1, 1);
  } else {
    // The value goes in as raw JSON, so a string brings its own quotes: R"("")" sets an empty
    // string, while "" removes the member.
    text.replace(at + key.size(), end - at - key.size(), value);
  }
  return text;
}

TEST(LiveOffer, AWellFormedOfferIsReadWhole) {
  auto offer = ReadLiveOffer(Parsed(kOffer));
  ASSERT_TRUE(offer) << offer.error().Text();
  EXPECT_EQ(offer->relay_host, "relay-1.zorv.test");
  EXPECT_EQ(offer->relay_port, 443);
  EXPECT_EQ(offer->relay_tls_name, "relay-1.zorv.test");
  EXPECT_EQ(offer->username, "1767240000:ab12");
  EXPECT_EQ(offer->password, "c2VjcmV0");
  EXPECT_EQ(offer->peer, "192.0.2.7:50123");
  EXPECT_EQ(offer->expires_at, "2027-01-01T04:00:00Z");
  EXPECT_EQ(offer->token.Find("signature")->AsString(), "x");
}

TEST(LiveOffer, MalformedOffersSayWhat) {
  // A member of the wrong type is reported as absent: port "443" in quotes gives "no port", and
  // peer 7 gives "no peer". A number that is no port gets its own message: 0 and 65536 lie just
  // outside 1 to 65535, and 4.5 is not whole.
  const struct {
    std::string text;
    std::string says;
  } cases[] = {
      {"[]", "not an object"},
      {With("relay", ""), "no relay"},
      {With("relay", R"("relay-1")"), "no relay"},
      {With("relay", R"({"host":"r","tls_name":"r"})"), "no port"},
      {With("relay", R"({"host":"r","port":0,"tls_name":"r"})"), "the port is not a port number"},
      {With("relay", R"({"host":"r","port":65536,"tls_name":"r"})"), "the port is not a port number"},
      {With("relay", R"({"host":"r","port":4.5,"tls_name":"r"})"), "the port is not a port number"},
      {With("relay", R"({"host":"r","port":"443","tls_name":"r"})"), "no port"},
      {With("relay", R"({"port":443,"tls_name":"r"})"), "no host"},
      {With("relay", R"({"host":"r","port":443})"), "no tls_name"},
      {With("username", ""), "no username"},
      {With("password", R"("")"), "no password"},
      {With("peer", "7"), "no peer"},
      {With("peer", R"("1.2.3.4:5\n")"), "peer has a control character"},
      {With("username", "\"" + std::string(600, 'u') + "\""), "username is too long"},
      {With("expires_at", ""), "no expires_at"},
      {With("token", R"("eyJ")"), "no token"},
      {With("token", ""), "no token"},
  };
  for (const auto& c : cases) {
    auto parsed = json::Parse(c.text);
    // Each case must be valid JSON, so that the refusal comes from ReadLiveOffer and not from the
    // parser.
    ASSERT_TRUE(parsed) << c.text;
    auto offer = ReadLiveOffer(*parsed);
    ASSERT_FALSE(offer) << c.text;
    EXPECT_THAT(offer.error().Text(), HasSubstr("portal: the live offer is malformed: " + c.says)) << c.text;
  }
}

TEST(LiveOffer, TheJoinCarriesTheOfferAndStillJoinsWhenItIsMalformed) {
  static const testing::TestSigner signer;
  for (const bool good : {true, false}) {
    // The bad round loses just "peer". The envelope is still signed correctly and the password is
    // still in the offer, so the log check at the end of the loop means something in both rounds.
    const std::string live = good ? std::string(kOffer) : With("peer", "");
    // The handler reads live by reference; live is declared before the server and so outlives it.
    testing::CannedServer server([&](const std::string&) {
      return testing::CannedServer::Response(
          200, signer.Envelope(R"({"server_time":")" + base::FormatRfc3339(std::chrono::system_clock::now()) +
                               R"(","state":"joined","case":"C-1","capability":"view","live":)" + live + "}"));
    });
    testing::CaptureLogger log;
    Client client{server.URL(), signer.PublicKey(), "m-1", {}, &log};
    Outcome o = client.Join({}, "", "123456789");
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.live.has_value(), good);
    if (good) {
      EXPECT_EQ(o.live->peer, "192.0.2.7:50123");
      EXPECT_EQ(o.live_error, "");
    } else {
      // The reason is reported twice, in the outcome for the caller and in the log, while ok stays
      // true.
      EXPECT_THAT(o.live_error, HasSubstr("no peer"));
      EXPECT_THAT(AllOf(log), HasSubstr("no peer"));
    }
    // The credential's password is not the log's.
    EXPECT_THAT(AllOf(log), ::testing::Not(HasSubstr("c2VjcmV0")));
  }
}

}  // namespace
}  // namespace varnolt::portal
