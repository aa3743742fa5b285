/*
 * Passes accepted portal outcomes to SessionLink::Joined and checks the three places where the
 * result shows: the manager's session list, the window state and the log. The link keeps one
 * session at a time, so each new code replaces the one before, whether or not that one came up.
 */
#include "src/app/session_link.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/capture_logger.h"

namespace varnolt::app {
namespace {

using ::testing::ElementsAre;

portal::Outcome Accepted(std::string code, std::string capability) {
  portal::Outcome o;
  o.ok = true;
  o.code = std::move(code);
  o.case_number = "C-1";
  o.company = "Acme";
  o.capability = std::move(capability);
  return o;
}

// Members are built in the order they are declared. The link takes the manager, state and log, so
// it has to stay last; moved up, it would be given objects not yet built.
struct Link {
  explicit Link(session::TransportFactory transports = {})
      : mgr(session::NewManager(30, 2, std::move(transports))), link(*mgr, state, log) {
    // Puts the window in the state it has when a code was just accepted, so a test can tell "left
    // alone" from "changed".
    state.SetSession("joining", "Your engineer has been told. Waiting for them to connect.", "");
  }
  ui::State state{"1.1.0", "ZORV-0000-0000-0000", "https://p", ""};
  testing::CaptureLogger log;
  std::unique_ptr<session::Manager> mgr;
  SessionLink link;
};

TEST(SessionLink, FirstCodeAddsASessionAndLeavesTheWindowJoining) {
  Link l;
  l.link.Joined(Accepted("111222333", "view"));
  auto sessions = l.mgr->List();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].id, l.link.ID());
  EXPECT_EQ(sessions[0].code, "111222333");
  EXPECT_EQ(sessions[0].mode, session::kModeView);
  EXPECT_EQ(l.state.Snapshot().session, "joining");
  EXPECT_THAT(l.log.Lines(), ElementsAre("main: session " + l.link.ID() +
                                         " registered for case C-1 (Acme); waiting for the engineer's side"));
}

TEST(SessionLink, ANewCodeReplacesThePreviousSessionAndControlIsGranted) {
  Link l;
  l.link.Joined(Accepted("111222333", "view"));
  std::string first = l.link.ID();
  l.link.Joined(Accepted("444555666", "control"));
  auto sessions = l.mgr->List();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_NE(sessions[0].id, first);
  EXPECT_EQ(sessions[0].id, l.link.ID());
  EXPECT_EQ(sessions[0].mode, session::kModeFullControl);
}

TEST(SessionLink, ALocalFailureIsShownAndTheNextCodeClosesThatSession) {
  bool fail = true;
  // Reads fail by reference at each call, so one manager can first refuse a transport and later
  // succeed. The null pointer in the second case is a success value, not an error.
  Link l([&](std::string_view) -> Result<std::unique_ptr<session::Transport>> {
    if (fail) return Fail("no transport here");
    return std::unique_ptr<session::Transport>();
  });
  l.link.Joined(Accepted("111222333", "control"));
  auto snap = l.state.Snapshot();
  EXPECT_EQ(snap.session, "error");
  EXPECT_EQ(snap.message, kLocalSessionFailed);
  EXPECT_EQ(snap.reason, "local");
  ASSERT_EQ(l.log.Lines().size(), 1u);
  // rfind with position 0 matches only at the start, so this is a prefix test; the cause that
  // follows is left open.
  EXPECT_EQ(l.log.Lines()[0].rfind("main: session for case C-1 could not be brought up: ", 0), 0u);
  // The failed session stays listed under the link's ID, which is how the next code can find and
  // close it.
  ASSERT_EQ(l.mgr->List().size(), 1u);
  EXPECT_EQ(l.mgr->List()[0].mode, session::kModeView) << "no control for a session that did not come up";
  std::string failed = l.link.ID();
  EXPECT_EQ(l.mgr->List()[0].id, failed);

  fail = false;
  l.link.Joined(Accepted("444555666", "view"));
  ASSERT_EQ(l.mgr->List().size(), 1u);
  EXPECT_NE(l.mgr->List()[0].id, failed);
}

}  // namespace
}  // namespace varnolt::app
