// A relayed session through a real coturn of the test's own, from the agent's side as it runs: the
// portal's offer, the customer's Allow, the allocation, the Connect to the engineer's relayed
// address, the ok line, the live channel with the engineer (an allocation of the test's own that
// accepts), frames on the engineer's side, the window's words, and the faults around it: the relay
// killed during the session, a relay nothing answers at, a certificate the agent does not trust.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "src/app/agent_voucher.h"
#include "src/app/relayed_support.h"
#include "src/live/engineer_key.h"
#include "src/rbac/token.h"
#include "src/relay/credentials.h"
#include "src/session/manager.h"
#include "tests/lan/lan_test_util.h"
#include "tests/support/agent_identity.h"
#include "tests/support/capture_logger.h"
#include "tests/support/coturn.h"
#include "tests/support/signer.h"
#include "tests/support/temp_dir.h"

namespace varnolt::app {
namespace {

using namespace std::chrono_literals;
using lan::testing::InSeconds;
using lan::testing::WaitUntil;
using ::testing::HasSubstr;
using varnolt::testing::Coturn;

constexpr std::string_view kSecret = "road-secret";
const relay::Address kLoopback{{127, 0, 0, 1}, 0};

// A still 64x64 screen in one colour.
class StillScreen final : public platform::ScreenCapture {
 public:
  platform::ScreenSize Size() const override { return {64, 64}; }
  Method CaptureMethod() const override { return Method::kX11GetImage; }
  std::expected<void, platform::CaptureError> Capture(std::span<std::uint8_t> pixels, std::size_t stride) override {
    for (int y = 0; y < 64; ++y) {
      for (int x = 0; x < 64 * 4; ++x) pixels[static_cast<std::size_t>(y) * stride + x] = 90;
    }
    return {};
  }
};

// The relay's data connection as the engineer's side of the channel sees it.
class EngineerStream final : public live::ByteStream {
 public:
  explicit EngineerStream(std::shared_ptr<relay::DataStream> s) : s_(std::move(s)) {}
  Result<std::size_t> Read(std::span<char> into, std::chrono::milliseconds t) override { return s_->Read(into, t); }
  Result<void> Write(std::string_view b, std::chrono::milliseconds t) override { return s_->Write(b, t); }
  void Close() override { s_->Close(); }

 private:
  std::shared_ptr<relay::DataStream> s_;
};

relay::TimeLimitedCredential Credential(std::string_view id, std::string_view secret = kSecret,
                                        std::chrono::seconds valid = 10min) {
  const auto expiry =
      std::chrono::duration_cast<std::chrono::seconds>((std::chrono::system_clock::now() + valid).time_since_epoch())
          .count();
  return *relay::MintTimeLimitedCredential({reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()},
                                           expiry, id);
}

class RelayedRoadTest : public ::testing::Test {
 protected:
  RelayedRoadTest()
      : relay_(std::string(kSecret), varnolt::testing::CoturnOptions{.tls = true}),
        state_("1.1.0", std::string(varnolt::testing::kTestDevice), "https://portal.test", "") {
    cfg_.state_dir = dir_.Path();
    cfg_.portal_public_key = signer_.PublicKey();
    voucher_ = std::make_unique<AgentVoucher>(
        log_, cfg_, std::string(varnolt::testing::kTestDevice),
        [this](std::stop_token, const std::string& device, const live::PublicKey& key) -> Result<std::string> {
          return varnolt::testing::AgentStatementFor(signer_, key, device);
        });
    sharing::LiveSupportOptions o;
    o.log = &log_;
    o.open_screen = [] { return std::unique_ptr<platform::ScreenCapture>(std::make_unique<StillScreen>()); };
    o.identity = [this] { return voucher_->Identity(); };
    o.on_live = [this](const sharing::LiveView& v) { state_.SetLive(v.engineer, v.since, v.control); };
    o.on_ended = [this] { state_.EndLive(); };
    o.channel.keepalive_interval = 200ms;
    o.channel.silence_limit = 3s;
    live_ = std::make_unique<sharing::LiveSupport>(std::move(o));
    manager_ = session::NewManager(30, 2, live_->Transports(), live_->Capturers());
    live_->Attach(manager_.get());
    consent_ = std::make_unique<ui::Consent>();
    consent_->PageSeen(true);
  }

  void StartRelayed(std::string ca_file) {
    RelayedSupportOptions options;
    options.log = &log_;
    options.state = &state_;
    options.consent = consent_.get();
    options.live = live_.get();
    options.voucher = voucher_.get();
    options.portal_public_key = signer_.PublicKey();
    options.device_code = std::string(varnolt::testing::kTestDevice);
    options.host_name = "desk-7";
    options.ca_file = std::move(ca_file);
    options.step_timeout = 5s;
    relayed_ = std::make_unique<RelayedSupport>(std::move(options));
  }

