// The customer's say over an engineer on the local network: who decides, what counts as no, and
// that an answer only ever settles the request it was given for.
#include "src/ui/consent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace varnolt::ui {
namespace {

using namespace std::chrono_literals;

const AccessRequest kAna{"ana@portal", "admin", "192.0.2.7:50123", "desk-7"};

struct Decision {
  std::string subject;
  Answer answer;
  std::string why;
};

class ConsentTest : public ::testing::Test {
 protected:
  std::unique_ptr<Consent> Make(ConsentSettings settings = {}, Consent::EngineerConnected connected = nullptr) {
    return std::make_unique<Consent>(
        settings,
        [this](const AccessRequest& r, Answer a, std::string_view why) {
          std::lock_guard lock(mu_);
          decisions_.push_back({r.subject, a, std::string(why)});
        },
        std::move(connected));
  }
  // Waits until the desk shows a request and returns it.
  static PendingRequest Shown(const Consent& c) {
    for (int i = 0; i < 2000; ++i) {
      if (auto p = c.Pending()) return *p;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "no request shown";
    return {};
  }
  std::vector<Decision> Decisions() {
    std::lock_guard lock(mu_);
    return decisions_;
  }
  std::mutex mu_;
  std::vector<Decision> decisions_;
};

TEST_F(ConsentTest, TheCustomersAnswerDecidesAndIsAudited) {
  for (auto [word, want] :
       {std::pair{"allow", Answer::kView}, {"control", Answer::kControl}, {"deny", Answer::kDeny}}) {
    SCOPED_TRACE(word);
    decisions_.clear();
    auto c = Make();
    c->PageSeen(true);
    auto asked = std::async(std::launch::async, [&] { return c->Ask(kAna); });
    const PendingRequest shown = Shown(*c);
    EXPECT_EQ(shown.request.subject, "ana@portal");
    EXPECT_EQ(shown.request.remote, "192.0.2.7:50123");
    EXPECT_EQ(shown.seconds_left, 60);
    ASSERT_TRUE(c->Decide(shown.id, *AnswerFromPage(word)));
    EXPECT_EQ(asked.get(), want);
    EXPECT_FALSE(c->Pending());
    ASSERT_EQ(Decisions().size(), 1u);
    EXPECT_EQ(Decisions()[0].answer, want);
    EXPECT_EQ(Decisions()[0].why, "customer");
  }
  EXPECT_FALSE(AnswerFromPage("Allow"));
  EXPECT_FALSE(AnswerFromPage("view"));
}

// A code that grants viewing only: whatever the customer answers, control is never the outcome, and
// the audit records what the engineer was let do. The request shown carries the flag for the page.
TEST_F(ConsentTest, AViewOnlyRequestNeverGivesControl) {
  AccessRequest view_only = kAna;
  view_only.view_only = true;
  for (auto [given, want] :
       {std::pair{Answer::kControl, Answer::kView}, {Answer::kView, Answer::kView}, {Answer::kDeny, Answer::kDeny}}) {
    SCOPED_TRACE(AnswerWord(given));
    decisions_.clear();
    auto c = Make();
    c->PageSeen(true);
    auto asked = std::async(std::launch::async, [&] { return c->Ask(view_only); });
    const PendingRequest shown = Shown(*c);
    EXPECT_TRUE(shown.request.view_only);
    ASSERT_TRUE(c->Decide(shown.id, given));
    EXPECT_EQ(asked.get(), want);
    ASSERT_EQ(Decisions().size(), 1u);
    EXPECT_EQ(Decisions()[0].answer, want);
    EXPECT_EQ(Decisions()[0].why, "customer");
  }
}

TEST_F(ConsentTest, NoAnswerWithinTheLimitIsARefusal) {
  auto c = Make({.limit = 150ms});
  c->PageSeen(true);
  EXPECT_EQ(c->Ask(kAna), Answer::kDeny);
  EXPECT_FALSE(c->Pending());
  ASSERT_EQ(Decisions().size(), 1u);
  EXPECT_EQ(Decisions()[0].why, "timeout");
}

TEST_F(ConsentTest, AWindowThatIsNotOpenRefusesAtOnce) {
  // Never polled, and polled too long ago.
  auto never = Make();
  EXPECT_EQ(never->Ask(kAna), Answer::kDeny);
  auto stale = Make({.page_fresh = 50ms});
  stale->PageSeen(true);
  std::this_thread::sleep_for(120ms);
  EXPECT_EQ(stale->Ask(kAna), Answer::kDeny);
  ASSERT_EQ(Decisions().size(), 2u);
  EXPECT_EQ(Decisions()[0].why, "window closed");
  EXPECT_EQ(Decisions()[1].why, "window closed");
}

TEST_F(ConsentTest, OneRequestAtATimeAndAnswersOnlyForTheOneShown) {
  auto c = Make();
  c->PageSeen(true);
  auto first = std::async(std::launch::async, [&] { return c->Ask(kAna); });
  const PendingRequest shown = Shown(*c);
  // A second engineer meanwhile is refused without being shown.
  EXPECT_EQ(c->Ask({"bo@portal", "md", "192.0.2.8:1", "desk-7"}), Answer::kDeny);
  EXPECT_EQ(c->Pending()->id, shown.id);
  // An answer for another id, or a made-up one, settles nothing.
  EXPECT_FALSE(c->Decide("r999", Answer::kControl));
  EXPECT_FALSE(c->Decide("", Answer::kControl));
  ASSERT_TRUE(c->Decide(shown.id, Answer::kView));
  EXPECT_EQ(first.get(), Answer::kView);
  // The same id again, once settled: a stale page's click.
  EXPECT_FALSE(c->Decide(shown.id, Answer::kControl));

  // The next request has a new id.
  auto next = std::async(std::launch::async, [&] { return c->Ask(kAna); });
  const PendingRequest again = Shown(*c);
  EXPECT_NE(again.id, shown.id);
  ASSERT_TRUE(c->Decide(again.id, Answer::kDeny));
  EXPECT_EQ(next.get(), Answer::kDeny);
  const auto d = Decisions();
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].subject, "bo@portal");
  EXPECT_EQ(d[0].why, "busy");
}

