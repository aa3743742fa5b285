// The registry: what Add registers and hands back, the frame-rate policy and who is active after
// every change, unknown IDs, and session identifiers.
#include "src/session/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <regex>
#include <set>

#include "tests/session/fakes.h"

namespace varnolt::session {
namespace {

using testing::CheckedList;
using testing::Describe;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

using std::chrono::system_clock;

// Checks the registry through what Add returns and what the list shows afterwards, mostly without
// factories so that nothing can fail to go live. Random bytes and the clock can be passed in,
// which turns IDs and creation times into exact values. A table of scripts replays adds and closes
// and compares the whole registry after each step. The ID tests go from a working random source to
// one that fails and one that repeats itself, both of which lead to IDs made from the time.
TEST(Add, RegistersANewViewSessionAndReturnsItsCopy) {
  // Compiles only where system_clock ticks in nanoseconds or finer, since a coarser clock has no
  // implicit conversion from them.
  const system_clock::time_point created{std::chrono::nanoseconds(1'765'000'000'123'456'789)};
  // The clock captures created by reference, so created has to be declared before the manager in
  // order to outlive it.
  auto m = NewManager(30, 2, {}, {}, Sources{.random = {}, .now = [&] { return created; }});

  AddResult first = m->Add("123456789");
  ASSERT_FALSE(first.error.has_value());
  // Refers to the copy Add returned, so later changes in the registry cannot alter it.
  const Session& s = first.session;
  EXPECT_EQ(s.name, "123456789");
  EXPECT_EQ(s.code, "123456789");
  EXPECT_EQ(s.mode, kModeView);
  EXPECT_FALSE(s.recording);
  EXPECT_TRUE(s.active);
  EXPECT_TRUE(s.live);  // no factories: going live only marks it
  EXPECT_EQ(s.fps, 30);
  EXPECT_FALSE(s.paused);
  EXPECT_EQ(s.created_at, created);
  EXPECT_THAT(CheckedList(*m), ElementsAre(s));

  // The same code again is another session, not the first one found again.
  AddResult second = m->Add("123456789");
  ASSERT_FALSE(second.error.has_value());
  EXPECT_NE(second.session.id, s.id);
  EXPECT_FALSE(second.session.active);
  EXPECT_EQ(second.session.fps, 2);
  EXPECT_FALSE(second.session.paused);
  // s was taken before the second Add, so this also shows that adding a session leaves the first
  // one unchanged, in the order of adding.
  EXPECT_THAT(CheckedList(*m), ElementsAre(s, second.session));
}

// A script of adds and closes, with the whole registry after each step.
struct Step {
  char op;  // '+' adds a session for the code, '-' closes the session added for it, '*' makes it active
  std::string code;
  std::string want;  // Describe() afterwards
};

struct PolicyCase {
  std::string label;
  int active_fps;
  int background_fps;
  std::vector<Step> steps;