  // The engineer's allocation on the relay, letting the relay's own address in.
  void EngineerWaits() {
    relay::ClientOptions o;
    o.server = {"127.0.0.1", relay_.Port(), Coturn::kTlsName, true};
    auto c = Credential("S-engineer");
    o.username = c.username;
    o.password = c.password;
    o.ca_file = relay_.CaFile();
    o.step_timeout = 5s;
    auto opened = relay::Allocation::Open(o);
    ASSERT_TRUE(opened.has_value()) << opened.error().Text() << relay_.Log();
    engineer_ = std::move(*opened);
    ASSERT_TRUE(engineer_->Permit(kLoopback).has_value());
  }

  portal::Outcome Joined(std::string capability, std::uint16_t relay_port,
                         relay::TimeLimitedCredential credential = Credential("S-agent")) {
    portal::Outcome o;
    o.ok = true;
    o.code = "123456789";
    o.capability = capability;
    portal::LiveOffer offer;
    offer.relay_host = "127.0.0.1";
    offer.relay_port = relay_port;
    offer.relay_tls_name = Coturn::kTlsName;
    offer.username = credential.username;
    offer.password = credential.password;
    offer.peer = engineer_ ? relay::FormatAddress(engineer_->Relayed()) : "127.0.0.1:9";
    offer.expires_at = InSeconds(300);
    offer.token = rbac::EncodeSignedToken(
        lan::testing::Sign(signer_, {"eng@portal", "md", InSeconds(0), InSeconds(300),
                                     capability + " " + live::ScopeKeyWord(key_.public_key) +
                                         " device:" + std::string(varnolt::testing::kTestDevice),
                                     kNonce}));
    o.live = std::move(offer);
    return o;
  }

  void Allow(ui::Answer answer) {
    std::optional<ui::PendingRequest> shown;
    ASSERT_TRUE(WaitUntil([&] { return (shown = consent_->Pending()).has_value(); }));
    ASSERT_TRUE(consent_->Decide(shown->id, answer).has_value());
  }

  // The engineer's side once the agent connected: the ok line, then the channel.
  std::optional<live::SecureChannel> EngineerOpens() {
    auto accepted = engineer_->Accept(15s);
    if (!accepted || !accepted->has_value()) {
      ADD_FAILURE() << "no connection from the agent: " << (accepted ? "none" : accepted.error().Text());
      return std::nullopt;
    }
    auto stream = std::make_shared<EngineerStream>((*accepted)->stream);
    std::string line;
    char c = 0;
    while (line.size() < 4096) {
      auto got = stream->Read({&c, 1}, 10s);
      if (!got || *got == 0 || c == '\n') break;
      line += c;
    }
    EXPECT_EQ(line, R"({"type":"ok","device":"desk-7"})");
    live::Settings s;
    s.keepalive_interval = 200ms;
    s.silence_limit = 3s;
    auto channel = live::OpenChannel(stream, key_, kNonce,
                                     varnolt::testing::ExpectAgent(signer_, varnolt::testing::kTestDevice, line), s);
    if (!channel) {
      ADD_FAILURE() << channel.error().Text();
      return std::nullopt;
    }
    return std::move(*channel);
  }

  static bool FrameArrives(live::SecureChannel& channel) {
    for (int i = 0; i < 50; ++i) {
      auto m = channel.Receive();
      if (!m) return false;
      if (std::holds_alternative<live::Frame>(*m)) return true;
    }
    return false;
  }

