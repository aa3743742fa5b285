// The agent's own join (src/portal) against the portal's server, for a code the engineer's console
// opened: the live offer reads whole into the outcome, and what it carries is what the console was
// told and what the agent's checks admit.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/base/base64.h"
#include "src/base/crypto.h"
#include "src/base/json.h"
#include "src/config/device_code.h"
#include "src/portal/join.h"
#include "src/rbac/scope.h"
#include "src/rbac/token.h"
#include "tools/devportal/portal.h"
#include "tools/devportal/server.h"

namespace varnolt::devportal {
namespace {

constexpr std::string_view kSecret = "b7d1f0c2a4e69388172635445362718190a0b0c0d0e0f1021324354657687980";
constexpr std::string_view kMachine = "fedcba9876543210fedcba9876543210";

TEST(LiveJoin, TheAgentsJoinReadsTheOfferOfAReadySession) {
  auto keys = base::Ed25519Generate();
  ASSERT_TRUE(keys.has_value());
  PortalOptions options;
  options.engineer_secret = std::string(kSecret);
  options.relays = {RelayNode{"127.0.0.1", 3478, "relay-1.varnolt.test", "rest-secret"}};
  auto created = Portal::Create(std::make_unique<base::Ed25519KeyPair>(*keys), std::move(options));
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  std::shared_ptr<Portal> portal(std::move(*created));
  ServerOptions server_options;
  server_options.log = [](std::string_view) {};
  auto server = Server::Start(portal, std::move(server_options));
  ASSERT_TRUE(server.has_value()) << server.error().Text();

  std::array<std::uint8_t, 32> engineer_key{};
  engineer_key.fill(0x42);
  const std::string bearer = fmt::format("Bearer {}", kSecret);
  const Reply opened =
      portal->Handle("POST", "/api/v1/engineer", "application/json",
                     fmt::format(R"({{"action":"open","subject":"alice@zorv.example","role":"md","case_id":"C-2002",)"
                                 R"("company":"Acme Ltd","capability":"control","engineer_key":"{}"}})",
                                 base::Base64Encode(engineer_key)),
                     bearer);
  ASSERT_EQ(opened.status, 200u) << opened.body;
  const json::Value session = *json::Parse(opened.body)->Find("data");
  const Reply ready =
      portal->Handle("POST", "/api/v1/engineer", "application/json",
                     fmt::format(R"({{"action":"ready","session":"{}","relayed_address":"127.0.0.1:50123"}})",
                                 session.StringOr("session")),
                     bearer);
  ASSERT_EQ(ready.status, 200u) << ready.body;

  const portal::Client client{(*server)->URL(), PublicKeyBase64(portal->Keys()), std::string(kMachine),
                              std::chrono::seconds(20), nullptr};
  const portal::Outcome o = client.Join({}, "", session.StringOr("code"));
  ASSERT_TRUE(o.ok) << o.reason << ": " << o.message;
  EXPECT_EQ(o.case_number, "C-2002");
  EXPECT_EQ(o.capability, "control");
  EXPECT_EQ(o.live_error, "");
  ASSERT_TRUE(o.live.has_value());
  EXPECT_EQ(o.live->relay_host, "127.0.0.1");
  EXPECT_EQ(o.live->relay_port, 3478);
  EXPECT_EQ(o.live->relay_tls_name, "relay-1.varnolt.test");
  EXPECT_EQ(o.live->peer, "127.0.0.1:50123");
  EXPECT_NE(o.live->username, session.StringOr("username"));  // a credential of the agent's own

  auto token = rbac::DecodeSignedToken(o.live->token);
  ASSERT_TRUE(token.has_value()) << token.error().Text();
  auto admitted = rbac::Verify(PublicKeyBase64(portal->Keys()), true, *token);
  ASSERT_TRUE(admitted.has_value()) << admitted.error().Text();
  EXPECT_EQ(admitted->expires_at, o.live->expires_at);
  EXPECT_EQ(rbac::ScopeEngineerKey(admitted->scope).value_or(std::array<std::uint8_t, 32>{}), engineer_key);
  EXPECT_TRUE(rbac::CheckScopeDevice(admitted->scope, config::DeviceCode(kMachine)).has_value());
  (*server)->Stop();
}

}  // namespace
}  // namespace varnolt::devportal
