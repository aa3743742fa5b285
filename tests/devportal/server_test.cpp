// The development portal over loopback, as the agent sees it: signed answers, single-use codes,
// the development endpoints, HTTP errors, limits and TLS.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "src/base/base64.h"
#include "src/base/crypto.h"
#include "src/base/json.h"
#include "src/base/rfc3339.h"
#include "tests/devportal/http_client.h"
#include "tests/support/temp_dir.h"
#include "tools/devportal/portal.h"
#include "tools/devportal/server.h"

namespace varnolt::devportal {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using namespace std::chrono_literals;

// 2026-12-15T05:30:13Z
constexpr std::chrono::sys_seconds kStart{std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + 5h + 30min + 13s};

// Collects member names without their order, so a test can pin the exact members of an answer and
// notice an additional one.
std::set<std::string> Names(const json::Value& object) {
  std::set<std::string> names;
  for (const auto& m : object.Members()) names.insert(m.name);
  return names;
}

// Runs a portal and its HTTP server inside the test process and talks to them over loopback. A
// test calls Start first, since the helpers use the portal, the server and the public key that it
// sets up. Codes come straight from the portal object, while joins go through HTTP and have their
// signature checked. Time moves only when a test changes elapsed_, and the server's log lines are
// gathered under a mutex.
class DevPortalTest : public ::testing::Test {
 protected:
  // The log members are declared after server_ and so are destroyed before it. Stopping here,
  // while all members still exist, keeps a late log line from touching a dead mutex or vector.
  ~DevPortalTest() override {
    if (server_) server_->Stop();
  }

  // (Re)starts the portal on a free port with a fresh key and the test's clock.
  void Start(PortalOptions options = {}, ServerOptions server_options = {}) {
    // Lets a test call Start repeatedly, for instance once for each option value. client_ and
    // elapsed_ carry over from one portal to the next.
    if (server_) server_->Stop();
    auto keys = base::Ed25519Generate();
    ASSERT_TRUE(keys.has_value());
    // Replaces any clock the caller passed. It reads elapsed_ on each call, so a test can move
    // time on a running portal; the member is atomic because the server may ask from another
    // thread.
    options.clock = [this] { return std::chrono::system_clock::time_point(kStart + std::chrono::seconds(elapsed_)); };
    auto portal = Portal::Create(std::make_unique<base::Ed25519KeyPair>(*keys), std::move(options));
    ASSERT_TRUE(portal.has_value()) << portal.error().Text();
    // Shared ownership, because the server needs the portal for its answers and the test calls
    // IssueCode on the same object.
    portal_ = std::shared_ptr<Portal>(std::move(*portal));
    server_options.log = [this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      // emplace_back copies the text, so the stored line does not depend on how long the view
      // stays valid.
      log_.emplace_back(line);
    };
    auto server = Server::Start(portal_, std::move(server_options));
    ASSERT_TRUE(server.has_value()) << server.error().Text();
    server_ = std::move(*server);
    // The agent is given the key as text; verify with what a person would copy.
    auto key = base::Base64Decode(PublicKeyBase64(portal_->Keys()));
    ASSERT_TRUE(key.has_value());
    public_key_ = *key;
  }

  // Goes past the HTTP interface to the portal itself. A failure is recorded with EXPECT, since
  // ASSERT cannot be used in a function that returns a value, and the empty string returned then
  // is refused as a missing code.
  std::string Issue(CodeGrant grant = {}) {
    auto code = portal_->IssueCode(grant);
    EXPECT_TRUE(code.has_value()) << code.error().Text();
    return code.value_or("");
  }

  // The method and the JSON content type are the defaults of HttpRequest. ca_file_ is empty except
  // in the TLS test.
  testing::HttpReply Post(const std::string& path, const std::string& body) {
    return client_.Send({.url = server_->URL() + path, .body = body, .ca_file = ca_file_});
  }

