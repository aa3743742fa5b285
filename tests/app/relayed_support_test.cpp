// A relayed session's offer before anything reaches the relay: an offer that cannot be trusted or
// used never asks the customer, a refusal or no answer never touches the relay, and a stop takes
// the question out of the window. The road through a real relay is the end-to-end tests'.
#include "src/app/relayed_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "src/base/rfc3339.h"
#include "src/live/engineer_key.h"
#include "src/rbac/token.h"
#include "tests/lan/lan_test_util.h"
#include "tests/support/capture_logger.h"
#include "tests/support/signer.h"

namespace varnolt::app {
namespace {

using lan::testing::InSeconds;
using lan::testing::WaitUntil;
using ::testing::HasSubstr;

constexpr std::string_view kDevice = "ZORV-0000-0000-0001";

// Puts a real consent, live support and window state around RelayedSupport and replaces only the
// opening of the relay. RelayedSupport gets plain pointers to the log, state, consent and live
// support, so these are declared before it and destroyed after it.
class RelayedSupportTest : public ::testing::Test {
 protected:
  RelayedSupportTest() : state_("1.1.0", std::string(kDevice), "https://portal.test", "") {
    sharing::LiveSupportOptions o;
    o.log = &log_;
    live_ = std::make_unique<sharing::LiveSupport>(std::move(o));
    consent_ = std::make_unique<ui::Consent>(ui::ConsentSettings{},
                                             [this](const ui::AccessRequest& r, ui::Answer a, std::string_view why) {
                                               // Writes the remote, the answer and the reason for
                                               // it in one line, which the refusal test looks for.
                                               log_.Printf("consent {} {} {}", r.remote, ui::AnswerWord(a), why);
                                             });
    consent_->PageSeen(true);
    RelayedSupportOptions options;
    options.log = &log_;
    options.state = &state_;
    options.consent = consent_.get();
    options.live = live_.get();
    options.portal_public_key = signer_.PublicKey();
    options.device_code = std::string(kDevice);
    options.host_name = "pc";
    // No voucher is set either, so an allowed session finds the portal's statement missing at once
    // and does not hold up the test.
    options.identity_wait = std::chrono::milliseconds(0);
    // Stands in for the connection to the relay: it counts the attempt and fails. The count is how
    // the tests show that the relay was left alone.
    options.open_allocation = [this](relay::ClientOptions) -> Result<std::unique_ptr<relay::Allocation>> {
      ++relay_opened_;
      return std::unexpected(Error("relay: not in this test"));
    };
    relayed_ = std::make_unique<RelayedSupport>(std::move(options));
  }

  // A join outcome whose offer carries a token from signer with this scope, and this offer expiry.
  portal::Outcome Joined(const varnolt::testing::TestSigner& signer, std::string scope, std::string expires_at,
                         std::string peer = "127.0.0.1:50123") {
    portal::Outcome o;
    o.ok = true;
    o.code = "123456789";
    o.capability = "view";
    portal::LiveOffer offer;
    offer.relay_host = "127.0.0.1";
    offer.relay_port = 443;
    offer.relay_tls_name = "relay-1.varnolt.test";
    offer.username = "1:x";
    offer.password = "p";
    offer.peer = std::move(peer);
    offer.expires_at = std::move(expires_at);
    // The token has its own 120 seconds, apart from the offer's expiry. With expires_at five
    // seconds in the past the token is still valid, so the refusal can only come from the offer's
    // own time.
    offer.token = rbac::EncodeSignedToken(
        lan::testing::Sign(signer, {"eng@portal", "md", InSeconds(0), InSeconds(120), std::move(scope), "n-relay"}));
    o.live = std::move(offer);
    return o;
  }

  // A scope with all three parts an offer needs: the right, the engineer's key and this device.
  // The cases below leave one out or change it.
  std::string GoodScope() const {
    return "view " + live::ScopeKeyWord(key_.public_key) + " device:" + std::string(kDevice);
  }