TEST_F(ConsentTest, CloseRefusesTheWaitingRequestAndLaterOnes) {
  auto c = Make();
  c->PageSeen(true);
  auto closed = std::async(std::launch::async, [&] { return c->Ask(kAna); });
  Shown(*c);
  c->Close();
  EXPECT_EQ(closed.get(), Answer::kDeny);
  EXPECT_EQ(c->Ask(kAna), Answer::kDeny);
  const auto d = Decisions();
  ASSERT_EQ(d.size(), 2u);
  for (const auto& decision : d) EXPECT_EQ(decision.why, "stopped");
}

// The engineer who asked has gone: the request leaves the window at once, and the customer's click
// on it, still on its way, settles nothing.
TEST_F(ConsentTest, AWithdrawnRequestLeavesTheWindowAndNoAnswerSettlesIt) {
  auto c = Make();
  c->PageSeen(true);
  std::stop_source withdraw;
  auto asked = std::async(std::launch::async, [&] { return c->Ask(kAna, withdraw.get_token()); });
  const PendingRequest shown = Shown(*c);
  withdraw.request_stop();
  EXPECT_FALSE(c->Pending());
  EXPECT_FALSE(c->Decide(shown.id, Answer::kControl));
  EXPECT_EQ(asked.get(), Answer::kDeny);
  // Withdrawn before it was shown: never shown.
  EXPECT_EQ(c->Ask(kAna, withdraw.get_token()), Answer::kDeny);
  const auto d = Decisions();
  ASSERT_EQ(d.size(), 2u);
  for (const auto& decision : d) {
    EXPECT_EQ(decision.answer, Answer::kDeny);
    EXPECT_EQ(decision.why, "withdrawn");
  }
}

// Refused at once and never shown: before the customer has accepted the terms (the page shows them
// first), and while an engineer is connected (the window names that one). Each, once it no longer
// holds, lets the next request be shown.
TEST_F(ConsentTest, NothingIsAskedBeforeTheTermsOrWhileAnEngineerIsConnected) {
  struct Case {
    const char* name;
    bool terms_accepted;
    bool engineer_connected;
  };
  for (const Case& k :
       {Case{"terms not accepted", false, false}, Case{"busy", true, true}, Case{"terms not accepted", false, true}}) {
    SCOPED_TRACE(k.name);
    decisions_.clear();
    std::atomic<bool> connected = k.engineer_connected;
    // A limit short enough that a request shown by mistake ends the test soon, as a timeout.
    auto c = Make({.limit = 2s}, [&connected] { return connected.load(); });
    c->PageSeen(k.terms_accepted);
    EXPECT_EQ(c->Ask(kAna), Answer::kDeny);
    EXPECT_FALSE(c->Pending());
    ASSERT_EQ(Decisions().size(), 1u);
    EXPECT_EQ(Decisions()[0].why, k.name);

    c->PageSeen(true);
    connected = false;
    auto asked = std::async(std::launch::async, [&] { return c->Ask(kAna); });
    ASSERT_TRUE(c->Decide(Shown(*c).id, Answer::kView));
    EXPECT_EQ(asked.get(), Answer::kView);
  }
}

}  // namespace
}  // namespace varnolt::ui