  // The data of a signed envelope, after checking its shape and its signature over the
  // canonical form of data.
  json::Value Verified(const testing::HttpReply& reply) {
    // Refusals pass through here too: the portal answers them with 200 and puts the verdict in the
    // signed state, not in the HTTP status.
    EXPECT_EQ(reply.status, 200) << reply.error << reply.body;
    EXPECT_THAT(reply.headers, HasSubstr("Content-Type: application/json"));
    auto envelope = json::Parse(reply.body);
    if (!envelope || !envelope->IsObject()) {
      ADD_FAILURE() << "not a JSON object: " << reply.body;
      // An empty value lets the caller go on: its own comparisons then fail without anything
      // dereferencing a missing envelope.
      return {};
    }
    EXPECT_EQ(Names(*envelope), (std::set<std::string>{"data", "signature"}));
    const json::Value* data = envelope->Find("data");
    auto signature = base::Base64Decode(envelope->StringOr("signature"));
    if (!data || !data->IsObject() || !signature) {
      ADD_FAILURE() << "malformed envelope: " << reply.body;
      return {};
    }
    // Built again from the parsed data, so spacing and member order in the envelope do not affect
    // the check.
    const std::string canonical = json::Canonical(*data);
    EXPECT_TRUE(base::Ed25519Verify(
        std::span(reinterpret_cast<const std::uint8_t*>(canonical.data()), canonical.size()), *signature, public_key_))
        << reply.body;
    return *data;
  }

  json::Value Join(const std::string& code, const std::string& case_id = {}) {
    json::Value body = json::Value::Object().Add("action", json::Value::String("join"));
    // An empty case_id leaves the member out altogether, which is not the same request as one with
    // an empty case.
    if (!case_id.empty()) body.Add("case", json::Value::String(case_id));
    body.Add("code", json::Value::String(code)).Add("machine_id", json::Value::String("M-test"));
    return Verified(Post("/api/v1/session", json::Compact(body)));
  }

  std::vector<std::string> Log() {
    // Returns a copy made under the lock, so callers can walk through it while the server goes on
    // logging.
    std::lock_guard lock(log_mu_);
    return log_;
  }

