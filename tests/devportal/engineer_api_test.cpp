// The engineer's console's endpoint, at the portal's Handle (no sockets): sessions opened on relays
// with a code and a credential, the bearer, ready/status/close, the join's live offer that the
// agent and the relay accept, placement over several relays, and bad bodies. One case goes
// through the real server.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <set>

#include "src/base/base64.h"
#include "src/base/crypto.h"
#include "src/base/json.h"
#include "src/base/rfc3339.h"
#include "src/config/device_code.h"
#include "src/rbac/scope.h"
#include "src/rbac/token.h"
#include "src/relay/digest.h"
#include "tests/devportal/http_client.h"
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
constexpr std::string_view kSecret = "4f1c0d6b2a9e8f7c6d5b4a3928171605f4e3d2c1b0a99887766554433221100f";
constexpr std::string_view kMachine = "0123456789abcdef0123456789abcdef";

RelayNode Node(int n) {
  return RelayNode{"127.0.0.1", static_cast<std::uint16_t>(3477 + n), fmt::format("relay-{}.varnolt.test", n),
                   fmt::format("rest-secret-{}", n)};
}

std::string Base64Key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> key{};
  key.fill(fill);
  return base::Base64Encode(key);
}

// base64(HMAC-SHA1(secret, username)), computed here from the relay's digest, as coturn checks it.
std::string ExpectedPassword(std::string_view secret, std::string_view username) {
  auto mac = relay::HmacSha1(std::span(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()),
                             std::span(reinterpret_cast<const std::uint8_t*>(username.data()), username.size()));
  EXPECT_TRUE(mac.has_value());
  return mac ? base::Base64Encode(*mac) : std::string();
}

std::string At(std::chrono::sys_seconds t) { return base::FormatRfc3339(t); }

class EngineerApiTest : public ::testing::Test {
 protected:
  void Make(PortalOptions options = {}) {
    auto keys = base::Ed25519Generate();
    ASSERT_TRUE(keys.has_value());
    if (options.relays.empty() && !no_relays_) options.relays = {Node(1), Node(2)};
    if (options.engineer_secret.empty() && !no_secret_) options.engineer_secret = std::string(kSecret);
    options.clock = [this] { return std::chrono::system_clock::time_point(Now()); };
    auto portal = Portal::Create(std::make_unique<base::Ed25519KeyPair>(*keys), std::move(options));
    ASSERT_TRUE(portal.has_value()) << portal.error().Text();
    portal_ = std::move(*portal);
    public_key_ = PublicKeyBase64(portal_->Keys());
  }

  std::chrono::sys_seconds Now() const { return kStart + std::chrono::seconds(elapsed_); }

  Reply Post(std::string_view body, std::string_view authorization = {}) {
    const std::string auth = authorization.empty() ? fmt::format("Bearer {}", kSecret) : std::string(authorization);
    return portal_->Handle("POST", "/api/v1/engineer", "application/json", body, auth);
  }

  // The data of a signed answer, after checking the signature over its canonical form.
  json::Value Verified(const Reply& reply, unsigned status = 200) {
    EXPECT_EQ(reply.status, status) << reply.body;
    EXPECT_EQ(reply.content_type, "application/json");
    auto envelope = json::Parse(reply.body);
    const json::Value* data = envelope ? envelope->Find("data") : nullptr;
    auto signature = envelope ? base::Base64Decode(envelope->StringOr("signature")) : Fail("no envelope");
    auto key = base::Base64Decode(public_key_);
    if (data == nullptr || !data->IsObject() || !signature || !key) {
      ADD_FAILURE() << "not a signed envelope: " << reply.body;
      return json::Value::Object();
    }
    const std::string canonical = json::Canonical(*data);
    EXPECT_TRUE(base::Ed25519Verify(
        std::span(reinterpret_cast<const std::uint8_t*>(canonical.data()), canonical.size()), *signature, *key));
    EXPECT_EQ(data->StringOr("server_time"), At(Now())) << reply.body;
    return *data;
  }

  json::Value Open(std::string_view capability = "control", std::string_view key = {}) {
    const std::string engineer_key = key.empty() ? Base64Key(7) : std::string(key);
    return Verified(Post(fmt::format(R"({{"action":"open","subject":"alice@zorv.example","role":"md",)"
                                     R"("case_id":"C-1001","company":"Acme Ltd","capability":"{}",)"
                                     R"("engineer_key":"{}"}})",
                                     capability, engineer_key)));
  }

