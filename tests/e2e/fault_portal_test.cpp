// The agent binary against a portal that fails: down, silent, answering garbage, answering without
// end, or presenting a certificate nobody trusts. Every fault goes through a join from the window's
// API, and the customer sees one clear outcome; the agent keeps running and joins once the portal
// works again. A termination signal during a join ends the run without waiting for the portal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <future>
#include <thread>

#include "src/base/json.h"
#include "tests/support/agent_window.h"
#include "tests/support/fault_portal.h"
#include "tests/support/signer.h"

namespace varnolt {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// A join reply or a state snapshot, read as the page reads it.
struct Reply {
  long status = 0;
  bool ok = false;
  std::string session, message, reason;
};

Reply Read(const testing::HttpReply& http) {
  Reply r;
  r.status = http.status;
  auto doc = json::Parse(http.body);
  if (!doc) return r;
  if (const json::Value* ok = doc->Find("ok")) r.ok = ok->AsBool();
  r.session = doc->StringOr("session");
  r.message = doc->StringOr("message");
  r.reason = doc->StringOr("reason");
  return r;
}

std::string UtcStamp(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Counts the non-overlapping occurrences of needle in text.
std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// Peak resident memory of a process in KiB, from /proc; 0 when it cannot be read.
long PeakResidentKiB(pid_t pid) {
  const std::string status = testing::ReadText("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::stol(status.substr(at + 6));
}

// What the customer reads, by reason.
constexpr std::string_view kUntrusted = "untrusted";
constexpr std::string_view kUnreachable = "unreachable";
constexpr std::string_view kMsgUnverified =
    "ZORV's answer could not be verified, so it was not trusted. Try again in a moment; if it keeps happening, tell "
    "your engineer.";
constexpr std::string_view kMsgNotUnderstood =
    "ZORV answered in a way this version of the program does not understand. Ask your engineer for the latest "
    "version.";
constexpr std::string_view kMsgUnreachable = "Could not reach ZORV. Check the internet connection and try again.";

constexpr std::string_view kJoinBody = R"({"caseNumber":"C-7","code":"123 456-789"})";

class PortalFault : public ::testing::Test {
 protected:
  void StartAgent(const std::string& portal_url) {
    agent_ = std::make_unique<testing::AgentWindow>(dir_.Path(), testing::AgentSetup{portal_url, signer_.PublicKey()});
    ASSERT_TRUE(agent_->Open()) << agent_->Stderr();
  }

  // A fresh, signed acceptance, the way the portal answers a valid code.
  std::string Accepted() const {
    return signer_.Envelope(R"({"capability":"view","case":"C-7","company":"Acme Ltd","server_time":")" +
                            UtcStamp(std::chrono::system_clock::now()) + R"(","session_id":"s-1","state":"joined"})");
  }

  Reply Join() { return Read(agent_->Api("POST", "/api/join", std::string(kJoinBody))); }
  Reply State() { return Read(agent_->Api("GET", "/api/state")); }

  // With the portal working again the same run joins, so the fault left nothing stuck behind.
  void ExpectJoinsOnceThePortalWorks(testing::FaultPortal& portal) {
    portal.Answer(testing::FaultPortal::Response(200, Accepted()));
    // The failed join's turn ended with its work, before its reply reached the client.
    Reply joined = Join();
    EXPECT_TRUE(joined.ok) << joined.message;
    EXPECT_EQ(joined.session, "joining");
    EXPECT_EQ(State().message, "Your engineer has been told. Waiting for them to connect.");
  }

  // The customer's view of a failed join: the reply, then the window's state.
  void ExpectFailure(const Reply& reply, std::string_view reason, std::string_view message) {
    EXPECT_EQ(reply.status, 200);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.reason, reason);
    EXPECT_EQ(reply.message, message);
    const Reply state = State();
    EXPECT_EQ(state.status, 200) << "the window stopped answering";
    EXPECT_EQ(state.session, "error");
    EXPECT_EQ(state.reason, reason);
    EXPECT_EQ(state.message, message);
  }

