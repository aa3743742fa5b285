// The host service as the agent wires it for live support: the customer's window decides, the log
// says when somebody may see the screen, and what any host on the network can cause stays within
// limits in the log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "src/app/local_network.h"
#include "src/app/run_assembly.h"
#include "src/lan/wire.h"
#include "src/live/engineer_key.h"
#include "tests/lan/lan_test_util.h"
#include "tests/support/capture_logger.h"
#include "tests/support/signer.h"

namespace varnolt::app {
namespace {

using lan::testing::Client;
using lan::testing::WaitUntil;
using ::testing::Contains;
using ::testing::HasSubstr;

constexpr std::string_view kDeviceCode = "ZORV-0000-0000-0001";

class LocalNetworkLiveTest : public ::testing::Test {
 protected:
  LocalNetworkLiveTest() {
    cfg_.portal_public_key = signer_.PublicKey();
    // Live support without a session manager lets every admitted engineer go at once: enough here,
    // where what counts is what the service and the window do around it.
    sharing::LiveSupportOptions o;
    o.log = &log_;
    live_ = std::make_unique<sharing::LiveSupport>(std::move(o));
    consent_ = std::make_unique<ui::Consent>(
        ui::ConsentSettings{}, [this](const ui::AccessRequest& r, ui::Answer a, std::string_view why) {
          AuditToLog(log_)(
              "consent", {{"remote", r.remote}, {"answer", std::string(ui::AnswerWord(a))}, {"why", std::string(why)}});
        });
    consent_->PageSeen(true);
    stop_ = StartLocalNetwork(log_, "pc", std::string(kDeviceCode), "service", cfg_,
                              LocalNetworkSettingsFrom(cfg_, [](std::string_view) { return std::string("0,0"); }),
                              {consent_.get(), live_.get()});
    for (const auto& line : log_.Lines()) {
      if (line.starts_with("main: RBAC host service listening on ")) {
        port_ = static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
      }
    }
    EXPECT_NE(port_, 0);
  }
  ~LocalNetworkLiveTest() override {
    if (stop_) stop_();
  }

  std::string AuthLine(const std::string& nonce) {
    const auto key = live::GenerateEngineerKeyPair();
    return lan::EncodeAuthRequest(lan::testing::Sign(
        signer_, {"eng@portal", "md", lan::testing::InSeconds(0), lan::testing::InSeconds(120),
                  live::ScopeKeyWord(key->public_key) + " device:" + std::string(kDeviceCode), nonce}));
  }

  ui::PendingRequest Shown() {
    std::optional<ui::PendingRequest> shown;
    EXPECT_TRUE(WaitUntil([&] { return (shown = consent_->Pending()).has_value(); }));
    return shown.value_or(ui::PendingRequest{});
  }

  bool Logged(const std::string& line) {
    return WaitUntil([&] {
      for (const auto& l : log_.Lines()) {
        if (l == line) return true;
      }
      return false;
    });
  }

  testing::CaptureLogger log_;
  varnolt::testing::TestSigner signer_;
  config::Config cfg_;
  std::unique_ptr<sharing::LiveSupport> live_;
  std::unique_ptr<ui::Consent> consent_;
  std::function<void()> stop_;
  std::uint16_t port_ = 0;
};

// The indicator is told on when the customer lets an engineer in, and off again once nobody is
// connected.
TEST_F(LocalNetworkLiveTest, TheIndicatorGoesOffWhenTheLastEngineerHasGone) {
  Client engineer(port_);
  engineer.Send(AuthLine("n-on-off"));
  ASSERT_TRUE(consent_->Decide(Shown().id, ui::Answer::kView));
  EXPECT_EQ(engineer.ReadLine(), "{\"type\":\"ok\",\"device\":\"pc\"}\n");
  EXPECT_EQ(engineer.ReadAll(), "");  // let go by live support
  ASSERT_TRUE(Logged("main: remote-view indicator=false"));
  const auto lines = log_.Lines();
  const auto on = std::find(lines.begin(), lines.end(), "main: remote-view indicator=true");
  const auto off = std::find(lines.begin(), lines.end(), "main: remote-view indicator=false");
  EXPECT_LT(on, off);
  EXPECT_FALSE(live_->Busy());
}

// An engineer who goes while the customer is being asked takes the request out of the window, and
// the log says so in the consent's line and the service's.
TEST_F(LocalNetworkLiveTest, AnEngineerWhoGoesWhileAskedWithdrawsTheRequest) {
  auto engineer = std::make_unique<Client>(port_);
  const std::string remote = engineer->LocalAddress();
  engineer->Send(AuthLine("n-gone"));
  const ui::PendingRequest shown = Shown();
  engineer.reset();
  ASSERT_TRUE(WaitUntil([&] { return !consent_->Pending().has_value(); }));
  EXPECT_FALSE(consent_->Decide(shown.id, ui::Answer::kControl)) << "a late answer settles nothing";
  EXPECT_TRUE(Logged("audit: consent map[answer:deny remote:" + remote + " why:withdrawn]"));
  EXPECT_TRUE(
      Logged("audit: auth_denied map[error:lan: the engineer closed the connection before the operator "
             "answered remote:" +
             remote + " stage:withdrawn]"));
  EXPECT_THAT(log_.Lines(), ::testing::Not(Contains(HasSubstr("session_start"))));
}

// Refusals come as fast as a host can connect: a few reach the log and the rest are counted in one
// line, while an admission afterwards is still written.
TEST_F(LocalNetworkLiveTest, AFloodOfRefusalsIsCountedNotWrittenAndAdmissionsStillAre) {
  constexpr int kFlood = 30;
  for (int i = 0; i < kFlood; ++i) {
    Client c(port_);
    c.Send("auth please\n");
    EXPECT_EQ(c.ReadAll(), "{\"type\":\"denied\"}\n");
  }
  Client engineer(port_);
  engineer.Send(AuthLine("n-after-flood"));
  ASSERT_TRUE(consent_->Decide(Shown().id, ui::Answer::kView));
  EXPECT_EQ(engineer.ReadLine(), "{\"type\":\"ok\",\"device\":\"pc\"}\n");
  ASSERT_TRUE(Logged("main: remote-view indicator=false"));
  stop_();
  stop_ = nullptr;

  int written = 0, counted = -1, admissions = 0;
  const std::regex report("lan: ([0-9]+) refusal\\(s\\) from 1 sender\\(s\\) not logged \\(rate limit\\)");
  for (const auto& line : log_.Lines()) {
    std::smatch m;
    if (line.starts_with("audit: auth_denied ")) ++written;
    if (line.starts_with("audit: session_start ")) ++admissions;
    if (std::regex_match(line, m, report)) counted = std::stoi(m[1]);
  }
  EXPECT_LT(written, kFlood / 2);
  EXPECT_EQ(written + counted, kFlood) << "every refusal written or counted";
  EXPECT_EQ(admissions, 1);
}

}  // namespace
}  // namespace varnolt::app
