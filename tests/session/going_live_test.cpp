// Bringing sessions live through the factories, tearing them down, and the control flags a live
// transport is sent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/session/manager.h"
#include "tests/session/fakes.h"

namespace varnolt::session {
namespace {

using testing::CheckedList;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::Factory;
using ::testing::IsEmpty;
using testing::Rig;

using Calls = std::vector<std::string>;

// Each test builds a manager from a rig whose fake factories write into one shared log, runs one
// step at a time, and compares the log after it, so both the calls and their order count. Taking
// the log empties it, which keeps each comparison to the calls of its own step. A table row sets
// how the two factories behave and what Add, SetMode and Close must then log. The later tests use
// the same rig for the flag each mode sends, for a promotion after a close, and for the rates
// capturers are told.
struct LiveCase {
  std::string label;
  Factory transport;
  Factory capturer;
  bool stop_fails;
  std::string want_error;  // "{}" stands for the session's ID; empty: no error
  bool want_live;
  // These three lists are matched whole and in order, so an extra call fails a row just as a
  // missing one does.
  Calls on_add;
  Calls on_set_full_control;
  Calls on_close;

  // GoogleTest finds this by argument-dependent lookup and prints the label instead of the raw
  // bytes of the struct.
  friend void PrintTo(const LiveCase& c, std::ostream* os) { *os << c.label; }
};

// Holds no state: each row builds its own rig, so capturer numbers start again at 1.
class GoingLive : public ::testing::TestWithParam<LiveCase> {};

TEST_P(GoingLive, AddSetModeClose) {
  const LiveCase& c = GetParam();
  // log_rates stays false, so the rates a capturer is told do not show up in the expected lists.
  Rig rig{.transport = c.transport, .capturer = c.capturer, .stop_fails = c.stop_fails};
  auto m = rig.Make();

  AddResult added = m->Add("111");
  const std::string id = added.session.id;
  if (c.want_error.empty()) {
    // The streamed message is evaluated only when the check fails, so the empty optional is not
    // dereferenced on success.
    EXPECT_FALSE(added.error.has_value()) << added.error->Text();
  } else {
    // Must be an ASSERT, because the lines below dereference the error.
    ASSERT_TRUE(added.error.has_value());
    // The pattern comes from the table, so fmt cannot check it at compile time and needs
    // runtime(). With the ID "ab", "session {}: transport: boom" becomes "session ab: transport:
    // boom".
    EXPECT_EQ(added.error->Text(), fmt::format(fmt::runtime(c.want_error), id));
    ASSERT_NE(added.error->Cause(), nullptr);
    // The factory's own error is kept, without the prefix, beneath the one that names the session
    // and the part.
    EXPECT_EQ(added.error->Cause()->Text(), "boom");
  }
  // The transport is made before the capturer, and the flag goes out only once both exist. That is
  // why a transport closed because the capturer failed has heard no flag.
  EXPECT_THAT(rig.log->Take(), ElementsAreArray(c.on_add));

  // Registered whether or not it went live; the copy is what the registry holds.
  EXPECT_EQ(added.session.live, c.want_live);
  // A session that failed to go live still takes the active place and its rate, being the first
  // one added.
  EXPECT_TRUE(added.session.active);
  EXPECT_EQ(added.session.fps, 30);
  EXPECT_THAT(CheckedList(*m), ElementsAre(added.session));

  // Succeeds for a session without a transport too; the log then simply stays empty.
  ASSERT_TRUE(m->SetMode(id, kModeFullControl).has_value());
  EXPECT_THAT(rig.log->Take(), ElementsAreArray(c.on_set_full_control));

  // Closing succeeds even when the capturer fails to stop.
  ASSERT_TRUE(m->Close(id).has_value());
  // Empty for the rows that failed: a transport already closed inside Add must not be closed a
  // second time.
  EXPECT_THAT(rig.log->Take(), ElementsAreArray(c.on_close));
  EXPECT_THAT(CheckedList(*m), IsEmpty());
}

// Matches only an empty log, so it states that a step touches neither part.
const Calls kNone;

// Labels become the ends of the test names, so they must be unique and hold only letters, digits
// and underscores. An absent factory counts as success, which is why the first row expects a live
// session with no calls at all.
INSTANTIATE_TEST_SUITE_P(
    Session, GoingLive,
    ::testing::Values(LiveCase{"no_factories", Factory::kAbsent, Factory::kAbsent, false, "", true, kNone, kNone,
                               kNone},
                      LiveCase{"transport_only",
                               Factory::kMakes,
                               Factory::kAbsent,
                               false,
                               "",
                               true,
                               {"new transport 111", "transport 111 full_control=false"},
                               {"transport 111 full_control=true"},
                               {"transport 111 close"}},
                      LiveCase{"capturer_only",
                               Factory::kAbsent,
                               Factory::kMakes,
                               false,
                               "",
                               true,
                               {"new capturer 1"},
                               kNone,
                               {"capturer 1 stop"}},
                      LiveCase{"both_capturer_stops_first",
                               Factory::kMakes,
                               Factory::kMakes,
                               false,
                               "",
                               true,
                               {"new transport 111", "new capturer 1", "transport 111 full_control=false"},
                               {"transport 111 full_control=true"},
                               {"capturer 1 stop", "transport 111 close"}},
                      LiveCase{"capturer_stop_fails_transport_still_closed",
                               Factory::kMakes,
                               Factory::kMakes,
                               true,
                               "",
                               true,
                               {"new transport 111", "new capturer 1", "transport 111 full_control=false"},
                               {"transport 111 full_control=true"},
                               {"capturer 1 stop", "transport 111 close"}},
                      LiveCase{"transport_fails_capturer_never_asked",
                               Factory::kFails,
                               Factory::kMakes,
                               false,
                               "session {}: transport: boom",
                               false,
                               {"new transport 111"},
                               kNone,
                               kNone},
                      LiveCase{"transport_fails_alone",
                               Factory::kFails,
                               Factory::kAbsent,
                               false,
                               "session {}: transport: boom",
                               false,
                               {"new transport 111"},
                               kNone,
                               kNone},
                      LiveCase{"capturer_fails_transport_closed_once_and_never_told",
                               Factory::kMakes,
                               Factory::kFails,
                               false,
                               "session {}: capturer: boom",
                               false,
                               {"new transport 111", "new capturer 1", "transport 111 close"},
                               kNone,
                               kNone},
                      LiveCase{"capturer_fails_alone",
                               Factory::kAbsent,
                               Factory::kFails,
                               false,
                               "session {}: capturer: boom",
                               false,
                               {"new capturer 1"},
                               kNone,
                               kNone}),
    [](const auto& p) { return p.param.label; });

// A mode to set and the flag the transport must then be sent.
struct ModeCase {
  std::string label;
  Mode mode;
  bool want_flag;

