// The join against real loopback servers: every row of the failure table, and the request itself.
#include "src/portal/join.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/base/rfc3339.h"
#include "tests/support/canned_server.h"
#include "tests/support/capture_logger.h"
#include "tests/support/signer.h"

namespace varnolt::portal {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Built on first use and shared by all tests here, so the key given to a fixture's client matches
// the one that signs in Answer.
const testing::TestSigner& Signer() {
  static const testing::TestSigner signer;
  return signer;
}

// Answers must carry the current time because the client refuses a stale server_time.
std::string Now() { return base::FormatRfc3339(std::chrono::system_clock::now()); }

// A signed answer with a fresh server time and the given members.
std::string Answer(const std::string& members) {
  // The comma is added only when members follow: Answer("") gives an object with server_time
  // alone, which is still valid JSON.
  return Signer().Envelope(R"({"server_time":")" + Now() + "\"" + (members.empty() ? "" : ",") + members + "}");
}

// A server, a log and a client wired together. The client points at the log inside the same
// object, so a fixture must stay where it was built and not be copied.
struct Fixture {
  explicit Fixture(testing::CannedServer::Handler h) : server(std::move(h)) {
    // The extra slashes must be trimmed by the client; the exact request line expected in the
    // first test would otherwise not match.
    client.portal_url = server.URL() + "//";
    client.public_key_b64 = Signer().PublicKey();
    client.machine_id = "m-1";
    client.logger = &log;
  }
  // The default stop token can never be stopped, so joins made through here end by an answer, an
  // error or the time-out.
  Outcome Join(std::string_view case_number, std::string_view code) { return client.Join({}, case_number, code); }

  testing::CannedServer server;
  testing::CaptureLogger log;
  Client client;
};

// The headers end at the first blank line; the 4 skips its two CRLF pairs. The request must
// contain one.
std::string BodyOf(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

TEST(Join, AcceptedAnswerBecomesTheOutcomeAndTheRequestIsExact) {
  Fixture f([](const std::string&) {
    return testing::CannedServer::Response(
        200,
        Answer(
            R"("state":"joined","case":"C-1001","session_id":"S-9","company":"Acme <Ltd>","capability":" Control ")"));
  });
  // The case is trimmed at both ends, while the code loses spaces, hyphens, tabs and the no-break
  // space (C2 A0) wherever they stand, leaving 123456789.
  Outcome o = f.Join("  C-7 ", " 123-456\t789\xc2\xa0");
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.reason, "");
  EXPECT_EQ(o.message, "");
  EXPECT_EQ(o.code, "123456789");
  EXPECT_EQ(o.case_number, "C-1001");  // the portal's, not the typed one
  EXPECT_EQ(o.session_id, "S-9");
  EXPECT_EQ(o.company, "Acme <Ltd>");
  // The portal sent " Control ": the capability is trimmed and lower-cased before it is reported.
  EXPECT_EQ(o.capability, "control");
  EXPECT_THAT(f.log.Lines(), IsEmpty());

  auto requests = f.server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(requests[0], StartsWith("POST /api/v1/session HTTP/1.1\r\n"));
  EXPECT_THAT(requests[0], HasSubstr("\r\nContent-Type: application/json\r\n"));
  EXPECT_THAT(requests[0], HasSubstr("\r\nUser-Agent: ZORV-Calvenor/1.1.0\r\n"));
  // Compared as text, so the order of the members and the lack of spaces are fixed along with the
  // values.
  EXPECT_EQ(BodyOf(requests[0]), R"({"action":"join","case":"C-7","code":"123456789","machine_id":"m-1"})");
}

TEST(Join, BlankCaseIsLeftOutAndEmptyMachineIDIsStillSent) {
  Fixture f([](const std::string&) { return testing::CannedServer::Response(200, Answer(R"("state":"joined")")); });
  f.client.machine_id = "";
  // The case trims to nothing and its member is dropped from the body. The code keeps its letter
  // case, as only white space and hyphens are removed.
  Outcome o = f.Join(" \t ", "AbC");
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.case_number, "");
  // The answer names no capability, and a missing one counts as view.
  EXPECT_EQ(o.capability, "view");
  EXPECT_EQ(BodyOf(f.server.Requests().at(0)), R"({"action":"join","code":"AbC","machine_id":""})");
}

struct OutcomeCase {
  const char* name;
  std::string response;  // raw HTTP
  std::string reason;
  std::string message;
  // A filled prefix also demands that exactly one line was logged.
  std::string log_prefix;  // empty: nothing logged
};