  testing::TempDir dir_;
  testing::TestSigner signer_;
  std::unique_ptr<testing::AgentWindow> agent_;
};

TEST_F(PortalFault, GarbageAnswersAreNeverTrustedAndTheNextGoodAnswerJoins) {
  testing::FaultPortal portal;
  StartAgent(portal.URL());
  const testing::TestSigner stranger;
  const std::string now = UtcStamp(std::chrono::system_clock::now());
  const std::string hour_ago = UtcStamp(std::chrono::system_clock::now() - 1h);
  const std::string genuine = R"({"capability":"control","case":"C-7","company":"Acme Ltd","server_time":")" + now +
                              R"(","session_id":"s-1","state":"joined"})";
  std::string forged = signer_.Envelope(genuine);
  forged.replace(forged.find("Acme Ltd"), 8, "Evil Ltd");

  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string_view reason, message;
    std::string log;  // the line the agent writes about it
  };
  const Case cases[] = {
      {"not JSON", 200, "<html><body>502 Bad Gateway</body></html>", kUntrusted, kMsgUnverified,
       "portal: join answer not trusted: portal: bad portal response: "},
      {"empty body", 200, "", kUntrusted, kMsgUnverified,
       "portal: join answer not trusted: portal: bad portal response: "},
      {"JSON without a signature", 200, R"({"data":)" + genuine + "}", kUntrusted, kMsgUnverified,
       "portal: join answer not trusted: malformed signed envelope\n"},
      {"signed by another key", 200, stranger.Envelope(genuine), kUntrusted, kMsgUnverified,
       "portal: join answer not trusted: portal response signature invalid\n"},
      {"data changed after signing", 200, forged, kUntrusted, kMsgUnverified,
       "portal: join answer not trusted: portal response signature invalid\n"},
      {"signature not base64", 200, R"({"data":)" + genuine + R"(,"signature":"%%%"})", kUntrusted, kMsgUnverified,
       "portal: join answer not trusted: invalid signature encoding: "},
      {"signed list instead of a record", 200, signer_.Envelope(R"(["joined"])"), kUntrusted, kMsgUnverified,
       "portal: join answer not trusted: portal: malformed response data: "},
      {"signed without server_time", 200, signer_.Envelope(R"({"state":"joined"})"), kUntrusted, kMsgUnverified,
       "portal: join answer not trusted: portal: response lacks server_time; it may be stale or forged\n"},
      {"signed an hour ago", 200, signer_.Envelope(R"({"server_time":")" + hour_ago + R"(","state":"joined"})"),
       kUntrusted, kMsgUnverified,
       "portal: join answer not trusted: portal: response is stale (server_time too old); possible replay\n"},
      {"signed state in capitals", 200, signer_.Envelope(R"({"server_time":")" + now + R"(","state":"JOINED"})"),
       kUntrusted, kMsgNotUnderstood, "portal: join answer had state \"JOINED\", which this version does not know\n"},
      {"signed without state", 200, signer_.Envelope(R"({"server_time":")" + now + R"("})"), kUntrusted,
       kMsgNotUnderstood, "portal: join answer had state \"\", which this version does not know\n"},
      {"good answer behind an error status", 500, signer_.Envelope(genuine), kUnreachable, kMsgUnreachable,
       "portal: join answered HTTP 500, not an answer from the portal itself\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    portal.Answer(testing::FaultPortal::Response(c.status, c.body));
    const std::size_t seen = Count(agent_->Stderr(), c.log);
    ExpectFailure(Join(), c.reason, c.message);
    EXPECT_EQ(Count(agent_->Stderr(), c.log), seen + 1) << agent_->Stderr();
    EXPECT_THAT(agent_->Stderr(), HasSubstr("ui: join not accepted (" + std::string(c.reason) + ")\n"));
    ExpectJoinsOnceThePortalWorks(portal);
  }
  // Nothing untrusted ever became a session: only the good answers registered one.
  EXPECT_EQ(Count(agent_->Stderr(), "main: session "), std::size(cases)) << agent_->Stderr();
  EXPECT_THAT(agent_->Stderr(), Not(HasSubstr("Evil Ltd")));
}