  friend void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.label; }
};

class SetModeFlag : public ::testing::TestWithParam<ModeCase> {};

TEST_P(SetModeFlag, OnlyFullControlTurnsTheFlagOn) {
  const ModeCase& c = GetParam();
  Rig rig;
  auto m = rig.Make();
  // Add itself sends full_control=false, and that call must not be mistaken for the one under
  // test.
  std::string id = m->Add("111").session.id;
  // Start from the other state so a manager that sends nothing, or always the same, is caught.
  ASSERT_TRUE(m->SetMode(id, c.want_flag ? kModeView : kModeFullControl).has_value());
  // Drops the calls made by Add and by the first SetMode, leaving only what the second one sends.
  rig.log->Take();

  ASSERT_TRUE(m->SetMode(id, c.mode).has_value());
  // Exactly one call is expected. For kModeView the flag goes from true to false, so a stale value
  // would show.
  EXPECT_THAT(rig.log->Take(), ElementsAre(fmt::format("transport 111 full_control={}", c.want_flag)));
  EXPECT_EQ(CheckedList(*m).at(0).mode, c.mode);  // stored as given, even when unnamed
}

// The values 2 and -1 check that the flag depends on being equal to kModeFullControl, not on being
// nonzero or merely different from kModeView.
INSTANTIATE_TEST_SUITE_P(Session, SetModeFlag,
                         ::testing::Values(ModeCase{"full_control", kModeFullControl, true},
                                           ModeCase{"view", kModeView, false},
                                           ModeCase{"unnamed_two", static_cast<Mode>(2), false},
                                           ModeCase{"unnamed_negative", static_cast<Mode>(-1), false}),
                         [](const auto& p) { return p.param.label; });

TEST(Promotion, PromotedSessionIsNotBroughtLiveAgain) {
  // Only B's transport fails, and after that no capturer is asked for, so capturer 1 belongs to A
  // and capturer 2 to C.
  Rig rig{.fail_codes = {"B"}};
  auto m = rig.Make();
  std::string a = m->Add("A").session.id;
  AddResult b = m->Add("B");
  ASSERT_TRUE(b.error.has_value());
  AddResult c = m->Add("C");
  ASSERT_FALSE(c.error.has_value());
  EXPECT_TRUE(c.session.live);  // background sessions go live too
  rig.log->Take();

  // B is the earliest session left, so it becomes active although it never went live.
  ASSERT_TRUE(m->Close(a).has_value());
  // Only A's parts are touched: no factory is asked for B, nothing is sent to C.
  EXPECT_THAT(rig.log->Take(), ElementsAre("capturer 1 stop", "transport A close"));
  std::vector<Session> left = CheckedList(*m);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].id, b.session.id);
  EXPECT_TRUE(left[0].active);
  EXPECT_FALSE(left[0].live);
  // Promotion raises B from the background rate of 2 to 30 but leaves live false.
  EXPECT_EQ(left[0].fps, 30);
  EXPECT_EQ(left[1], c.session);  // C keeps its background rate and everything else

  // The promoted session has no transport to tell.
  ASSERT_TRUE(m->SetMode(b.session.id, kModeFullControl).has_value());
  // This makes C active in turn. Its capturer's new rate is not logged by this rig, so the log
  // must still be empty.
  ASSERT_TRUE(m->Close(b.session.id).has_value());
  EXPECT_THAT(rig.log->Take(), IsEmpty());
}

