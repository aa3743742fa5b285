// The live channel on the connection the host service admitted: the agent's side reads and writes
// through lan::Connection's deadlines.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "src/lan/service.h"
#include "src/lan/wire.h"
#include "src/live/channel.h"
#include "src/live/lan_stream.h"
#include "tests/lan/lan_test_util.h"
#include "tests/live/live_test_util.h"

namespace varnolt::live {
namespace {

using namespace std::chrono_literals;

class LanChannelTest : public ::testing::Test {
 protected:
  LanChannelTest() : engineer_(*GenerateEngineerKeyPair()) {
    settings_.keepalive_interval = 60ms;
    settings_.silence_limit = 400ms;
    settings_.write_timeout = 2s;
    lan::ServiceConfig c;
    c.portal_public_key_b64 = signer_.PublicKey();
    c.device_name = "desk-7";
    c.listen_address = "127.0.0.1";
    c.unattended = true;
    service_ = lan::Service::NewService(std::move(c));
    // The agent's consumer: opens the channel, greets with a frame, and reports what it receives.
    service_->on_session = [this](lan::Session session) {
      auto channel = AcceptChannel(std::make_shared<LanStream>(session.conn), session.token, settings_);
      if (!channel) {
        agent_done_.set_value(channel.error().Text());
        return;
      }
      (void)channel->Send(Frame{"first tiles"});
      std::string log;
      for (;;) {
        auto m = channel->Receive();
        if (!m) {
          agent_done_.set_value(log + "error: " + m.error().Text());
          return;
        }
        log += std::holds_alternative<Key>(*m) ? "key;" : "other;";
      }
    };
    EXPECT_TRUE(service_->Start().has_value());
    auto addr = *service_->Addr();
    port_ = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  }

  // Presents a token with this scope and reads the reply line.
  std::shared_ptr<testing::SocketStream> Admit(const std::string& scope, const std::string& nonce) {
    auto token = lan::testing::Sign(
        signer_, {"eng@portal", "admin", lan::testing::InSeconds(0), lan::testing::InSeconds(120), scope, nonce});
    auto stream = testing::ConnectTo(port_);
    EXPECT_TRUE(stream->Write(lan::EncodeAuthRequest(token), 2s).has_value());
    EXPECT_EQ(testing::ReadLine(*stream), "{\"type\":\"ok\",\"device\":\"desk-7\"}\n");
    return stream;
  }

  varnolt::testing::TestSigner signer_;
  EngineerKeyPair engineer_;
  Settings settings_;
  std::promise<std::string> agent_done_;
  std::unique_ptr<lan::Service> service_;
  std::uint16_t port_ = 0;
};

TEST_F(LanChannelTest, TheAdmittedConnectionCarriesTheChannelAndItsDeadlines) {
  auto stream = Admit("view " + ScopeKeyWord(engineer_.public_key), "n-live-1");
  auto engineer = OpenChannel(stream, engineer_, "n-live-1", settings_);
  ASSERT_TRUE(engineer.has_value()) << engineer.error().Text();
  auto frame = engineer->Receive();
  ASSERT_TRUE(frame.has_value()) << frame.error().Text();
  EXPECT_EQ(*frame, Message(Frame{"first tiles"}));
  ASSERT_TRUE(engineer->Send(Key{0x04, true}).has_value());
  // Then the engineer falls silent (it stops receiving, so it sends no keep-alives): the agent's
  // read deadline ends the channel and shuts the connection.
  auto done = agent_done_.get_future();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(done.get(), "key;error: live: peer silent for 400 ms");
  // The agent's keep-alives wait for the engineer, then the end of the stream with no end message.
  auto after = engineer->Receive();
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().Text(), "live: the peer closed the connection without ending the channel");
}

TEST_F(LanChannelTest, ATokenThatNamesNoKeyOpensNoChannel) {
  auto stream = Admit("view", "n-live-2");
  auto engineer = OpenChannel(stream, engineer_, "n-live-2", settings_);
  EXPECT_FALSE(engineer.has_value());
  auto done = agent_done_.get_future();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(done.get(), "live: this token cannot open a live channel: live: the token's scope names no engineer key");
}

}  // namespace
}  // namespace varnolt::live