  json::Value Act(std::string_view action, const json::Value& opened, unsigned status = 200,
                  std::string_view extra = {}) {
    return Verified(
        Post(fmt::format(R"({{"action":"{}","session":"{}"{}}})", action, opened.StringOr("session"), extra)), status);
  }

  json::Value Ready(const json::Value& opened, std::string_view relayed = "127.0.0.1:50123") {
    return Act("ready", opened, 200, fmt::format(R"(,"relayed_address":"{}")", relayed));
  }

  json::Value Join(const json::Value& opened, std::string_view machine_id = kMachine) {
    const std::string body =
        fmt::format(R"({{"action":"join","code":"{}","machine_id":"{}"}})", opened.StringOr("code"), machine_id);
    return Verified(portal_->Handle("POST", "/api/v1/session", "application/json", body));
  }

  bool no_relays_ = false;
  bool no_secret_ = false;
  long long elapsed_ = 0;
  std::unique_ptr<Portal> portal_;
  std::string public_key_;
};

TEST_F(EngineerApiTest, OpenGivesACodeAndACredentialTheRelayAccepts) {
  Make();
  const json::Value opened = Open();
  EXPECT_EQ(opened.StringOr("state"), "opened");
  EXPECT_THAT(opened.StringOr("session"), MatchesRegex("[0-9a-f]{32}"));
  EXPECT_THAT(opened.StringOr("code"), MatchesRegex("[0-9]{9}"));
  // The code lives as IssueCode's do (600 s here); the engineer's credential for that and a whole offer.
  EXPECT_EQ(opened.StringOr("code_expires_at"), At(kStart + 600s));
  const auto expiry = kStart + 600s + 300s;
  EXPECT_EQ(opened.StringOr("expires_at"), At(expiry));
  const json::Value* relay = opened.Find("relay");
  ASSERT_NE(relay, nullptr);
  EXPECT_EQ(relay->StringOr("host"), "127.0.0.1");
  ASSERT_TRUE(relay->Find("port") && relay->Find("port")->IsNumber());
  const RelayNode node = relay->Find("port")->AsNumber() == "3478" ? Node(1) : Node(2);
  EXPECT_EQ(relay->Find("port")->AsNumber(), std::to_string(node.port));
  EXPECT_EQ(relay->StringOr("tls_name"), node.tls_name);
  const std::string username = opened.StringOr("username");
  EXPECT_EQ(username, fmt::format("{}:{}-engineer", expiry.time_since_epoch().count(), opened.StringOr("session")));
  EXPECT_EQ(opened.StringOr("password"), ExpectedPassword(node.secret, username));

  // Neither the code nor the password reaches the log line.
  const Reply again =
      Post(R"({"action":"open","subject":"alice@zorv.example","role":"md","case_id":"C-1001","company":"Acme Ltd",)"
           R"("capability":"view","engineer_key":")" +
           Base64Key(7) + R"("})");
  const json::Value second = Verified(again);
  EXPECT_THAT(again.log, Not(HasSubstr(second.StringOr("code"))));
  EXPECT_THAT(again.log, Not(HasSubstr(second.StringOr("password"))));
  EXPECT_THAT(again.log, HasSubstr("opened session"));
  EXPECT_NE(second.StringOr("code"), opened.StringOr("code"));
  EXPECT_NE(second.StringOr("session"), opened.StringOr("session"));
}

