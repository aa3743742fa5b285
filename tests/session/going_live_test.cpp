// Bringing sessions live through the factories, tearing them down, and the control flags a live
// transport is sent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/session/manager.h"
#include "tests/session/fakes.h"

namespace varnolt::session {
namespace {

using testing::CheckedList;
using testing::Factory;
using testing::Rig;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

using Calls = std::vector<std::string>;

struct LiveCase {
  std::string label;
  Factory transport;
  Factory capturer;
  bool stopFails;
  std::string wantError;  // "{}" stands for the session's ID; empty: no error
  bool wantLive;
  Calls onAdd;
  Calls onSetFullControl;
  Calls onClose;

  friend void PrintTo(const LiveCase& c, std::ostream* os) { *os << c.label; }
};

class GoingLive : public ::testing::TestWithParam<LiveCase> {};

TEST_P(GoingLive, AddSetModeClose) {
  const LiveCase& c = GetParam();
  Rig rig{.transport = c.transport, .capturer = c.capturer, .stopFails = c.stopFails};
  auto m = rig.Make();

  AddResult added = m->Add("111");
  const std::string id = added.session.ID;
  if (c.wantError.empty()) {
    EXPECT_FALSE(added.error.has_value()) << added.error->Text();
  } else {
    ASSERT_TRUE(added.error.has_value());
    EXPECT_EQ(added.error->Text(), fmt::format(fmt::runtime(c.wantError), id));
    ASSERT_NE(added.error->Cause(), nullptr);
    EXPECT_EQ(added.error->Cause()->Text(), "boom");
  }
  EXPECT_THAT(rig.log->Take(), ElementsAreArray(c.onAdd));

  // Registered whether or not it went live; the copy is what the registry holds.
  EXPECT_EQ(added.session.Live, c.wantLive);
  EXPECT_TRUE(added.session.Active);
  EXPECT_EQ(added.session.FPS, 30);
  EXPECT_THAT(CheckedList(*m), ElementsAre(added.session));

  ASSERT_TRUE(m->SetMode(id, ModeFullControl).has_value());
  EXPECT_THAT(rig.log->Take(), ElementsAreArray(c.onSetFullControl));

  // Closing succeeds even when the capturer fails to stop.
  ASSERT_TRUE(m->Close(id).has_value());
  EXPECT_THAT(rig.log->Take(), ElementsAreArray(c.onClose));
  EXPECT_THAT(CheckedList(*m), IsEmpty());
}

const Calls kNone;

INSTANTIATE_TEST_SUITE_P(
    Session, GoingLive,
    ::testing::Values(
        LiveCase{"no_factories", Factory::kAbsent, Factory::kAbsent, false, "", true, kNone, kNone, kNone},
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

struct ModeCase {
  std::string label;
  Mode mode;
  bool wantFlag;

  friend void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.label; }
};

class SetModeFlag : public ::testing::TestWithParam<ModeCase> {};

TEST_P(SetModeFlag, OnlyFullControlTurnsTheFlagOn) {
  const ModeCase& c = GetParam();
  Rig rig;
  auto m = rig.Make();
  std::string id = m->Add("111").session.ID;
  // Start from the other state so a manager that sends nothing, or always the same, is caught.
  ASSERT_TRUE(m->SetMode(id, c.wantFlag ? ModeView : ModeFullControl).has_value());
  rig.log->Take();

  ASSERT_TRUE(m->SetMode(id, c.mode).has_value());
  EXPECT_THAT(rig.log->Take(), ElementsAre(fmt::format("transport 111 full_control={}", c.wantFlag)));
  EXPECT_EQ(CheckedList(*m).at(0).Mode, c.mode);  // stored as given, even when unnamed
}

INSTANTIATE_TEST_SUITE_P(Session, SetModeFlag,
                         ::testing::Values(ModeCase{"full_control", ModeFullControl, true},
                                           ModeCase{"view", ModeView, false},
                                           ModeCase{"unnamed_two", static_cast<Mode>(2), false},
                                           ModeCase{"unnamed_negative", static_cast<Mode>(-1), false}),
                         [](const auto& p) { return p.param.label; });

TEST(Promotion, PromotedSessionIsNotBroughtLiveAgain) {
  Rig rig{.failCodes = {"B"}};
  auto m = rig.Make();
  std::string a = m->Add("A").session.ID;
  AddResult b = m->Add("B");
  ASSERT_TRUE(b.error.has_value());
  AddResult c = m->Add("C");
  ASSERT_FALSE(c.error.has_value());
  EXPECT_TRUE(c.session.Live);  // background sessions go live too
  rig.log->Take();

  ASSERT_TRUE(m->Close(a).has_value());
  // Only A's parts are touched: no factory is asked for B, nothing is sent to C.
  EXPECT_THAT(rig.log->Take(), ElementsAre("capturer 1 stop", "transport A close"));
  std::vector<Session> left = CheckedList(*m);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].ID, b.session.ID);
  EXPECT_TRUE(left[0].Active);
  EXPECT_FALSE(left[0].Live);
  EXPECT_EQ(left[0].FPS, 30);
  EXPECT_EQ(left[1], c.session);  // C keeps its background rate and everything else

  // The promoted session has no transport to tell.
  ASSERT_TRUE(m->SetMode(b.session.ID, ModeFullControl).has_value());
  ASSERT_TRUE(m->Close(b.session.ID).has_value());
  EXPECT_THAT(rig.log->Take(), IsEmpty());
}

}  // namespace
}  // namespace varnolt::session
