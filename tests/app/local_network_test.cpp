/*
 * Checks how the LAN mode and the test ports become addresses, how error causes and audit fields
 * are read and written, and what a started local network leaves in the log. The first tests call
 * plain functions; the fixture's tests open real sockets on loopback and judge the result by
 * captured log lines. Port 0 lets the system pick free ports, which are read back from those lines
 * where a client has to connect. Lines are also checked by position, with the node's line before
 * the host service's. StartLocalNetwork gives back a stop function, which each of these tests
 * calls when done with the network.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "src/app/local_network.h"
#include "src/lan/wire.h"
#include "tests/lan/lan_test_util.h"
#include "tests/support/capture_logger.h"
#include "tests/support/signer.h"

namespace varnolt::app {
namespace {

using lan::testing::Client;
using lan::testing::WaitUntil;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The answer rests on the error code carried as the cause, so a reworded or translated message
// cannot change it. No error at all counts as no.
TEST(LocalNetworkTest, AddressInUseIsToldByTheCauseNotTheText) {
  EXPECT_FALSE(IsAddressInUse(nullptr));
  const Error in_use = Error::FromCode("lan: udp listen", std::make_error_code(std::errc::address_in_use));
  EXPECT_TRUE(IsAddressInUse(&in_use));
  // Added context must leave the code reachable, or an occupied port would go unrecognised once a
  // caller has wrapped the error.
  const Error wrapped = Error::Wrap("lan: start", in_use);
  EXPECT_TRUE(IsAddressInUse(&wrapped));
  const Error denied = Error::FromCode("lan: udp listen", std::make_error_code(std::errc::permission_denied));
  EXPECT_FALSE(IsAddressInUse(&denied));
  const Error only_words("lan: udp listen: Address already in use");  // no cause: words prove nothing
  EXPECT_FALSE(IsAddressInUse(&only_words));
}

TEST(LocalNetworkTest, AuditFieldsInSortedOrderOnOneLine) {
  // The fields go in as stage, remote, error and come out as error, remote, stage. Spaces and
  // colons inside a value are written as they are, without quotes.
  EXPECT_EQ(FormatAuditFields({{"stage", "prompt_denied"}, {"remote", "10.0.0.2:5123"}, {"error", "operator denied"}}),
            "map[error:operator denied remote:10.0.0.2:5123 stage:prompt_denied]");
  // The line break in the subject comes out as a backslash and an n, so a value cannot begin a log
  // line of its own. A bool is written as a word.
  EXPECT_EQ(FormatAuditFields({{"unattended", false}, {"subject", "a\nb"}}), "map[subject:a\\nb unattended:false]");
  EXPECT_EQ(FormatAuditFields({}), "map[]");
}

TEST(LocalNetworkTest, SettingAndTestPortsChooseTheReach) {
  struct Case {
    config::LanMode mode;
    std::optional<std::string> test_ports;
    bool enabled;
    std::string address;  // listening and beacon address of the node, listening one of the service
    std::string beacon_to;
    std::uint16_t udp, tcp, beacon_port;
  };
  using enum config::LanMode;
  const Case cases[] = {
      {kOn, std::nullopt, true, "0.0.0.0", "255.255.255.255", lan::kBeaconPort, lan::kMessagePort, lan::kBeaconPort},
      {kLoopback, std::nullopt, true, "127.0.0.1", "127.0.0.1", lan::kBeaconPort, lan::kMessagePort, 0},
      {kOn, "4100,4101", true, "127.0.0.1", "127.0.0.1", 4100, 4101, 0},
      {kLoopback, "0,0", true, "127.0.0.1", "127.0.0.1", 0, 0, 0},
      {kOn, "junk", true, "127.0.0.1", "127.0.0.1", 0, 0, 0},
      {kOff, "0,0", false, "", "", 0, 0, 0},
      {kOff, std::nullopt, false, "", "", 0, 0, 0},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.lan = c.mode;
    // Answers for this one variable name only, so settings read under another name would see no
    // test ports and the rows that carry them would fail.
    auto s = LocalNetworkSettingsFrom(cfg, [&](std::string_view name) -> std::optional<std::string> {
      return name == "ZORV_LAN_TEST_PORTS" ? c.test_ports : std::nullopt;
    });
    const std::string what = std::string(config::LanModeName(c.mode)) + " " + c.test_ports.value_or("-");
    EXPECT_EQ(s.enabled, c.enabled) << what;
    // For a disabled network only the flag counts; the empty addresses and zero ports in those
    // rows are fillers.
    if (!c.enabled) continue;
    EXPECT_EQ(s.node.listen_address, c.address) << what;
    EXPECT_EQ(s.service_listen_address, c.address) << what;
    EXPECT_EQ(s.node.beacon_address, c.beacon_to) << what;
    EXPECT_EQ(s.node.udp_port, c.udp) << what;
    EXPECT_EQ(s.node.tcp_port, c.tcp) << what;
    EXPECT_EQ(s.node.beacon_port, c.beacon_port) << what;
  }
}

class StartLocalNetworkTest : public ::testing::Test {
 protected:
  // Reads cfg_ at the moment of the call, so a test that wants another mode has to set cfg_.lan
  // first.
  LocalNetworkSettings Loopback() {
    return LocalNetworkSettingsFrom(cfg_, [](std::string_view) { return std::string("0,0"); });
  }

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
  cfg_.portal_public_key = "";
  auto stop = StartLocalNetwork(log_, "pc", "ZORV-0000-0000-0001", "service", cfg_, Loopback());
  stop();
  ASSERT_EQ(log_.Lines().size(), 1u);  // no word about the missing key
  EXPECT_THAT(log_.Lines()[0], ::testing::StartsWith("main: LAN discovery + messaging active on :"));

  cfg_.portal_public_key = varnolt::testing::TestSigner().PublicKey();
  // Stopped as soon as it has started. The log is shared by the three runs, so the counts tell
  // what each added: one line without a key, one more for "full" despite the key, then two for
  // "service", the node's and the host service's.
  StartLocalNetwork(log_, "pc", "ZORV-0000-0000-0001", "full", cfg_, Loopback())();
  EXPECT_EQ(log_.Lines().size(), 2u);
  StartLocalNetwork(log_, "pc", "ZORV-0000-0000-0001", "service", cfg_, Loopback())();
  ASSERT_EQ(log_.Lines().size(), 4u);
  EXPECT_THAT(log_.Lines()[3], ::testing::MatchesRegex("main: RBAC host service listening on 127\\.0\\.0\\.1:[0-9]+"));
}

TEST_F(StartLocalNetworkTest, MessagesAndRefusalsAreOneLogLineEach) {
  varnolt::testing::TestSigner signer;
  cfg_.portal_public_key = signer.PublicKey();
  auto stop = StartLocalNetwork(log_, "pc", "ZORV-0000-0000-0001", "service", cfg_, Loopback());
  {
    Client c(PortAfter("main: LAN discovery"));
    // The JSON escape decodes to a real line break, which the log has to escape again to keep the
    // forged entry inside the one line. The sender is logged by its connection's address; the name
    // "boss" it gives itself does not appear.
    c.Send("{\"from\":\"boss\",\"text\":\"hi\\n2026/01/01 00:00:00 main: forged\",\"at\":\"now\"}\n");
    c.ReadAll();
    // The message follows the two start lines, so it is the third. It may be logged after the
    // client has finished, hence the wait.
    ASSERT_TRUE(WaitUntil([&] { return log_.Lines().size() == 3; }));
    EXPECT_EQ(log_.Lines()[2], "lan message from " + c.LocalAddress() + ": hi\\n2026/01/01 00:00:00 main: forged");
  }
  Client c(PortAfter("main: RBAC host service"));
  // The signature, times and device are in order, so the request gets as far as the prompt.
  // StartLocalNetwork was given no consent window here, and the answer is then a refusal.
  c.Send(lan::EncodeAuthRequest(lan::testing::Sign(
      signer, {"eng", "md", lan::testing::InSeconds(0), lan::testing::InSeconds(60),
               "view key:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA= device:ZORV-0000-0000-0001", "n-1"})));
  EXPECT_EQ(c.ReadAll(), "{\"type\":\"denied\"}\n");
  // The last line is read without waiting, so stop() has to come first and leave the refusal
  // written.
  stop();
  EXPECT_EQ(log_.Lines().back(),
            "audit: auth_denied map[error:operator denied remote:" + c.LocalAddress() + " stage:prompt_denied]");
}

TEST_F(StartLocalNetworkTest, ASecondCopySaysSoAndGoesOn) {
  // This test holds the beacon port, as a running copy would.
  lan::testing::asio::io_context io;
  // The system picks a free port here and the node is then told to use that same one, so its bind
  // must fail. The socket has to stay open until the start is over.
  lan::testing::udp::socket held(io,
                                 lan::testing::udp::endpoint(lan::testing::asio::ip::make_address_v4("127.0.0.1"), 0));
  auto s = Loopback();
  s.node.udp_port = held.local_endpoint().port();
  cfg_.portal_public_key = varnolt::testing::TestSigner().PublicKey();
  StartLocalNetwork(log_, "pc", "ZORV-0000-0000-0001", "service", cfg_, s)();
  // The warning takes the place of the node's usual line, and the host service still starts after
  // it.
  ASSERT_EQ(log_.Lines().size(), 2u);
  EXPECT_EQ(log_.Lines()[0],
            "main: another copy of ZORV Varnolt Remote is already running on this computer, so this one will not "
            "answer on the local network. Close the other one and start this again. Remote support still works.");
  EXPECT_THAT(log_.Lines()[1], HasSubstr("main: RBAC host service listening on "));
}

TEST_F(StartLocalNetworkTest, LoopbackKeepsTheBeaconSenderOnLoopback) {
  namespace asio = lan::testing::asio;
  using lan::testing::udp;
  asio::io_context io;
  udp::socket receiver(io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  cfg_.lan = config::LanMode::kLoopback;
  // No test ports here: they would force loopback by themselves and hide what the mode does. The
  // ports are set by hand below instead, so that no fixed port is needed.
  auto s = LocalNetworkSettingsFrom(cfg_, [](std::string_view) { return std::nullopt; });
  s.node.udp_port = 0;
  s.node.tcp_port = 0;
  s.node.beacon_port = receiver.local_endpoint().port();
  auto stop = StartLocalNetwork(log_, "pc", "ZORV-0000-0000-0001", "full", cfg_, s);

  // The node beacons as it starts.
  ASSERT_TRUE(WaitUntil([&] { return receiver.available() > 0; }));
  std::array<char, 2048> datagram{};
  udp::endpoint sender;
  receiver.receive_from(asio::buffer(datagram), sender);
  EXPECT_EQ(sender.address().to_string(), "127.0.0.1");
  // A datagram to 127.0.0.1 comes from 127.0.0.1 whatever the sender is bound to; what it holds
  // shows in its port: bound to 0.0.0.0 it would hold that port on every address, so no other
  // socket could take it on 127.0.0.2.
  boost::system::error_code ec;
  // Opened without an address, so that a failing bind reports through ec and not by an exception.
  udp::socket other(io, udp::v4());
  other.bind(udp::endpoint(asio::ip::make_address_v4("127.0.0.2"), sender.port()), ec);
  EXPECT_FALSE(ec) << ec.message();
  // Stopped only now, because the node must still hold its port while the bind above is tried;
  // with the port free, that bind would succeed whatever address the node had used.
  stop();
}

TEST_F(StartLocalNetworkTest, OffStartsNothingAndSaysSoOnce) {
  cfg_.portal_public_key = varnolt::testing::TestSigner().PublicKey();
  cfg_.lan = config::LanMode::kOff;
  // Profile, key and test ports would otherwise start both the node and the host service, so the
  // single line shows that off overrides them. The stop function must be callable even though
  // nothing runs.
  auto stop = StartLocalNetwork(log_, "pc", "ZORV-0000-0000-0001", "service", cfg_, Loopback());
  EXPECT_THAT(log_.Lines(), ElementsAre("main: local network features are off (lan=off in the configuration). "
                                        "Remote support still works."));
  stop();
  EXPECT_EQ(log_.Lines().size(), 1u);
}

TEST_F(StartLocalNetworkTest, ASettingThatNamesNoModeIsLoggedAndTheModeStays) {
  // The text that was not understood is kept apart from cfg_.lan, which still holds its default.
  // The warning names that mode as the one that stays, and the line break in the text is escaped.
  cfg_.lan_not_understood = "nowhere\n";
  auto stop = StartLocalNetwork(log_, "pc", "ZORV-0000-0000-0001", "full", cfg_, Loopback());
  stop();
  ASSERT_EQ(log_.Lines().size(), 2u);
  EXPECT_EQ(log_.Lines()[0],
            "main: the local network setting \"nowhere\\n\" is not one of on, loopback or off; it stays on");
  EXPECT_THAT(log_.Lines()[1], ::testing::StartsWith("main: LAN discovery + messaging active on :"));
}

}  // namespace
}  // namespace varnolt::app