TEST_F(EngineerApiTest, OnlyTheEngineerSecretAsABearerIsLetIn) {
  Make();
  const std::string status = R"({"action":"status","session":"00000000000000000000000000000000"})";
  struct Case {
    std::string_view name;
    std::string authorization;
  };
  const std::string secret(kSecret);
  std::string flipped = secret;
  flipped.back() = flipped.back() == 'f' ? 'e' : 'f';
  for (const Case& c : {Case{"missing", ""}, Case{"scheme only", "Bearer"}, Case{"another scheme", "Basic " + secret},
                        Case{"wrong secret", "Bearer " + flipped}, Case{"cut short", "Bearer " + secret.substr(1)},
                        Case{"a prefix", "Bearer " + secret.substr(0, secret.size() - 1)},
                        Case{"longer", "Bearer " + secret + "0"}, Case{"no scheme", secret}}) {
    SCOPED_TRACE(c.name);
    const Reply r = portal_->Handle("POST", "/api/v1/engineer", "application/json", status, c.authorization);
    EXPECT_EQ(r.status, 401u);
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.authenticate, "Bearer");
    auto body = json::Parse(r.body);
    ASSERT_TRUE(body && body->IsObject()) << r.body;
    EXPECT_FALSE(body->StringOr("error").empty());
    EXPECT_EQ(body->Find("data"), nullptr);
    EXPECT_THAT(r.log, Not(HasSubstr(secret)));
  }
  // The scheme's letter case does not count; with the secret the request is read (an unknown session here).
  for (const std::string& auth : {"Bearer " + secret, "bearer " + secret, "BEARER  " + secret}) {
    const json::Value refused =
        Verified(portal_->Handle("POST", "/api/v1/engineer", "application/json", status, auth), 404);
    EXPECT_EQ(refused.StringOr("state"), "refused");
  }
}

TEST_F(EngineerApiTest, APortalWithoutAnEngineerSecretLetsNobodyIn) {
  no_secret_ = true;
  Make();
  for (const std::string_view auth : {"Bearer ", "Bearer x", ""}) {
    const Reply r = portal_->Handle("POST", "/api/v1/engineer", "application/json", R"({"action":"status"})", auth);
    EXPECT_EQ(r.status, 401u);
  }
}

TEST_F(EngineerApiTest, AJoinOfAReadySessionCarriesALiveOfferForThatEngineerAndMachine) {
  Make();
  const std::string key = Base64Key(0x5a);
  const json::Value opened = Open("view", key);
  EXPECT_EQ(Act("status", opened).StringOr("state"), "waiting");
  const json::Value ready = Ready(opened, "127.0.0.1:050123");
  EXPECT_EQ(ready.StringOr("state"), "ready");
  EXPECT_EQ(ready.StringOr("session"), opened.StringOr("session"));

  elapsed_ = 42;
  const json::Value joined = Join(opened);
  // Every member a join has today, unchanged...
  EXPECT_EQ(joined.StringOr("state"), "joined");
  EXPECT_EQ(joined.StringOr("case"), "C-1001");
  EXPECT_EQ(joined.StringOr("company"), "Acme Ltd");
  EXPECT_EQ(joined.StringOr("capability"), "view");
  EXPECT_THAT(joined.StringOr("session_id"), MatchesRegex("S-[0-9a-f]{16}"));
  // ...and the offer, signed with them.
  const json::Value* live = joined.Find("live");
  ASSERT_NE(live, nullptr);
  const json::Value* relay = live->Find("relay");
  ASSERT_NE(relay, nullptr);
  EXPECT_EQ(json::Compact(*relay), json::Compact(*opened.Find("relay")));  // the session's node
  const RelayNode node = relay->Find("port")->AsNumber() == "3478" ? Node(1) : Node(2);
  const auto expiry = kStart + 42s + 300s;
  EXPECT_EQ(live->StringOr("expires_at"), At(expiry));
  const std::string username = live->StringOr("username");
  EXPECT_EQ(username, fmt::format("{}:{}-agent", expiry.time_since_epoch().count(), opened.StringOr("session")));
  EXPECT_EQ(live->StringOr("password"), ExpectedPassword(node.secret, username));
  EXPECT_EQ(live->StringOr("peer"), "127.0.0.1:50123");  // written back in its one form

  // The token is one the agent admits: signed with the portal key, naming this engineer's key and
  // this machine's device code, expiring with the offer.
  const json::Value* token_json = live->Find("token");
  ASSERT_NE(token_json, nullptr);
  auto token = rbac::DecodeSignedToken(*token_json);
  ASSERT_TRUE(token.has_value()) << token.error().Text();
  auto verified = rbac::Verify(public_key_, true, *token, std::chrono::sys_time<std::chrono::nanoseconds>(Now()));
  ASSERT_TRUE(verified.has_value()) << verified.error().Text();
  EXPECT_EQ(verified->subject, "alice@zorv.example");
  EXPECT_EQ(verified->role, "md");
  EXPECT_EQ(verified->expires_at, At(expiry));
  EXPECT_THAT(verified->nonce, MatchesRegex("[0-9a-f]{32}"));
  EXPECT_THAT(verified->scope, ::testing::StartsWith("view "));
  auto named_key = rbac::ScopeEngineerKey(verified->scope);
  ASSERT_TRUE(named_key.has_value()) << named_key.error().Text();
  EXPECT_EQ(base::Base64Encode(*named_key), key);
  const std::string device = config::DeviceCode(kMachine);
  EXPECT_TRUE(rbac::CheckScopeDevice(verified->scope, device).has_value()) << verified->scope;
  EXPECT_FALSE(rbac::CheckScopeDevice(verified->scope, config::DeviceCode("another machine")).has_value());
  // Past the offer the agent refuses it.
  EXPECT_FALSE(rbac::Verify(public_key_, true, *token, std::chrono::sys_time<std::chrono::nanoseconds>(expiry + 1s)));

  // The engineer learns the same device and token.
  const json::Value status = Act("status", opened);
  EXPECT_EQ(status.StringOr("state"), "joined");
  EXPECT_EQ(status.StringOr("device_code"), device);
  ASSERT_NE(status.Find("token"), nullptr);
  EXPECT_EQ(json::Compact(*status.Find("token")), json::Compact(*token_json));

  // The session ends with the offer.
  elapsed_ = 42 + 300;
  EXPECT_EQ(Act("status", opened).StringOr("state"), "closed");
}