TEST_F(PortalFault, APortalThatIsDownIsUnreachableUntilItComesUp) {
  testing::FaultPortal portal(/*up=*/false);
  StartAgent(portal.URL());
  ExpectFailure(Join(), kUnreachable, kMsgUnreachable);
  EXPECT_THAT(agent_->Stderr(), HasSubstr("portal: join request failed: POST \"" + portal.URL() +
                                          "/api/v1/session\": Failed to connect to 127.0.0.1 port "));
  EXPECT_THAT(agent_->Stderr(), HasSubstr("ui: join not accepted (unreachable)\n"));
  EXPECT_EQ(portal.Requests(), 0);

  portal.Up();
  ExpectJoinsOnceThePortalWorks(portal);
}

TEST_F(PortalFault, ASilentPortalEndsTheJoinAtTheTimeOutWhileTheWindowKeepsAnswering) {
  testing::FaultPortal portal;
  portal.Silent();
  StartAgent(portal.URL());

  const auto started = std::chrono::steady_clock::now();
  auto join = std::async(std::launch::async, [this] {
    testing::HttpClient own;
    return Read(agent_->Api(own, "POST", "/api/join", std::string(kJoinBody)));
  });
  ASSERT_TRUE(testing::WaitUntil([&] { return portal.Requests() == 1; })) << agent_->Stderr();

  // While the portal sits on the request, every poll of the window is answered with the join's
  // progress, and a second code is told to wait rather than queued behind the first.
  int answered_while_waiting = 0;
  while (join.wait_for(500ms) == std::future_status::timeout) {
    const Reply state = State();
    if (join.wait_for(0s) == std::future_status::ready) break;
    EXPECT_EQ(state.status, 200);
    EXPECT_EQ(state.session, "joining");
    EXPECT_EQ(state.message, "Checking the code with ZORV...");
    if (state.session == "joining") ++answered_while_waiting;
  }
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(answered_while_waiting, 20) << "polls waited for the join instead of being answered";

  ExpectFailure(join.get(), kUnreachable, kMsgUnreachable);
  EXPECT_GE(took, 19s);
  EXPECT_LE(took, 30s);
  EXPECT_THAT(agent_->Stderr(),
              HasSubstr("portal: join request failed: POST \"" + portal.URL() + "/api/v1/session\": "));
  ExpectJoinsOnceThePortalWorks(portal);
}

TEST_F(PortalFault, ATerminationSignalDuringAJoinEndsTheRunAtOnceAndKeepsTheStateFiles) {
  testing::FaultPortal portal;
  portal.Silent();
  StartAgent(portal.URL());
  ASSERT_EQ(agent_->Api("POST", "/api/terms", R"({"accepted":true})").status, 200);
  ASSERT_EQ(agent_->Api("POST", "/api/lang", R"({"lang":"hi"})").status, 200);
  const std::string state_dir = agent_->StateDir();
  const std::string terms = testing::ReadText(state_dir + "/terms_accepted");
  const std::string machine_id = testing::ReadText(state_dir + "/machine_id");

  auto join = std::async(std::launch::async, [this] {
    testing::HttpClient own;
    return agent_->Api(own, "POST", "/api/join", std::string(kJoinBody));
  });
  ASSERT_TRUE(testing::WaitUntil([&] { return portal.Requests() == 1; })) << agent_->Stderr();
  // A second code is told to wait rather than queued behind the first.
  const Reply second = Join();
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.reason, "busy");
  EXPECT_EQ(second.message, "Still checking the last code. Wait a moment.");
  EXPECT_EQ(portal.Requests(), 1) << "the second code reached the portal";

  // The signal does not wait for the portal's 20-second time-out.
  agent_->Process().Signal(SIGTERM);
  EXPECT_EQ(agent_->Process().Wait(10s), 0) << agent_->Stderr();
  EXPECT_EQ(join.wait_for(5s), std::future_status::ready) << "the page's join request was left hanging";

  const std::string log = testing::ReadText(state_dir + "/varnolt.log");
  // The way out cancels the portal call instead of waiting for it; the customer gets no verdict.
  const std::string cancelled =
      "portal: join request failed: POST \"" + portal.URL() + "/api/v1/session\": request cancelled\n";
  const auto shutdown_at = log.find("main: shutdown requested; stopping agent\n");
  EXPECT_NE(shutdown_at, std::string::npos) << log;
  EXPECT_NE(log.find(cancelled), std::string::npos) << log;
  EXPECT_LT(shutdown_at, log.find(cancelled)) << log;
  EXPECT_THAT(log, Not(HasSubstr("ui: code accepted")));
  EXPECT_EQ(testing::ReadText(state_dir + "/terms_accepted"), terms);
  EXPECT_EQ(testing::ReadText(state_dir + "/lang"), "hi\n");
  EXPECT_EQ(testing::ReadText(state_dir + "/machine_id"), machine_id);
  for (const auto& e : fs::directory_iterator(state_dir)) {
    EXPECT_THAT(e.path().filename().string(), ::testing::AnyOf("machine_id", "lang", "terms_accepted", "varnolt.log"));
  }
}

