// The live channel on the connection the host service admitted: the agent's side reads and writes
// through lan::Connection's deadlines.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "src/lan/service.h"
#include "src/lan/wire.h"
#include "src/live/channel.h"
#include "src/live/lan_stream.h"
#include "tests/lan/lan_test_util.h"
#include "tests/live/live_test_util.h"
#include "tests/support/agent_identity.h"

namespace varnolt::live {
namespace {

using namespace std::chrono_literals;

class LanChannelTest : public ::testing::Test {
 protected:
  LanChannelTest() : engineer_(*GenerateEngineerKeyPair()), me_(varnolt::testing::AgentIdentityFor(signer_)) {
    settings_.keepalive_interval = 60ms;
    settings_.silence_limit = 400ms;
    settings_.write_timeout = 2s;
    lan::ServiceConfig c;
    c.portal_public_key_b64 = signer_.PublicKey();
    c.device_name = "desk-7";
    c.device_code = me_.device_code;
    c.listen_address = "127.0.0.1";
    c.audit = [this](const std::string& event, const lan::AuditFields& fields) {
      if (event != "auth_denied") return;
      std::lock_guard lock(mu_);
      denied_.push_back(std::get<std::string>(fields.at("stage")) + ": " + std::get<std::string>(fields.at("error")));
    };
    c.unattended = true;
    service_ = lan::Service::NewService(std::move(c));
    // The agent's consumer: opens the channel, greets with a frame, and reports what it receives.
    service_->on_session = [this](lan::Session session) {
      auto channel =
          AcceptChannel(std::make_shared<LanStream>(session.conn), session.token, me_, session.reply, settings_);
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

  // Presents a token with this scope and reads the reply line into reply.
  std::shared_ptr<testing::SocketStream> Present(const std::string& scope, const std::string& nonce,
                                                 std::string& reply) {
    auto token = lan::testing::Sign(
        signer_, {"eng@portal", "admin", lan::testing::InSeconds(0), lan::testing::InSeconds(120), scope, nonce});
    auto stream = testing::ConnectTo(port_);
    EXPECT_TRUE(stream->Write(lan::EncodeAuthRequest(token), 2s).has_value());
    reply = testing::ReadLine(*stream);
    return stream;
  }
  std::shared_ptr<testing::SocketStream> Admit(const std::string& scope, const std::string& nonce) {
    std::string reply;
    auto stream = Present(scope, nonce, reply);
    EXPECT_EQ(reply, "{\"type\":\"ok\",\"device\":\"desk-7\"}\n");
    return stream;
  }
  std::string Scope() const { return "view " + ScopeKeyWord(engineer_.public_key) + " device:" + me_.device_code; }
  AgentExpectation Expected() const {
    return {signer_.PublicKey(), me_.device_code, R"({"type":"ok","device":"desk-7"})"};
  }

  varnolt::testing::TestSigner signer_;
  EngineerKeyPair engineer_;
  live::AgentIdentity me_;
  Settings settings_;
  std::mutex mu_;
  std::vector<std::string> denied_;  // "stage: error" of each refusal
  std::promise<std::string> agent_done_;
  std::unique_ptr<lan::Service> service_;
  std::uint16_t port_ = 0;
};

TEST_F(LanChannelTest, TheAdmittedConnectionCarriesTheChannelAndItsDeadlines) {
  auto stream = Admit(Scope(), "n-live-1");
  auto engineer = OpenChannel(stream, engineer_, "n-live-1", Expected(), settings_);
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

TEST_F(LanChannelTest, ATokenMustNameThisDeviceAndAKeyOrItIsRefusedBeforeAnythingElse) {
  const std::string key = ScopeKeyWord(engineer_.public_key);
  struct Case {
    const char* name;
    std::string scope;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"no device", "view " + key, "wrong_device: rbac: the token's scope names no device"},
      {"another device", "view " + key + " device:ZORV-0000-0000-0002",
       "wrong_device: rbac: the token is for another device"},
      {"two devices", "view " + key + " device:" + me_.device_code + " device:" + me_.device_code,
       "wrong_device: rbac: the token's scope names more than one device"},
      {"no key", "view device:" + me_.device_code, "no_key: rbac: the token's scope names no engineer key"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply;
    const std::string nonce = "n-scope-" + std::to_string(n++);
    Present(c.scope, nonce, reply);
    EXPECT_EQ(reply, "{\"type\":\"denied\"}\n");
    std::lock_guard lock(mu_);
    ASSERT_FALSE(denied_.empty());
    EXPECT_EQ(denied_.back(), c.refusal);
  }
  // The refused tokens' nonces were not spent: refused before anything else happened.
  auto admitted = Admit(Scope(), "n-scope-0");
  admitted->Close();
  auto done = agent_done_.get_future();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace varnolt::live