TEST_F(EngineerApiTest, AJoinBeforeReadyOrWithoutAMachineHasNoLiveMember) {
  Make();
  const json::Value not_ready = Open();
  const json::Value joined = Join(not_ready);
  EXPECT_EQ(joined.StringOr("state"), "joined");
  EXPECT_EQ(joined.Find("live"), nullptr);
  const json::Value status = Act("status", not_ready);
  EXPECT_EQ(status.StringOr("state"), "joined");
  EXPECT_EQ(status.StringOr("device_code"), config::DeviceCode(kMachine));
  EXPECT_EQ(status.Find("token"), nullptr);
  // Too late to be ready now: the agent has already gone its way.
  EXPECT_EQ(Act("ready", not_ready, 409, R"(,"relayed_address":"127.0.0.1:50123")").StringOr("state"), "refused");

  const json::Value nameless = Open();
  Ready(nameless);
  EXPECT_EQ(Join(nameless, "").Find("live"), nullptr);

  // A code the portal printed belongs to no engineer's session.
  auto code = portal_->IssueCode({});
  ASSERT_TRUE(code.has_value());
  const std::string body = fmt::format(R"({{"action":"join","code":"{}","machine_id":"{}"}})", *code, kMachine);
  const json::Value printed = Verified(portal_->Handle("POST", "/api/v1/session", "application/json", body));
  EXPECT_EQ(printed.StringOr("state"), "joined");
  EXPECT_EQ(printed.Find("live"), nullptr);
}

TEST_F(EngineerApiTest, AClosedOrExpiredSessionsCodeIsRefused) {
  Make();
  const json::Value closed = Open();
  Ready(closed);
  EXPECT_EQ(Act("close", closed).StringOr("state"), "closed");
  EXPECT_EQ(Join(closed).StringOr("state"), "refused");
  EXPECT_EQ(Act("status", closed).StringOr("state"), "closed");
  EXPECT_EQ(Act("ready", closed, 409, R"(,"relayed_address":"127.0.0.1:50123")").StringOr("state"), "refused");
  EXPECT_EQ(Act("close", closed).StringOr("state"), "closed");  // again: still closed

  // Unused until its code expires: closed too, and the code no longer joins.
  const json::Value expired = Open();
  Ready(expired);
  elapsed_ = 600;
  EXPECT_EQ(Act("status", expired).StringOr("state"), "closed");
  const json::Value late = Join(expired);
  EXPECT_EQ(late.StringOr("state"), "refused");
  EXPECT_EQ(late.StringOr("message"), kExpiredCode);
}