TEST(Join, OutcomesForEachKindOfAnswer) {
  using S = testing::CannedServer;
  // Properly signed, fresh and "joined", so only its length can spoil it. The padding of 1,200,000
  // bytes passes 1 MiB (1,048,576), the body is cut inside the string, and the parser meets an
  // unexpected end.
  const std::string big = Signer().Envelope(R"({"server_time":")" + Now() + R"(","state":"joined","pad":")" +
                                            std::string(1200000, 'x') + "\"}");
  // Three reasons divide the rows. A verified refusal is "refused"; a 200 that fails verification
  // or has an unknown state is "untrusted"; any other status or a broken transfer is
  // "unreachable". The signed 201 shows that the status is judged before the content.
  const OutcomeCase cases[] = {
      {"refused with the portal's sentence",
       S::Response(200, Answer(R"("state":"refused","message":"  Code expired. ")")), "refused", "Code expired.", ""},
      {"refused with a blank sentence", S::Response(200, Answer(R"("state":"refused","message":" \n ")")), "refused",
       std::string(kMsgRefusedDefault), ""},
      {"refused without a sentence", S::Response(200, Answer(R"("state":"refused","message":7)")), "refused",
       std::string(kMsgRefusedDefault), ""},
      {"state in capitals", S::Response(200, Answer(R"("state":"JOINED")")), "untrusted",
       std::string(kMsgNotUnderstood), "portal: join answer had state \"JOINED\", which this version does not know"},
      {"no state", S::Response(200, Answer("")), "untrusted", std::string(kMsgNotUnderstood),
       "portal: join answer had state \"\", which this version does not know"},
      {"unsigned", S::Response(200, R"({"data":{"state":"joined"}})"), "untrusted", std::string(kMsgUnverified),
       "portal: join answer not trusted: malformed signed envelope"},
      {"not JSON", S::Response(200, "<html>", "text/html"), "untrusted", std::string(kMsgUnverified),
       "portal: join answer not trusted: portal: bad portal response: json: "},
      {"stale", S::Response(200, Signer().Envelope(R"({"server_time":"2020-01-01T00:00:00Z","state":"joined"})")),
       "untrusted", std::string(kMsgUnverified), "portal: join answer not trusted: portal: response is stale"},
      {"longer than 1 MiB", S::Response(200, big), "untrusted", std::string(kMsgUnverified),
       "portal: join answer not trusted: portal: bad portal response: json: unexpected end"},
      {"status 201", S::Response(201, Answer(R"("state":"joined")")), "unreachable", std::string(kMsgUnreachable),
       "portal: join answered HTTP 201, not an answer from the portal itself"},
      {"status 204", "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", "unreachable",
       std::string(kMsgUnreachable), "portal: join answered HTTP 204, not an answer from the portal itself"},
      {"status 500", S::Response(500, "oops"), "unreachable", std::string(kMsgUnreachable),
       "portal: join answered HTTP 500, not an answer from the portal itself"},
      {"body cut short", "HTTP/1.1 500 X\r\nContent-Length: 100\r\n\r\nonly this", "unreachable",
       std::string(kMsgUnreachable), "portal: join answer could not be read: "},
      {"no answer at all", "", "unreachable", std::string(kMsgUnreachable), "portal: join request failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each row gives it an empty log, so the count of lines below belongs to
    // this row alone.
    Fixture f([&](const std::string&) { return c.response; });
    Outcome o = f.Join("", "111 222 333");
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.reason, c.reason);
    EXPECT_EQ(o.message, c.message);
    // The normalized code is reported on failure too.
    EXPECT_EQ(o.code, "111222333");
    // The joined string is empty only if all four members are, so a failure carries no session
    // details.
    EXPECT_EQ(o.case_number + o.session_id + o.company + o.capability, "");
    auto lines = f.log.Lines();
    if (c.log_prefix.empty()) {
      EXPECT_THAT(lines, IsEmpty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_THAT(lines[0], StartsWith(c.log_prefix));
    }
  }
}

TEST(Join, EmptyCodeSendsNothing) {
  Fixture f([](const std::string&) { return std::string(); });
  // Nothing remains after normalizing, so the join is refused locally: no request, no log line,
  // and the code reported is empty.
  Outcome o = f.Join("C-1", " -\t- \xc2\xa0");
  EXPECT_EQ(o.reason, "refused");
  EXPECT_EQ(o.message, kMsgTypeCode);
  EXPECT_EQ(o.code, "");
  EXPECT_THAT(f.server.Requests(), IsEmpty());
  EXPECT_THAT(f.log.Lines(), IsEmpty());
}

TEST(Join, WithoutAKeyEveryAnswerIsUntrustedButTheRequestGoesOut) {
  Fixture f([](const std::string&) { return testing::CannedServer::Response(200, Answer(R"("state":"joined")")); });
  f.client.public_key_b64 = "";
  Outcome o = f.Join("", "123456789");
  EXPECT_EQ(o.reason, "untrusted");
  // The key is looked at only once an answer is there, so a missing key does not hold back the
  // request.
  EXPECT_EQ(f.server.Requests().size(), 1u);
  EXPECT_THAT(f.log.Lines().at(0), StartsWith("portal: join answer not trusted: no portal public key configured"));
}