  // Shows the label in failure messages in place of the struct's bytes.
  friend void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.label; }
};

class FrameRatePolicy : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(FrameRatePolicy, ActiveAndRatesAfterEveryChange) {
  const PolicyCase& c = GetParam();
  auto m = NewManager(c.active_fps, c.background_fps);
  std::map<std::string, std::string> ids;
  for (const Step& step : c.steps) {
    SCOPED_TRACE(fmt::format("{}{}", step.op, step.code));
    if (step.op == '+') {
      AddResult added = m->Add(step.code);
      ASSERT_FALSE(added.error.has_value());
      ids[step.code] = added.session.id;
    } else if (step.op == '*') {
      ASSERT_TRUE(m->MakeActive(ids.at(step.code)).has_value());
    } else {
      ASSERT_TRUE(m->Close(ids.at(step.code)).has_value());
    }
    EXPECT_EQ(Describe(*m), step.want);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Session, FrameRatePolicy,
    ::testing::Values(
        PolicyCase{"close_active_promotes_earliest_left",
                   30,
                   2,
                   {{'+', "A", "A*:30"},
                    {'+', "B", "A*:30 B:2"},
                    {'+', "C", "A*:30 B:2 C:2"},
                    {'-', "A", "B*:30 C:2"},
                    {'+', "D", "B*:30 C:2 D:2"},
                    {'-', "B", "C*:30 D:2"}}},
        PolicyCase{"close_background_keeps_active",
                   30,
                   2,
                   {{'+', "A", "A*:30"},
                    {'+', "B", "A*:30 B:2"},
                    {'+', "C", "A*:30 B:2 C:2"},
                    {'-', "B", "A*:30 C:2"},
                    {'-', "C", "A*:30"}}},
        PolicyCase{"close_last_then_add_is_active",
                   30,
                   2,
                   {{'+', "A", "A*:30"},
                    {'+', "B", "A*:30 B:2"},
                    {'-', "A", "B*:30"},
                    {'-', "B", ""},
                    {'+', "C", "C*:30"},
                    {'+', "D", "C*:30 D:2"}}},
        PolicyCase{"active_rate_zero_pauses_active",
                   0,
                   2,
                   {{'+', "A", "A*:0p"}, {'+', "B", "A*:0p B:2"}, {'-', "A", "B*:0p"}}},
        PolicyCase{"negative_active_rate_pauses_and_is_kept", -5, 2, {{'+', "A", "A*:-5p"}, {'+', "B", "A*:-5p B:2"}}},
        PolicyCase{
            "background_rate_zero_pauses_the_rest",
            30,
            0,
            {{'+', "A", "A*:30"}, {'+', "B", "A*:30 B:0p"}, {'+', "C", "A*:30 B:0p C:0p"}, {'-', "A", "B*:30 C:0p"}}},
        PolicyCase{"rate_one_is_not_paused", 1, 1, {{'+', "A", "A*:1"}, {'+', "B", "A*:1 B:1"}}},
        // A session added later (the engineer's live one beside the code's) taken to the front.
        PolicyCase{"make_active_moves_the_rate",
                   30,
                   2,
                   {{'+', "A", "A*:30"},
                    {'+', "B", "A*:30 B:2"},
                    {'*', "B", "A:2 B*:30"},
                    {'*', "B", "A:2 B*:30"},
                    {'-', "B", "A*:30"}}}),
    [](const auto& p) { return p.param.label; });

TEST(UnknownID, CloseAndSetModeChangeNothing) {
  testing::Rig rig;
  auto m = rig.Make();
  std::string a = m->Add("A").session.id;
  std::string b = m->Add("B").session.id;
  // Leaves b as an ID that was valid once and must now be unknown.
  ASSERT_TRUE(m->Close(b).has_value());
  // Puts A in a mode other than the one tried below, so a SetMode that reached it by mistake would
  // change the snapshot.
  ASSERT_TRUE(m->SetMode(a, kModeFullControl).has_value());
  rig.log->Take();
  const std::vector<Session> before = CheckedList(*m);

  struct Case {
    std::string label;
    std::string id;
  };
  // The prefix is 31 of the ID's 32 characters, so a lookup that accepted partial matches would be
  // caught.
  for (const Case& c : {Case{"never added", "0123456789abcdef0123456789abcdef"}, Case{"already closed", b},
                        Case{"empty", ""}, Case{"prefix of a real one", a.substr(0, 31)}}) {
    SCOPED_TRACE(c.label);
    auto closed = m->Close(c.id);
    // An ASSERT, because error() may be read only when there is no value.
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().Text(), "session: not found");
    auto set = m->SetMode(c.id, kModeView);
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().Text(), "session: not found");
  }
  // Compared after all four cases, covering every field that Session's equality looks at.
  EXPECT_EQ(CheckedList(*m), before);
  EXPECT_THAT(rig.log->Take(), IsEmpty());
}

// Used with regex_match, which must match the whole string: exactly 32 lowercase hex digits.
const std::regex kRandomID("[0-9a-f]{32}");
// "t" is not a hex digit, so an ID of this form can never equal a random one.
const std::regex kTimeID("t[0-9]+");

TEST(SessionID, RandomIDsAreWellFormedAndUnique) {
  auto m = NewManager(30, 2);
  std::set<std::string> seen;
  // The sessions stay open and share one code, so the IDs cannot be derived from the code alone.
  for (int i = 0; i < 200; ++i) {
    std::string id = m->Add("A").session.id;
    EXPECT_TRUE(std::regex_match(id, kRandomID)) << id;
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
}

TEST(SessionID, SixteenRandomBytesHighNibbleFirst) {
  // In most of these bytes the two digits differ, so swapped nibbles would show: 0x01 must give
  // "01", not "10".
  constexpr std::array<std::uint8_t, 16> kBytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                                0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe};
  auto m = NewManager(30, 2, {}, {},
                      Sources{.random = [kBytes](std::span<std::uint8_t> out) -> Result<void> {
                                // Any other request size fails the draw, which leads to a
                                // time-based ID and so fails the comparison below.
                                if (out.size() != kBytes.size()) return Fail("test: wrong size");
                                std::copy(kBytes.begin(), kBytes.end(), out.begin());
                                return {};
                              },
                              .now = {}});
  EXPECT_EQ(m->Add("A").session.id, "0123456789abcdef1032547698badcfe");
}