TEST_F(EngineerApiTest, SessionsGoToTheRelayWithFewestOpenSessionsTiesInTurn) {
  PortalOptions options;
  options.relays = {Node(1), Node(2), Node(3)};
  Make(std::move(options));
  auto port_of = [](const json::Value& opened) { return opened.Find("relay")->Find("port")->AsNumber(); };
  const json::Value a = Open();
  const json::Value b = Open();
  EXPECT_NE(port_of(a), port_of(b));
  const json::Value c = Open();
  EXPECT_EQ((std::set<std::string>{port_of(a), port_of(b), port_of(c)}).size(), 3u);
  // All equal again: the turn goes on where it left off.
  EXPECT_EQ(port_of(Open()), port_of(a));
  // Closing b's session leaves its node with the fewest, which then takes the next.
  Act("close", b);
  EXPECT_EQ(port_of(Open()), port_of(b));
  Act("close", c);
  EXPECT_EQ(port_of(Open()), port_of(c));
  // A session whose code expired counts no more: all nodes are free, the turn continues.
  elapsed_ = 600;
  const json::Value next = Open();
  EXPECT_EQ(port_of(Open()), port_of(next) == "3478" ? "3479" : port_of(next) == "3479" ? "3480" : "3478");
}

TEST_F(EngineerApiTest, WithoutARelayNothingIsOpened) {
  no_relays_ = true;
  Make();
  const json::Value refused = Verified(
      Post(R"({"action":"open","subject":"alice@zorv.example","role":"md","case_id":"C-1001","company":"Acme Ltd",)"
           R"("capability":"view","engineer_key":")" +
           Base64Key(1) + R"("})"),
      503);
  EXPECT_EQ(refused.StringOr("state"), "refused");
}