// The policy's rate reaches the capturer that takes the frames: when it is made, and when its
// session becomes the active one; a paused rate says so.
TEST(Rates, CapturersAreToldTheirRateAndItsChange) {
  Rig rig{.log_rates = true};
  auto m = rig.Make(30, 2);
  std::string a = m->Add("A").session.id;
  (void)m->Add("B");
  // A capturer hears its rate straight after it is made, before the transport is sent its flag. A
  // is active and gets 30; B is in the background and gets 2.
  EXPECT_THAT(rig.log->Take(),
              ElementsAre("new transport A", "new capturer 1", "capturer 1 rate 30", "transport A full_control=false",
                          "new transport B", "new capturer 2", "capturer 2 rate 2", "transport B full_control=false"));
  ASSERT_TRUE(m->Close(a).has_value());
  // The closed session's parts are shut first, and only then is B's capturer moved from 2 to 30.
  EXPECT_THAT(rig.log->Take(), ElementsAre("capturer 1 stop", "transport A close", "capturer 2 rate 30"));

  // A second rig has its own log and capturer count, so B's capturer is number 2 here as well.
  Rig paused{.log_rates = true};
  auto p = paused.Make(30, 0);
  (void)p->Add("A");
  (void)p->Add("B");
  // A background rate of 0 is below 1, so B's capturer is told both the rate and that it is
  // paused. The other calls were checked above, hence Contains.
  EXPECT_THAT(paused.log->Take(), ::testing::Contains("capturer 2 rate 0 paused"));
}

}  // namespace
}  // namespace varnolt::session