  // Waits, because the offer is worked on after Offer has returned. Both values come from one
  // snapshot, so a session from one moment is not matched with a reason from another.
  bool Reason(std::string_view session, std::string_view reason) {
    return WaitUntil([&] {
      auto s = state_.Snapshot();
      return s.session == session && s.reason == reason;
    });
  }

  std::string AllLines() const {
    std::string all;
    for (const auto& line : log_.Lines()) all += line + "\n";
    return all;
  }

  testing::CaptureLogger log_;
  varnolt::testing::TestSigner signer_;
  live::EngineerKeyPair key_ = *live::GenerateEngineerKeyPair();
  ui::State state_;
  std::unique_ptr<sharing::LiveSupport> live_;
  std::unique_ptr<ui::Consent> consent_;
  std::unique_ptr<RelayedSupport> relayed_;
  // Atomic because the attempt would be counted on the thread that handles the offer, while the
  // test reads it on its own.
  std::atomic<int> relay_opened_{0};
};

TEST_F(RelayedSupportTest, AnOfferThatCannotBeUsedNeverAsksTheCustomer) {
  // Signs with another key than the one given as the portal's, so its token is well formed but
  // does not verify.
  const varnolt::testing::TestSigner stranger;
  const std::string later = InSeconds(300);
  const std::string key_word = live::ScopeKeyWord(key_.public_key);
  // Each row spoils one thing and leaves the rest good, so the logged words point to the check
  // that refused it. The log is not cleared between rows, so every row needs words in says that no
  // earlier row produces.
  const struct {
    std::string name;
    portal::Outcome outcome;
    std::string says;
  } cases[] = {
      {"expired", Joined(signer_, GoodScope(), InSeconds(-5)), "it expired at"},
      {"not a time", Joined(signer_, GoodScope(), "soon"), "its expiry is not a time"},
      {"another portal's token", Joined(stranger, GoodScope(), later), "signature"},
      {"another computer", Joined(signer_, "view " + key_word + " device:ZORV-0000-0000-0002", later),
       "another device"},
      {"no engineer key", Joined(signer_, "view device:" + std::string(kDevice), later), "names no engineer key"},
      {"no address", Joined(signer_, GoodScope(), later, "relay:50123"), "is not an address"},
  };
  for (const auto& c : cases) {
    // Puts the state back; otherwise the error left by the row before would satisfy the wait below
    // at once.
    state_.SetSession("joining", "", "");
    relayed_->Offer(c.outcome);
    EXPECT_TRUE(Reason("error", kReasonRelay)) << c.name;
    // Ends the work on this offer. The same object takes the next row's offer, so it has to be
    // usable again after a stop.
    relayed_->Stop();
    EXPECT_FALSE(consent_->Pending().has_value()) << c.name;
    EXPECT_THAT(AllLines(), HasSubstr("main: the portal's live offer is not usable: "));
    EXPECT_THAT(AllLines(), HasSubstr(c.says)) << c.name;
  }
  // A join that succeeded but whose offer could not be read: there is an error text and no offer.
  // The join's own success must not hide that.
  portal::Outcome unreadable;
  unreadable.ok = true;
  unreadable.live_error = "portal: the live offer is malformed: no peer";
  relayed_->Offer(unreadable);
  EXPECT_TRUE(Reason("error", kReasonRelay));
  // The counter is not reset between offers, so this one check covers all seven.
  EXPECT_EQ(relay_opened_, 0);
}

TEST_F(RelayedSupportTest, ARefusalLeavesTheRelayUntouched) {
  relayed_->Offer(Joined(signer_, GoodScope(), InSeconds(300)));
  std::optional<ui::PendingRequest> shown;
  // Offer returns before the customer has answered, so the question has to be waited for. Its id
  // is needed to decide it.
  ASSERT_TRUE(WaitUntil([&] { return (shown = consent_->Pending()).has_value(); }));
  // The name comes from the signed token, the remote from the relay's TLS name and not its
  // address, and the device from the host name in the options.
  EXPECT_EQ(shown->request.subject, "eng@portal");
  EXPECT_EQ(shown->request.remote, "relay relay-1.varnolt.test");
  EXPECT_EQ(shown->request.device, "pc");
  ASSERT_TRUE(consent_->Decide(shown->id, ui::Answer::kDeny));
  // A refusal is the customer's choice and not a fault, so the session shows as ended and not as
  // error.
  EXPECT_TRUE(Reason("ended", kReasonDeclined));
  relayed_->Stop();
  EXPECT_EQ(relay_opened_, 0);
  EXPECT_THAT(AllLines(), HasSubstr("consent relay relay-1.varnolt.test deny customer"));
}

TEST_F(RelayedSupportTest, AStopTakesTheQuestionOutOfTheWindow) {
  // Gives the state a known value, so that the check after the stop can tell it was left alone.
  state_.SetSession("joining", "", "");
  relayed_->Offer(Joined(signer_, GoodScope(), InSeconds(300)));
  ASSERT_TRUE(WaitUntil([&] { return consent_->Pending().has_value(); }));
  relayed_->Stop();
  // Checked without waiting: the question must be gone by the time Stop returns.
  EXPECT_FALSE(consent_->Pending().has_value());
  EXPECT_EQ(state_.Snapshot().session, "joining");  // nothing to report: the run is ending
  EXPECT_EQ(relay_opened_, 0);
}

// Nobody answers in time: that is a no, and the relay is never asked.
TEST_F(RelayedSupportTest, NoAnswerInTimeIsARefusal) {
  // After 50 milliseconds without an answer the consent decides by itself. RelayedSupport keeps
  // the pointer it was built with, so the new consent needs a new RelayedSupport, built below.
  consent_ = std::make_unique<ui::Consent>(ui::ConsentSettings{std::chrono::milliseconds(50)});
  consent_->PageSeen(true);
  RelayedSupportOptions options;
  options.log = &log_;
  options.state = &state_;
  options.consent = consent_.get();
  options.live = live_.get();
  options.portal_public_key = signer_.PublicKey();
  options.device_code = std::string(kDevice);
  options.open_allocation = [this](relay::ClientOptions) -> Result<std::unique_ptr<relay::Allocation>> {
    ++relay_opened_;
    return std::unexpected(Error("relay: not in this test"));
  };
  relayed_ = std::make_unique<RelayedSupport>(std::move(options));
  relayed_->Offer(Joined(signer_, GoodScope(), InSeconds(300)));
  // Nobody calls Decide here, yet the window shows the same result as after a spoken no.
  EXPECT_TRUE(Reason("ended", kReasonDeclined));
  EXPECT_EQ(relay_opened_, 0);
}

// Allowed, but the portal has not vouched for this computer: the engineer could not check it, so
// the relay is not asked either.
TEST_F(RelayedSupportTest, WithoutThePortalsStatementTheRelayIsNotAsked) {
  relayed_->Offer(Joined(signer_, GoodScope(), InSeconds(300)));
  std::optional<ui::PendingRequest> shown;
  ASSERT_TRUE(WaitUntil([&] { return (shown = consent_->Pending()).has_value(); }));
  ASSERT_TRUE(consent_->Decide(shown->id, ui::Answer::kView));
  // An error this time, since the customer agreed and something else was lacking. A relay that
  // fails gives the same reason, so the log line and the zero count below are what tell the two
  // apart.
  EXPECT_TRUE(Reason("error", kReasonRelay));
  EXPECT_THAT(AllLines(), HasSubstr("main: the portal has not vouched for this computer yet"));
  EXPECT_EQ(relay_opened_, 0);
}

}  // namespace
}  // namespace varnolt::app