TEST_F(PortalFault, AnEndlessAnswerIsCutAtTheCapAndTheAgentStaysSmall) {
  testing::FaultPortal portal;
  constexpr std::uint64_t kGiB = 1ull << 30;
  portal.Flood(kGiB);
  StartAgent(portal.URL());
  const pid_t pid = agent_->Process().Pid();
  const long before = PeakResidentKiB(pid);
  ASSERT_GT(before, 0);

  // The cut-off envelope does not read, so the answer is one that could not be verified.
  ExpectFailure(Join(), kUntrusted, kMsgUnverified);
  // Exactly the cap was read: the envelope runs out at its last byte.
  EXPECT_THAT(agent_->Stderr(), HasSubstr("portal: join answer not trusted: portal: bad portal response: json: "
                                          "unexpected end of input at offset 1048576\n"));
  ASSERT_TRUE(testing::WaitUntil([&] { return portal.FloodDropped(); }, 10s))
      << "the agent kept the connection open; sent " << portal.FloodSent();
  EXPECT_LT(portal.FloodSent(), 64ull << 20) << "the agent read far past its cap";

  const long after = PeakResidentKiB(pid);
  EXPECT_LT(after - before, 32 * 1024) << "peak resident memory grew from " << before << " KiB to " << after;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(after, 64 * 1024) << "KiB at peak";
#endif
  ExpectJoinsOnceThePortalWorks(portal);
}

TEST_F(PortalFault, APortalWithAnUntrustedCertificateIsUnreachable) {
  fs::create_directories(dir_ / "portal");
  testing::Child portal(std::string(VARNOLT_BINARY_DIR) + "/varnolt-devportal",
                        {"serve", "--tls", "--cert-out", dir_ / "portal.pem", "--port-file", dir_ / "portal.url"}, {},
                        dir_ / "portal");
  const std::string url_file = dir_ / "portal.url";
  ASSERT_TRUE(testing::WaitUntil([&] { return fs::exists(url_file) && fs::file_size(url_file) > 0; }))
      << portal.Stderr();
  const std::string url = testing::ReadText(dir_ / "portal.url");
  ASSERT_EQ(url.rfind("https://", 0), 0u) << url;

  // No CURL_CA_BUNDLE: the portal's own certificate is trusted by nothing the agent knows.
  StartAgent(url);
  ExpectFailure(Join(), kUnreachable, kMsgUnreachable);
  EXPECT_THAT(agent_->Stderr(), HasSubstr("portal: join request failed: POST \"" + url + "/api/v1/session\": "));
  EXPECT_THAT(agent_->Stderr(), HasSubstr("SSL certificate problem"));
  EXPECT_EQ(State().status, 200);
  EXPECT_EQ(agent_->Process().Wait(0ms), -1) << "the agent ended";
  portal.Signal(SIGTERM);
}

}  // namespace
}  // namespace varnolt