TEST(SessionID, FailingRandomSourceFallsBackToUnixNanoseconds) {
  // Both the clock's fixed answer and, after the "t", the digits of the expected ID.
  const system_clock::time_point frozen{std::chrono::nanoseconds(1'765'000'000'123'456'789)};
  auto m =
      NewManager(30, 2, {}, {},
                 Sources{.random = [](std::span<std::uint8_t>) -> Result<void> { return Fail("test: no entropy"); },
                         .now = [&] { return frozen; }});
  AddResult first = m->Add("A");
  // Losing the random source is not reported to the caller; the session is added all the same.
  EXPECT_FALSE(first.error.has_value());
  EXPECT_EQ(first.session.id, "t1765000000123456789");

  // A clock that does not move must not hand out an ID twice: it keys the registry.
  for (int i = 0; i < 3; ++i) {
    AddResult next = m->Add("A");
    EXPECT_FALSE(next.error.has_value());
    EXPECT_TRUE(std::regex_match(next.session.id, kTimeID)) << next.session.id;
  }
  // The first session and the three from the loop. CheckedList reports repeated IDs, and a
  // replaced session would leave fewer than four.
  EXPECT_THAT(CheckedList(*m), SizeIs(4));
}

TEST(SessionID, RepeatedRandomDrawNeverReplacesASession) {
  testing::Rig rig;
  // Transports are logged by code, which shows below which session each Close reached.
  auto m = NewManager(30, 2, rig.Transports(), {},
                      Sources{.random = [](std::span<std::uint8_t> out) -> Result<void> {
                                // Each draw gives the same 16 bytes, so the second ID is bound to
                                // collide with the first.
                                std::fill(out.begin(), out.end(), std::uint8_t{0x5a});
                                return {};
                              },
                              .now = {}});
  std::string a = m->Add("A").session.id;
  // The draw repeats A's ID, which is still in use, so B gets a time-based one.
  std::string b = m->Add("B").session.id;
  EXPECT_EQ(a, "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a");
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::regex_match(b, kTimeID)) << b;

  // Both are registered and each closes its own transport.
  rig.log->Take();
  ASSERT_TRUE(m->Close(a).has_value());
  ASSERT_TRUE(m->Close(b).has_value());
  EXPECT_THAT(rig.log->Take(), ElementsAre("transport A close", "transport B close"));
}

}  // namespace
}  // namespace varnolt::session

namespace varnolt::session {
namespace {

// The capturers hear of the change: the session taken to the front is told the active rate, the
// one it replaced the background rate.
TEST(MakeActive, TellsBothCapturersTheirNewRates) {
  struct Recorder final : Capturer {
    explicit Recorder(std::vector<int>* into) : rates(into) {}
    Result<void> Stop() override { return {}; }
    void SetRate(int fps, bool) override { rates->push_back(fps); }
    std::vector<int>* rates;
  };
  std::vector<std::vector<int>> rates(2);
  int made = 0;
  auto m = NewManager(
      30, 2, [](std::string_view) -> Result<std::unique_ptr<Transport>> { return std::unique_ptr<Transport>(); },
      [&]() -> Result<std::unique_ptr<Capturer>> { return std::make_unique<Recorder>(&rates[made++]); });
  const std::string a = m->Add("A").session.id;
  const std::string b = m->Add("B").session.id;
  ASSERT_TRUE(m->MakeActive(b).has_value());
  EXPECT_EQ(rates[0], (std::vector<int>{30, 2}));
  EXPECT_EQ(rates[1], (std::vector<int>{2, 30}));
  EXPECT_FALSE(m->MakeActive("no-such-session").has_value());
  EXPECT_EQ(m->ActiveID(), b);
  (void)a;
}

}  // namespace
}  // namespace varnolt::session