  std::atomic<long long> elapsed_{0};  // seconds since kStart on the portal's clock
  std::shared_ptr<Portal> portal_;
  std::unique_ptr<Server> server_;
  std::vector<std::uint8_t> public_key_;
  std::string ca_file_;
  testing::HttpClient client_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

TEST_F(DevPortalTest, JoinGrantsWhatTheCodeWasIssuedForAndConsumesIt) {
  Start();
  EXPECT_THAT(server_->URL(), ::testing::StartsWith("http://127.0.0.1:"));
  for (const std::string capability : {"view", "control"}) {
    SCOPED_TRACE(capability);
    const std::string case_id = "C-" + capability;
    const std::string code = Issue({case_id, "Acme Ltd", capability, 600s});
    ASSERT_THAT(code, MatchesRegex("[0-9]{9}"));

    // The answer names the code's case, whatever case the customer typed.
    const json::Value joined = Join(code, "C-typed-by-customer");
    EXPECT_EQ(Names(joined),
              (std::set<std::string>{"state", "case", "session_id", "company", "capability", "server_time"}));
    EXPECT_EQ(joined.StringOr("state"), "joined");
    EXPECT_EQ(joined.StringOr("case"), case_id);
    EXPECT_EQ(joined.StringOr("company"), "Acme Ltd");
    EXPECT_EQ(joined.StringOr("capability"), capability);
    // S- and 16 hex digits, which is 8 bytes.
    EXPECT_THAT(joined.StringOr("session_id"), MatchesRegex("S-[0-9a-f]{16}"));
    EXPECT_EQ(joined.StringOr("server_time"), "2026-12-15T05:30:13Z");

    // The second try gets the message for a used code and not the one for an unknown code, so the
    // portal remembers codes after they are consumed.
    const json::Value again = Join(code);
    // A refusal carries no session, company or capability.
    EXPECT_EQ(Names(again), (std::set<std::string>{"state", "message", "server_time"}));
    EXPECT_EQ(again.StringOr("state"), "refused");
    EXPECT_EQ(again.StringOr("message"), kUsedCode);

    // The code opens a session; it never reaches the log.
    for (const auto& line : Log()) EXPECT_THAT(line, Not(HasSubstr(code)));
  }
  // The line shows the case the code was issued for and only notes that the request differed; the
  // name the customer typed is not in it.
  EXPECT_THAT(Log(),
              ::testing::Contains("devportal: POST /api/v1/session -> joined C-view (the request named another case)"));
}

TEST_F(DevPortalTest, EveryJoinGetsItsOwnSessionAndCodesDiffer) {
  Start();
  std::set<std::string> codes, sessions;
  for (int i = 0; i < 20; ++i) {
    const std::string code = Issue();
    codes.insert(code);
    sessions.insert(Join(code).StringOr("session_id"));
  }
  // A repeated value would shrink the set. Failed joins would all give an empty session_id and
  // leave one entry, so the sizes cover success as well.
  EXPECT_EQ(codes.size(), 20u);
  EXPECT_EQ(sessions.size(), 20u);
}

TEST_F(DevPortalTest, RefusalsAreSignedAndSayWhy) {
  Start();
  const std::string code = Issue();
  // 123456789 becomes "123 456 789". The portal compares the code as sent, so the spaces make it
  // an unknown one.
  const std::string grouped = code.substr(0, 3) + " " + code.substr(3, 3) + " " + code.substr(6);
  // Only one code exists, so any other nine digits are unknown. The second choice covers the case
  // where the issued code is 000000000 itself.
  const std::string other = code == "000000000" ? "000000001" : "000000000";
  struct Case {
    std::string body;
    std::string_view message;
  };
  // The rows go from codes that nearly match, through bodies that cannot be read, to missing or
  // wrong actions and missing codes. A case of the wrong type makes the whole request unreadable,
  // while a code sent as a number counts as missing. Most rows carry the real code, to show that a
  // refusal leaves it usable.
  const Case cases[] = {
      {R"({"action":"join","code":")" + other + R"(","machine_id":"M"})", kUnknownCode},
      {R"({"action":"join","code":")" + code.substr(1) + R"(","machine_id":"M"})", kUnknownCode},
      {R"({"action":"join","code":")" + grouped + R"(","machine_id":"M"})", kUnknownCode},
      {"join " + code, kUnreadableRequest},
      {R"(["join",")" + code + R"("])", kUnreadableRequest},
      {R"({"action":"join","code":")" + code + R"(","case":7})", kUnreadableRequest},
      {R"({"code":")" + code + R"("})", kUnsupportedAction},
      {R"({"action":"leave","code":")" + code + R"("})", kUnsupportedAction},
      {R"({"action":"join","machine_id":"M"})", kMissingCode},
      {R"({"action":"join","code":"","machine_id":"M"})", kMissingCode},
      {R"({"action":"join","code":123456789,"machine_id":"M"})", kMissingCode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Verified also checks the signature, so even a body that is not JSON must get a signed
    // answer.
    const json::Value data = Verified(Post("/api/v1/session", c.body));
    EXPECT_EQ(data.StringOr("state"), "refused");
    EXPECT_EQ(data.StringOr("message"), c.message);
    EXPECT_EQ(data.StringOr("server_time"), "2026-12-15T05:30:13Z");
  }
  // None of those used the code up.
  EXPECT_EQ(Join(code).StringOr("state"), "joined");
}

TEST_F(DevPortalTest, CodesExpireByThePortalClock) {
  Start();
  // All three codes are issued at second 0. Each join needs its own, because a code joined once
  // would later be refused as used and not as expired.
  const std::string at_once = Issue({.lifetime = 0s});
  const std::string last_second = Issue({.lifetime = 60s});
  const std::string past = Issue({.lifetime = 60s});
  // A lifetime of 0 has run out at the moment of issue.
  EXPECT_EQ(Join(at_once).StringOr("message"), kExpiredCode);
  // With 60 s the code still works at second 59 and is refused at second 60: the expiry moment
  // itself is already too late. The refusal shows 05:30:13 + 60 s = 05:31:13.
  elapsed_ = 59;
  EXPECT_EQ(Join(last_second).StringOr("state"), "joined");
  elapsed_ = 60;
  const json::Value data = Join(past);
  EXPECT_EQ(data.StringOr("message"), kExpiredCode);
  EXPECT_EQ(data.StringOr("server_time"), "2026-12-15T05:31:13Z");
}

TEST_F(DevPortalTest, SkewMovesServerTimeButNotExpiry) {
  for (long long skew : {-7200LL, 86400LL}) {
    SCOPED_TRACE(skew);
    // The skew is fixed when the portal is created, so each value needs a new one.
    Start({.skew = std::chrono::seconds(skew)});
    // If the skewed time were compared with an expiry set by the real clock, the skew of 86400 s
    // would put this code far past its 60 s and the join would be refused.
    const json::Value joined = Join(Issue({.lifetime = 60s}));
    EXPECT_EQ(joined.StringOr("state"), "joined");
    auto shown = base::ParseRfc3339(joined.StringOr("server_time"));
    ASSERT_TRUE(shown.has_value()) << joined.StringOr("server_time");
    // -7200 s shows 03:30:13 on the same day, and 86400 s shows the same time a day later.
    EXPECT_EQ(*shown, kStart + std::chrono::seconds(skew));
  }
}

TEST_F(DevPortalTest, UpdateManifestIsSigned) {
  for (const std::string version : {"1.1.0", "2.0.0-rc.1"}) {
    SCOPED_TRACE(version);
    Start({.update_version = version});
    const json::Value data = Verified(Post("/api/v1/update", R"({"channel":"stable","current_version":"1.1.0"})"));
    // Unlike a join answer, the manifest has no server_time.
    EXPECT_EQ(Names(data), (std::set<std::string>{"version", "url", "sha256", "notes", "mandatory"}));
    EXPECT_EQ(data.StringOr("version"), version);
    EXPECT_EQ(data.StringOr("url"), "https://portal.example/downloads/zorv-varnolt-" + version);
    EXPECT_THAT(data.StringOr("sha256"), MatchesRegex("[0-9a-f]{64}"));
    EXPECT_NE(data.StringOr("notes"), "");
    ASSERT_NE(data.Find("mandatory"), nullptr);
    // Checked apart from the value, so that a member of another type cannot pass as false.
    EXPECT_TRUE(data.Find("mandatory")->IsBool());
    EXPECT_FALSE(data.Find("mandatory")->AsBool());
  }
  // The version ends up in a download URL: nothing that could change the URL's path or host.
  for (const std::string& bad :
       std::vector<std::string>{"", "1.2/../../evil", "1.2?x=1", "1.2 beta", std::string(33, '1')}) {
    auto keys = base::Ed25519Generate();
    ASSERT_TRUE(keys.has_value());
    // Versions are checked when the portal is created, so no server is needed here. The last one
    // has only digits, which leaves its 33 characters as the reason for refusal.
    EXPECT_FALSE(Portal::Create(std::make_unique<base::Ed25519KeyPair>(*keys), {.update_version = bad}).has_value())
        << bad;
  }
}

TEST_F(DevPortalTest, DevCodesEndpointIssuesWorkingCodesAndChecksItsInput) {
  Start();
  auto issued =
      Post("/dev/codes", R"({"case":"C-4001","company":"Beta GmbH","capability":"view","lifetime_seconds":600})");
  ASSERT_EQ(issued.status, 200) << issued.body;
  auto body = json::Parse(issued.body);
  ASSERT_TRUE(body.has_value()) << issued.body;
  // This answer is bare JSON with the code alone, not a signed envelope, and so it does not go
  // through Verified.
  EXPECT_EQ(Names(*body), std::set<std::string>{"code"});
  // Joining over HTTP shows that the issued code works and that the requested fields were stored
  // with it.
  const json::Value joined = Join(body->StringOr("code"));
  EXPECT_EQ(joined.StringOr("case"), "C-4001");
  EXPECT_EQ(joined.StringOr("company"), "Beta GmbH");
  EXPECT_EQ(joined.StringOr("capability"), "view");
  EXPECT_THAT(Log(), ::testing::Contains("devportal: POST /dev/codes -> issued a code for C-4001"));

  // An empty object is a valid request: each field left out takes its default, among them case
  // C-1001 and capability control.
  auto defaults = json::Parse(Post("/dev/codes", "{}").body);
  ASSERT_TRUE(defaults.has_value());
  const json::Value default_join = Join(defaults->StringOr("code"));
  EXPECT_EQ(default_join.StringOr("case"), "C-1001");
  EXPECT_EQ(default_join.StringOr("capability"), "control");

  // Lifetimes must be whole, non-negative numbers that fit: the row with twenty nines is beyond 64
  // bits. Names with spaces or control characters are refused too, as are an empty company and
  // bodies that are not objects.
  for (const std::string bad :
       {R"({"capability":"admin"})", R"({"lifetime_seconds":-1})", R"({"lifetime_seconds":1.5})",
        R"({"lifetime_seconds":"600"})", R"({"lifetime_seconds":99999999999999999999})", R"({"case":"C 1"})",
        R"({"case":"C-1\n"})", R"({"company":""})", R"({"company":"A\u0007B"})", R"({"company":7})", "[]",
        "not json"}) {
    const auto reply = Post("/dev/codes", bad);
    EXPECT_EQ(reply.status, 400) << bad;
    // A refused request must not hand out a code along with its error.
    EXPECT_THAT(reply.body, Not(HasSubstr("\"code\""))) << bad;
  }
}

TEST_F(DevPortalTest, HttpErrorsGetAClearStatus) {
  Start();
  // allow holds the value expected in the Allow header; empty means that the header is not
  // checked.
  struct Case {
    std::string method, path;
    std::vector<std::string> headers;
    std::string body;
    long status;
    std::string allow;
  };
  const std::vector<std::string> json_type{"Content-Type: application/json"};
  // The session endpoint answers 200 even to the body "x", since its refusal is a signed one,
  // while the update endpoint answers 400 to a body that is not an object. In the Expect row curl
  // holds the body back for up to 60 s but gives up after 30 s, so 200 shows that the server sent
  // its 100 Continue. The last two rows send a body of 65 KiB and a header of 9 KiB to go over the
  // size limits.
  const Case cases[] = {
      {"GET", "/api/v1/session", {}, "", 405, "POST"},
      {"PUT", "/api/v1/update", json_type, "{}", 405, "POST"},
      {"DELETE", "/dev/codes", {}, "", 405, "POST"},
      {"POST", "/dev/health", json_type, "{}", 405, "GET"},
      {"GET", "/api/v1/session/extra", {}, "", 404, ""},
      {"POST", "/secret-admin-page", json_type, "{}", 404, ""},
      {"POST", "/api/v1/session", {"Content-Type: text/plain"}, "{}", 415, ""},
      {"POST", "/api/v1/session", {"Content-Type: application/json; charset=utf-8"}, "x", 200, ""},
      {"POST", "/api/v1/update", json_type, "[1]", 400, ""},
      {"POST",
       "/api/v1/update",
       {"Content-Type: application/json", "Expect: 100-continue"},
       R"({"channel":"stable","padding":")" + std::string(4096, 'p') + R"("})",
       200,
       ""},
      {"POST", "/api/v1/session", json_type, std::string(65 * 1024, ' '), 413, ""},
      {"POST",
       "/api/v1/session",
       {"X-Filler: " + std::string(9 * 1024, 'a'), "Content-Type: application/json"},
       "{}",
       431,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " -> " + std::to_string(c.status));
    // A new client for each row means a new connection, so whatever an error does to one
    // connection cannot affect the next row.
    testing::HttpClient client;
    const auto reply =
        client.Send({.method = c.method, .url = server_->URL() + c.path, .body = c.body, .headers = c.headers});
    EXPECT_EQ(reply.status, c.status) << reply.error;
    if (!c.allow.empty()) {
      // The line ending pins the whole value: "POST, GET" would not match.
      EXPECT_THAT(reply.headers, HasSubstr("Allow: " + c.allow + "\r\n"));
    }
    // The unknown path must not be echoed in the error page.
    EXPECT_THAT(reply.body, Not(HasSubstr("secret")));
  }
  const auto health = client_.Send({.method = "GET", .url = server_->URL() + "/dev/health", .headers = {}});
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok");
  // Outside text in the log is quoted, so it cannot pass for a line of its own.
  EXPECT_THAT(Log(), ::testing::Contains("devportal: POST \"/secret-admin-page\" -> 404"));
}

TEST_F(DevPortalTest, KeepsConnectionsAliveAcrossRequests) {
  Start();
  // The first request has to open a connection. The last one reports 0 new ones, so it went over a
  // connection that was already open.
  EXPECT_EQ(Post("/api/v1/update", "{}").new_connections, 1);
  EXPECT_EQ(Join(Issue()).StringOr("state"), "joined");
  EXPECT_EQ(Post("/api/v1/update", "{}").new_connections, 0);
}

TEST_F(DevPortalTest, DropsAClientThatStalls) {
  // A short deadline keeps the test quick.
  Start({}, {.deadline = 200ms});
  // A plain socket, because curl would send a complete request.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server_->Port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The blank line that ends the headers is missing, so the server is left waiting for more.
  const std::string partial = "POST /api/v1/session HTTP/1.1\r\nHost: x\r\n";
  ASSERT_EQ(::send(fd, partial.data(), partial.size(), 0), static_cast<ssize_t>(partial.size()));
  // The server closes its end; the generous wait only keeps a broken server from hanging the test.
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20'000), 1);
  char byte = 0;
  // 0 means that the peer closed in an orderly way. An answer would give 1 here, and a reset would
  // give -1.
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
  ::close(fd);
}

TEST_F(DevPortalTest, TlsModeServesTheCertificateItHandsOut) {
  Start({}, {.tls = true});
  EXPECT_THAT(server_->URL(), ::testing::StartsWith("https://127.0.0.1:"));
  testing::TempDir dir;
  // From here on Post and Join trust exactly this file. It can be written only after Start,
  // because the certificate comes from the running server.
  ca_file_ = dir / "portal.pem";
  testing::WriteText(ca_file_, server_->CertificatePem());

  EXPECT_EQ(Join(Issue({.case_id = "C-5001"})).StringOr("case"), "C-5001");
  // The name localhost is in the certificate too.
  const std::string port = std::to_string(server_->Port());
  const auto by_name = client_.Send({.url = "https://localhost:" + port + "/api/v1/update",
                                     .body = "{}",
                                     .ca_file = ca_file_,
                                     .resolve = "localhost:" + port + ":127.0.0.1"});
  EXPECT_EQ(by_name.status, 200) << by_name.error;

  // A client that trusts another portal's certificate refuses this one.
  auto keys = base::Ed25519Generate();
  ASSERT_TRUE(keys.has_value());
  auto other_portal = Portal::Create(std::make_unique<base::Ed25519KeyPair>(*keys), {});
  ASSERT_TRUE(other_portal.has_value());
  // No request goes to this second server; it is started only to obtain a different certificate.
  auto other = Server::Start(std::shared_ptr<Portal>(std::move(*other_portal)), {.tls = true, .log = [](auto) {}});
  ASSERT_TRUE(other.has_value());
  testing::WriteText(dir / "other.pem", (*other)->CertificatePem());
  // client_ may still hold an open connection from the requests above. A new handle has none, so
  // the handshake must take place with the other certificate as its only root.
  testing::HttpClient fresh;
  const auto refused =
      fresh.Send({.url = server_->URL() + "/api/v1/update", .body = "{}", .ca_file = dir / "other.pem"});
  // Status 0 means that no HTTP answer came back at all: the request ended before one could
  // arrive.
  EXPECT_EQ(refused.status, 0);
  EXPECT_NE(refused.error, "");
}

}  // namespace
}  // namespace varnolt::devportal