  bool Shows(std::string_view session, std::string_view reason) {
    // Ends and failures can take a relay's step time-out to show.
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      auto s = state_.Snapshot();
      if (s.session == session && s.reason == reason) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::string AllLines() const {
    std::string all;
    for (const auto& line : log_.Lines()) all += line + "\n";
    return all;
  }

  static constexpr const char* kNonce = "n-road-1";
  Coturn relay_;
  varnolt::testing::TempDir dir_;
  varnolt::testing::CaptureLogger log_;
  varnolt::testing::TestSigner signer_;
  config::Config cfg_;
  live::EngineerKeyPair key_ = *live::GenerateEngineerKeyPair();
  ui::State state_;
  std::unique_ptr<AgentVoucher> voucher_;
  std::unique_ptr<sharing::LiveSupport> live_;
  std::unique_ptr<session::Manager> manager_;
  std::unique_ptr<ui::Consent> consent_;
  std::unique_ptr<relay::Allocation> engineer_;
  std::unique_ptr<RelayedSupport> relayed_;
};

TEST_F(RelayedRoadTest, TheEngineerSeesTheScreenUntilTheRelayGoesAndTheWindowSaysSo) {
  ASSERT_TRUE(relay_.Up()) << relay_.Log();
  EngineerWaits();
  StartRelayed(relay_.CaFile());
  // The support code's own session, registered by the join before anything else (as the session
  // link does): the engineer's live session must still get the active rate.
  ASSERT_FALSE(manager_->Add("123456789").error.has_value());
  relayed_->Offer(Joined("control", relay_.Port()));
  Allow(ui::Answer::kControl);
  auto channel = EngineerOpens();
  ASSERT_TRUE(channel.has_value()) << AllLines();
  EXPECT_TRUE(FrameArrives(*channel));
  ASSERT_TRUE(Shows("connected", ""));
  EXPECT_EQ(state_.Snapshot().engineer, "eng@portal at relay relay.varnolt.test");
  EXPECT_EQ(state_.Snapshot().capability, "control");
  for (const auto& session : manager_->List()) {
    EXPECT_EQ(session.active, session.code != "123456789") << session.code;
    EXPECT_EQ(session.fps, session.active ? 30 : 2) << session.code;
  }

  relay_.Kill();
  EXPECT_TRUE(Shows("ended", kReasonLost)) << AllLines();
  // Whichever of the relay's connections notices first, the window and the log say the connection
  // was lost.
  EXPECT_THAT(AllLines(), HasSubstr("main: the session ended because the connection to the engineer through the "
                                    "relay was lost"));
  // The engineer's side ends too, without waiting for its silence limit to pass by much.
  for (;;) {
    auto m = channel->Receive();
    if (!m || std::holds_alternative<live::End>(*m)) break;
  }
  relayed_->Stop();
}

TEST_F(RelayedRoadTest, AViewOnlyCodeAnsweredWithControlGivesViewingAndTheEngineersEndIsNoFault) {
  ASSERT_TRUE(relay_.Up()) << relay_.Log();
  EngineerWaits();
  StartRelayed(relay_.CaFile());
  relayed_->Offer(Joined("view", relay_.Port()));
  std::optional<ui::PendingRequest> shown;
  ASSERT_TRUE(WaitUntil([&] { return (shown = consent_->Pending()).has_value(); }));
  EXPECT_TRUE(shown->request.view_only);
  ASSERT_TRUE(consent_->Decide(shown->id, ui::Answer::kControl).has_value());
  auto channel = EngineerOpens();
  ASSERT_TRUE(channel.has_value()) << AllLines();
  EXPECT_TRUE(FrameArrives(*channel));
  ASSERT_TRUE(Shows("connected", ""));
  EXPECT_EQ(state_.Snapshot().capability, "view");
  channel->Close();
  EXPECT_TRUE(Shows("ended", "")) << AllLines();
  relayed_->Stop();
}

TEST_F(RelayedRoadTest, ARelayThatCannotBeReachedOrTrustedLeavesAWordForTheWindow) {
  ASSERT_TRUE(relay_.Up()) << relay_.Log();
  EngineerWaits();
  const struct {
    std::string name;
    std::uint16_t port;
    std::string ca_file;
    relay::TimeLimitedCredential credential;
    std::string says;
  } cases[] = {
      {"nothing listens", varnolt::testing::FreeLoopbackPort(), relay_.CaFile(), Credential("S-agent"),
       "could not reach the engineer's relay"},
      {"certificate not trusted", relay_.Port(), "", Credential("S-agent"), "not trusted"},
      {"another node's credential", relay_.Port(), relay_.CaFile(), Credential("S-agent", "another-secret"),
       "refused the credential"},
      {"an expired credential", relay_.Port(), relay_.CaFile(), Credential("S-agent", kSecret, -60s),
       "refused the credential"},
  };
  for (const auto& c : cases) {
    state_.SetSession("joining", "", "");
    StartRelayed(c.ca_file);
    relayed_->Offer(Joined("control", c.port, c.credential));
    Allow(ui::Answer::kView);
    EXPECT_TRUE(Shows("error", kReasonRelay)) << c.name << "\n" << AllLines();
    EXPECT_THAT(AllLines(), HasSubstr(c.says)) << c.name;
    relayed_->Stop();
  }
}

}  // namespace
}  // namespace varnolt::app

namespace varnolt::app {
namespace {

// The engineer's console went away after the portal told the agent where it waits: the agent's
// connection to that address fails, the window says the engineer could not be reached, and the
// agent goes on serving its window.
TEST_F(RelayedRoadTest, AnEngineerWhoLeftCannotBeReachedAndTheWindowSaysSo) {
  ASSERT_TRUE(relay_.Up()) << relay_.Log();
  EngineerWaits();
  StartRelayed(relay_.CaFile());
  portal::Outcome offer = Joined("control", relay_.Port());
  engineer_->Close();
  engineer_.reset();
  relayed_->Offer(offer);
  Allow(ui::Answer::kView);
  EXPECT_TRUE(Shows("error", kReasonRelay)) << AllLines();
  EXPECT_THAT(AllLines(), HasSubstr("main: could not reach the engineer through the relay: "));
  relayed_->Stop();
}

}  // namespace
}  // namespace varnolt::app
