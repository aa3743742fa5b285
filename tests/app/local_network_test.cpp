#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "src/app/local_network.h"
#include "src/lan/wire.h"
#include "tests/lan/lan_test_util.h"
#include "tests/support/capture_logger.h"
#include "tests/support/signer.h"

namespace varnolt::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using lan::testing::Client;
using lan::testing::WaitUntil;

TEST(LocalNetworkTest, AddressInUseIsToldByItsText) {
  EXPECT_FALSE(isAddressInUse(nullptr));
  for (auto [text, want] : {std::pair{"lan: udp listen: Address already in use", true},
                            {"lan: tcp listen: listen tcp :45889: bind: Only one usage of each socket address "
                             "(protocol/network address/port) is normally permitted.", true},
                            {"lan: tcp listen: EADDRINUSE", true},
                            {"lan: udp listen: Permission denied", false}}) {
    const Error err(text);
    EXPECT_EQ(isAddressInUse(&err), want) << text;
  }
}

TEST(LocalNetworkTest, AuditFieldsInSortedOrderOnOneLine) {
  EXPECT_EQ(FormatAuditFields({{"stage", "prompt_denied"}, {"remote", "10.0.0.2:5123"}, {"error", "operator denied"}}),
            "map[error:operator denied remote:10.0.0.2:5123 stage:prompt_denied]");
  EXPECT_EQ(FormatAuditFields({{"unattended", false}, {"subject", "a\nb"}}), "map[subject:a\\nb unattended:false]");
  EXPECT_EQ(FormatAuditFields({}), "map[]");
}

TEST(LocalNetworkTest, TestPortsKeepEverythingOnLoopback) {
  auto none = LocalNetworkSettingsFrom([](std::string_view) { return std::nullopt; });
  EXPECT_EQ(none.node.listen_address, "0.0.0.0");
  EXPECT_EQ(none.node.beacon_address, "255.255.255.255");
  EXPECT_EQ(none.node.udp_port, lan::kBeaconPort);
  EXPECT_EQ(none.node.tcp_port, lan::kMessagePort);
  for (auto [value, udp, tcp] : {std::tuple{"4100,4101", 4100, 4101}, {"0,0", 0, 0}, {"junk", 0, 0}}) {
    auto s = LocalNetworkSettingsFrom([v = std::string(value)](std::string_view) { return v; });
    EXPECT_EQ(s.node.listen_address, "127.0.0.1");
    EXPECT_EQ(s.node.beacon_address, "127.0.0.1");
    EXPECT_EQ(s.service_listen_address, "127.0.0.1");
    EXPECT_EQ(s.node.udp_port, udp);
    EXPECT_EQ(s.node.tcp_port, tcp);
  }
}

class StartLocalNetworkTest : public ::testing::Test {
 protected:
  LocalNetworkSettings Loopback() { return LocalNetworkSettingsFrom([](std::string_view) { return "0,0"; }); }

  std::uint16_t PortAfter(std::string_view prefix) {
    for (const auto& line : log_.Lines()) {
      if (line.starts_with(prefix)) return static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
    }
    ADD_FAILURE() << "no line " << prefix;
    return 0;
  }

  testing::CaptureLogger log_;
  config::Config cfg_;
};

TEST_F(StartLocalNetworkTest, NodeForEveryProfileServiceOnlyForServiceWithAKey) {
  cfg_.PortalPublicKey = "";
  auto stop = startLocalNetwork(log_, "pc", "ZORV-0000-0000-0001", "service", cfg_, Loopback());
  stop();
  ASSERT_EQ(log_.Lines().size(), 1u);  // no word about the missing key
  EXPECT_THAT(log_.Lines()[0], ::testing::StartsWith("main: LAN discovery + messaging active on :"));

  cfg_.PortalPublicKey = varnolt::testing::TestSigner().PublicKey();
  startLocalNetwork(log_, "pc", "ZORV-0000-0000-0001", "full", cfg_, Loopback())();
  EXPECT_EQ(log_.Lines().size(), 2u);
  startLocalNetwork(log_, "pc", "ZORV-0000-0000-0001", "service", cfg_, Loopback())();
  ASSERT_EQ(log_.Lines().size(), 4u);
  EXPECT_THAT(log_.Lines()[3], ::testing::MatchesRegex("main: RBAC host service listening on 127\\.0\\.0\\.1:[0-9]+"));
}

TEST_F(StartLocalNetworkTest, MessagesAndRefusalsAreOneLogLineEach) {
  varnolt::testing::TestSigner signer;
  cfg_.PortalPublicKey = signer.PublicKey();
  auto stop = startLocalNetwork(log_, "pc", "ZORV-0000-0000-0001", "service", cfg_, Loopback());
  {
    Client c(PortAfter("main: LAN discovery"));
    c.Send("{\"from\":\"boss\",\"text\":\"hi\\n2026/01/01 00:00:00 main: forged\",\"at\":\"now\"}\n");
    c.ReadAll();
    ASSERT_TRUE(WaitUntil([&] { return log_.Lines().size() == 3; }));
    EXPECT_EQ(log_.Lines()[2], "lan message from " + c.LocalAddress() + ": hi\\n2026/01/01 00:00:00 main: forged");
  }
  Client c(PortAfter("main: RBAC host service"));
  c.Send(lan::EncodeAuthRequest(lan::testing::Sign(
      signer, {"eng", "md", lan::testing::InSeconds(0), lan::testing::InSeconds(60), "view", "n-1"})));
  EXPECT_EQ(c.ReadAll(), "{\"type\":\"denied\"}\n");
  stop();
  EXPECT_EQ(log_.Lines().back(),
            "audit: auth_denied map[error:operator denied remote:" + c.LocalAddress() + " stage:prompt_denied]");
}

TEST_F(StartLocalNetworkTest, ASecondCopySaysSoAndGoesOn) {
  // This test holds the beacon port, as a running copy would.
  lan::testing::asio::io_context io;
  lan::testing::udp::socket held(io, lan::testing::udp::endpoint(lan::testing::asio::ip::make_address_v4("127.0.0.1"), 0));
  auto s = Loopback();
  s.node.udp_port = held.local_endpoint().port();
  cfg_.PortalPublicKey = varnolt::testing::TestSigner().PublicKey();
  startLocalNetwork(log_, "pc", "ZORV-0000-0000-0001", "service", cfg_, s)();
  ASSERT_EQ(log_.Lines().size(), 2u);
  EXPECT_EQ(log_.Lines()[0],
            "main: another copy of ZORV Varnolt Remote is already running on this computer, so this one will not "
            "answer on the local network. Close the other one and start this again. Remote support still works.");
  EXPECT_THAT(log_.Lines()[1], HasSubstr("main: RBAC host service listening on "));
}

}  // namespace
}  // namespace varnolt::app