TEST(Join, AnswerSignedByAnotherKeyIsUntrusted) {
  // A second signer with a key of its own. The envelope is well formed and fresh, so the signature
  // is the only thing wrong.
  testing::TestSigner other;
  Fixture f([&](const std::string&) {
    return testing::CannedServer::Response(200,
                                           other.Envelope(R"({"server_time":")" + Now() + R"(","state":"joined"})"));
  });
  Outcome o = f.Join("", "123456789");
  EXPECT_EQ(o.reason, "untrusted");
  EXPECT_THAT(f.log.Lines().at(0), HasSubstr("signature invalid"));
}

TEST(Join, UnreachableWhenNothingListensTimesOutOrIsCancelled) {
  {  // nothing listening: take a port, then free it
    int port = 0;
    {
      testing::CannedServer gone([](const std::string&) { return std::string(); });
      port = gone.Port();
    }
    testing::CaptureLogger log;
    // The port was just released by the server above, so the connection finds no listener.
    Client c{"http://127.0.0.1:" + std::to_string(port), Signer().PublicKey(), "m", 0s, &log};
    EXPECT_EQ(c.Join({}, "", "123456789").reason, "unreachable");
    EXPECT_THAT(log.Lines().at(0), StartsWith("portal: join request failed: "));
  }
  {  // a portal slower than the time-out
    Fixture f([](const std::string&) {
      std::this_thread::sleep_for(1500ms);
      return testing::CannedServer::Response(200, Answer(R"("state":"joined")"));
    });
    // The handler sleeps 1500 ms, so a limit of 200 ms runs out well before the answer.
    f.client.http_timeout = 200ms;
    EXPECT_EQ(f.Join("", "123456789").reason, "unreachable");
    EXPECT_THAT(f.log.Lines().at(0), StartsWith("portal: join request failed: "));
  }
  {  // the caller's context ends
    Fixture f([](const std::string&) {
      std::this_thread::sleep_for(1500ms);
      return testing::CannedServer::Response(200, Answer(R"("state":"joined")"));
    });
    std::stop_source ctx;
    // Stopped before the join starts. The caller sees the same reason and log prefix as for a
    // time-out.
    ctx.request_stop();
    EXPECT_EQ(f.client.Join(ctx.get_token(), "", "123456789").reason, "unreachable");
    EXPECT_THAT(f.log.Lines().at(0), StartsWith("portal: join request failed: "));
  }
}

// These URLs fail before anything can be sent. The user gets the same outcome as for a dead
// portal, but unlike a failed request it is not logged.
TEST(Join, AMalformedPortalURLIsUnreachableWithoutALogLine) {
  for (std::string url : {"::not a url", "ftp://127.0.0.1/", ""}) {
    testing::CaptureLogger log;
    Client c{url, Signer().PublicKey(), "m", 0s, &log};
    EXPECT_EQ(c.Join({}, "", "123456789").reason, "unreachable") << url;
    EXPECT_THAT(log.Lines(), IsEmpty()) << url;
  }
}

TEST(Join, WithoutALoggerOutcomesAreTheSame) {
  // A status of 500 is an outcome that would be logged, so this takes the path where a null logger
  // matters.
  Fixture f([](const std::string&) { return testing::CannedServer::Response(500, ""); });
  f.client.logger = nullptr;
  EXPECT_EQ(f.Join("", "123456789").reason, "unreachable");
}

TEST(NormalizeCode, RemovesWhiteSpaceAndHyphensOnly) {
  // Beyond ASCII white space this holds U+0085, U+00A0, U+2003 and U+3000. The literal is split
  // before the 9 because a hex escape would swallow it as another digit.
  EXPECT_EQ(NormalizeCode(" 12-3\t4\n5\v6\f7\r8\xc2\x85"
                          "9\xc2\xa0\xe2\x80\x83\xe3\x80\x80-"),
            "123456789");
  EXPECT_EQ(NormalizeCode("aB_c\xe2\x80\x90"), "aB_c\xe2\x80\x90");  // U+2010 is not a hyphen-minus
  // Normalizing twice changes nothing, so a code taken from an outcome can be passed in again.
  EXPECT_EQ(NormalizeCode(NormalizeCode(" 1 2 ")), NormalizeCode(" 1 2 "));
  // A byte that is not valid UTF-8 is kept as it is, while the space after it is still removed.
  EXPECT_EQ(NormalizeCode("\xff 1"),
            "\xff"
            "1");
}

TEST(NormalizeCapability, ControlOrView) {
  EXPECT_EQ(NormalizeCapability("control"), "control");
  EXPECT_EQ(NormalizeCapability(" CONTROL\n"), "control");
  // The whole word must match after trimming and lower-casing; a longer word that begins with it
  // falls back to view, as does an empty one.
  EXPECT_EQ(NormalizeCapability("controls"), "view");
  EXPECT_EQ(NormalizeCapability(""), "view");
  EXPECT_EQ(NormalizeCapability("view"), "view");
}

}  // namespace
}  // namespace varnolt::portal