TEST_F(EngineerApiTest, BadBodiesAreRefusedWithWhatIsWrong) {
  Make();
  const json::Value opened = Open();
  const std::string session = opened.StringOr("session");
  const std::string key = Base64Key(3);
  // An open with one member replaced.
  auto open_with = [&](std::string_view member, std::string_view value) {
    json::Value body = json::Value::Object().Add("action", json::Value::String("open"));
    for (auto [name, fallback] : {std::pair<std::string_view, std::string>{"subject", "alice@zorv.example"},
                                  {"role", "md"},
                                  {"case_id", "C-1001"},
                                  {"company", "Acme Ltd"},
                                  {"capability", "control"},
                                  {"engineer_key", key}}) {
      if (name != member)
        body.Add(std::string(name), json::Value::String(fallback));
      else if (value != "<absent>")
        body.Add(std::string(name), json::Value::String(std::string(value)));
    }
    return json::Compact(body);
  };
  struct Case {
    std::string_view name;
    std::string body;
    unsigned status = 400;
  };
  const Case cases[] = {
      {"not JSON", "{"},
      {"an array", "[]"},
      {"no action", "{}"},
      {"action not a string", R"({"action":1})"},
      {"unknown action", R"({"action":"join"})"},
      {"no subject", open_with("subject", "<absent>")},
      {"subject with a space", open_with("subject", "alice smith")},
      {"subject with a line feed", open_with("subject", "alice\nbob")},
      {"subject too long", open_with("subject", std::string(129, 'a'))},
      {"empty role", open_with("role", "")},
      {"role with a space", open_with("role", "md admin")},
      {"case with a slash", open_with("case_id", "C/1001")},
      {"case too long", open_with("case_id", std::string(65, 'C'))},
      {"company with a control", open_with("company", "Acme\x01Ltd")},
      {"company too long", open_with("company", std::string(101, 'A'))},
      {"capability admin", open_with("capability", "admin")},
      {"no engineer key", open_with("engineer_key", "<absent>")},
      {"key not base64", open_with("engineer_key", "not base64!")},
      {"key of 31 bytes", open_with("engineer_key", base::Base64Encode(std::string(31, 'k')))},
      {"key without padding", open_with("engineer_key", key.substr(0, key.size() - 1))},
      {"key with a line break", open_with("engineer_key", key.substr(0, 20) + "\n" + key.substr(20))},
      {"session not a string", R"({"action":"status","session":5})"},
      {"session too short", R"({"action":"status","session":"abc"})"},
      {"session not hex", R"({"action":"close","session":")" + std::string(32, 'g') + R"("})"},
      {"ready without an address", R"({"action":"ready","session":")" + session + R"("})"},
      {"ready with a name", R"({"action":"ready","session":")" + session + R"(","relayed_address":"localhost:5000"})"},
      {"ready without a port", R"({"action":"ready","session":")" + session + R"(","relayed_address":"127.0.0.1"})"},
      {"ready with port 0", R"({"action":"ready","session":")" + session + R"(","relayed_address":"127.0.0.1:0"})"},
      {"ready with port 70000",
       R"({"action":"ready","session":")" + session + R"(","relayed_address":"127.0.0.1:70000"})"},
      {"unknown session", R"({"action":"status","session":")" + std::string(32, 'a') + R"("})", 404},
      {"close of an unknown session", R"({"action":"close","session":")" + std::string(32, 'b') + R"("})", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Value refused = Verified(Post(c.body), c.status);
    EXPECT_EQ(refused.StringOr("state"), "refused");
    EXPECT_FALSE(refused.StringOr("message").empty());
  }
  // None of that touched the session.
  EXPECT_EQ(Act("status", opened).StringOr("state"), "waiting");

  EXPECT_EQ(portal_->Handle("GET", "/api/v1/engineer", "", "", fmt::format("Bearer {}", kSecret)).status, 405u);
  EXPECT_EQ(portal_->Handle("POST", "/api/v1/engineer", "text/plain", "{}", fmt::format("Bearer {}", kSecret)).status,
            415u);
}

TEST(EngineerApiOptions, LifetimesAndRelaysAreChecked) {
  struct Case {
    std::string_view name;
    std::function<void(PortalOptions&)> change;
  };
  RelayNode no_secret = Node(1);
  no_secret.secret.clear();
  RelayNode bad_name = Node(1);
  bad_name.tls_name = "relay 1";
  RelayNode no_port = Node(1);
  no_port.port = 0;
  const Case cases[] = {
      {"no offer", [](PortalOptions& o) { o.live_lifetime = 0s; }},
      {"an offer beyond a day", [](PortalOptions& o) { o.live_lifetime = 86401s; }},
      {"a negative code lifetime", [](PortalOptions& o) { o.engineer_code_lifetime = -1s; }},
      {"a relay without a secret",
       [&](PortalOptions& o) {
         o.relays = {Node(2), no_secret};
       }},
      {"a TLS name with a space", [&](PortalOptions& o) { o.relays = {bad_name}; }},
      {"a relay without a port", [&](PortalOptions& o) { o.relays = {no_port}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto keys = base::Ed25519Generate();
    ASSERT_TRUE(keys.has_value());
    PortalOptions options;
    c.change(options);
    auto portal = Portal::Create(std::make_unique<base::Ed25519KeyPair>(*keys), std::move(options));
    ASSERT_FALSE(portal.has_value());
    EXPECT_THAT(portal.error().Text(), ::testing::StartsWith("devportal: "));
    EXPECT_THAT(portal.error().Text(), Not(HasSubstr("rest-secret")));
  }
}

// Over HTTP: the bearer reaches the portal from the request's header, and a 401 says which scheme.
TEST(EngineerApiServer, TheEndpointAnswersOverHttp) {
  auto keys = base::Ed25519Generate();
  ASSERT_TRUE(keys.has_value());
  PortalOptions options;
  options.engineer_secret = std::string(kSecret);
  options.relays = {Node(1)};
  auto portal = Portal::Create(std::make_unique<base::Ed25519KeyPair>(*keys), std::move(options));
  ASSERT_TRUE(portal.has_value());
  ServerOptions server_options;
  server_options.log = [](std::string_view) {};
  auto server = Server::Start(std::shared_ptr<Portal>(std::move(*portal)), std::move(server_options));
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  testing::HttpClient client;
  const std::string url = (*server)->URL() + "/api/v1/engineer";
  const std::string body = R"({"action":"open","subject":"alice@zorv.example","role":"md","case_id":"C-1001",)"
                           R"("company":"Acme Ltd","capability":"control","engineer_key":")" +
                           Base64Key(9) + R"("})";

  const testing::HttpReply denied = client.Send({.url = url, .body = body});
  EXPECT_EQ(denied.status, 401) << denied.error;
  EXPECT_THAT(denied.headers, HasSubstr("WWW-Authenticate: Bearer"));

  const testing::HttpReply opened =
      client.Send({.url = url,
                   .body = body,
                   .headers = {"Content-Type: application/json", fmt::format("Authorization: Bearer {}", kSecret)}});
  EXPECT_EQ(opened.status, 200) << opened.error << opened.body;
  auto envelope = json::Parse(opened.body);
  ASSERT_TRUE(envelope.has_value()) << opened.body;
  const json::Value* data = envelope->Find("data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->StringOr("state"), "opened");
  EXPECT_THAT(data->StringOr("code"), MatchesRegex("[0-9]{9}"));
  (*server)->Stop();
}

}  // namespace
}  // namespace varnolt::devportal
