// The pacing window as a function of the pings and answers it is told of, on a clock of the test's.
#include "src/live/congestion.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

namespace varnolt::live {
namespace {

using namespace std::chrono_literals;
using Time = CongestionClock::time_point;

// A path the test drives one round trip at a time: the sender fills part of the window, pings, and
// the answer comes after rtt.
class Path {
 public:
  explicit Path(Congestion& c) : c_(c) {}

  void Round(std::chrono::milliseconds rtt, double fill = 1.0) {
    const auto window = c_.Now().window;
    position_ += std::max<std::uint64_t>(1, static_cast<std::uint64_t>(static_cast<double>(window) * fill));
    c_.Pinged(position_, now_);
    now_ += rtt;
    ASSERT_TRUE(c_.Answered(now_));
  }
  void Wait(std::chrono::milliseconds d) { now_ += d; }
  Time Now() const { return now_; }
  std::uint64_t Position() const { return position_; }

 private:
  Congestion& c_;
  Time now_ = Time{} + 1h;
  std::uint64_t position_ = 0;
};

TEST(CongestionTest, TheWindowFollowsTheExtraDelayOfEachRoundTrip) {
  // A 40 ms path: slow start while the delay stays low, then grow, hold or shrink by the delay.
  struct Step {
    const char* what;
    std::chrono::milliseconds rtt;
    double fill;
    std::uint64_t window;  // after the round
    bool slow_start;
  };
  const std::vector<Step> steps = {
      {"first answer: the base", 40ms, 1, 32 * 1024, true},
      {"no queue: doubles", 41ms, 1, 64 * 1024, true},
      {"20 ms extra is noise: doubles", 60ms, 1, 128 * 1024, true},
      {"30 ms extra: slow start ends, the window holds", 70ms, 1, 128 * 1024, false},
      {"100 ms extra: shrinks to what drains in base + 75 ms", 140ms, 1, 107'666, false},
      {"the queue is gone: grows by a step", 60ms, 1, 107'666 + 8 * 1024, false},
      {"a quarter used: no growth", 50ms, 0.25, 115'858, false},
      {"a queue of seconds: shrinks at once", 2000ms, 1, 6'661, false},
      {"and no further than the minimum", 2000ms, 1, kMinimumWindow, false},
      {"stays there", 2000ms, 1, kMinimumWindow, false},
      {"recovers step by step once the queue drains", 40ms, 1, kMinimumWindow + 8 * 1024, false},
      {"and again", 45ms, 1, kMinimumWindow + 16 * 1024, false},
  };
  Congestion c;
  EXPECT_EQ(c.Now().window, kInitialWindow);
  EXPECT_TRUE(c.Now().slow_start);
  Path path(c);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    path.Round(s.rtt, s.fill);
    const auto f = c.Now();
    EXPECT_EQ(f.window, s.window);
    EXPECT_EQ(f.slow_start, s.slow_start);
    EXPECT_EQ(f.base_rtt, 40ms);
    EXPECT_EQ(f.in_flight, 0u);
  }
}

TEST(CongestionTest, AFastPathOpensTheWindowToItsMaximum) {
  Congestion c;
  Path path(c);
  for (int i = 0; i < 20; ++i) path.Round(1ms);
  EXPECT_EQ(c.Now().window, kMaximumWindow);
  EXPECT_TRUE(c.Now().slow_start);
}

TEST(CongestionTest, OneUpdateAlwaysGoesAndTheNextWaitsForItsAnswer) {
  Congestion c;
  const Time t0 = Time{} + 1h;
  EXPECT_TRUE(c.HasRoom());
  // An update far beyond the window goes when nothing is in flight...
  c.Pinged(10 * kInitialWindow, t0);
  EXPECT_FALSE(c.HasRoom());
  EXPECT_EQ(c.Now().in_flight, 10 * kInitialWindow);
  // ...and once answered, the next may go. Answers for pings never sent change nothing.
  EXPECT_TRUE(c.Answered(t0 + 30ms));
  EXPECT_TRUE(c.HasRoom());
  EXPECT_FALSE(c.Answered(t0 + 31ms));
  EXPECT_EQ(c.Now().answered, 1u);

  // Several pings out: an answer acknowledges the bytes up to its own ping only.
  const std::uint64_t base = 10 * kInitialWindow;
  c.Pinged(base + 1000, t0 + 40ms);
  c.Pinged(base + 2000, t0 + 41ms);
  c.Pinged(base + 80'000, t0 + 42ms);
  EXPECT_EQ(c.Now().in_flight, 80'000u);
  EXPECT_FALSE(c.HasRoom());
  ASSERT_TRUE(c.Answered(t0 + 70ms));
  EXPECT_EQ(c.Now().in_flight, 79'000u);
  ASSERT_TRUE(c.Answered(t0 + 71ms));
  ASSERT_TRUE(c.Answered(t0 + 72ms));
  EXPECT_EQ(c.Now().in_flight, 0u);
  EXPECT_TRUE(c.HasRoom());
}

TEST(CongestionTest, AfterAnIdleSpellSlowStartBeginsAgainFromTheInitialWindow) {
  Congestion c;
  Path path(c);
  path.Round(40ms);
  path.Round(40ms);
  path.Round(120ms);  // slow start over, the window shrunk
  path.Round(40ms);
  path.Round(40ms);
  path.Round(40ms);
  ASSERT_FALSE(c.Now().slow_start);
  ASSERT_GT(c.Now().window, kInitialWindow);
  path.Wait(kIdleReset - 1ms);
  path.Round(40ms);
  EXPECT_FALSE(c.Now().slow_start) << "not idle long enough";
  path.Wait(kIdleReset);
  path.Round(40ms);
  EXPECT_TRUE(c.Now().slow_start);
  EXPECT_EQ(c.Now().window, 2 * kInitialWindow) << "from the initial window, doubled by that round";
}

TEST(CongestionTest, ALongerPathBecomesTheBaseWithinTwoPeriods) {
  Congestion c;
  Path path(c);
  path.Round(40ms);
  // The route changes: 200 ms from now on. At first that reads as queueing...
  const Time changed = path.Now();
  while (path.Now() - changed < kBaseRttPeriod) path.Round(200ms);
  EXPECT_EQ(c.Now().base_rtt, 40ms);
  EXPECT_EQ(c.Now().window, kMinimumWindow);
  // ...until the 40 ms answer is two periods old; then the window recovers.
  while (path.Now() - changed < 2 * kBaseRttPeriod + 1s) path.Round(200ms);
  EXPECT_EQ(c.Now().base_rtt, 200ms);
  EXPECT_GT(c.Now().window, kMinimumWindow);
  EXPECT_GT(c.Now().smoothed_rtt, 199ms);
}

TEST(CongestionTest, AWaitForRoomEndsWithTheAnswerOrTheStop) {
  Congestion c;
  const Time t0 = Time{} + 1h;
  c.Pinged(kMaximumWindow, t0);
  auto waiting = std::async(std::launch::async, [&] { return c.WaitForRoom(std::stop_token{}); });
  c.Answered(t0 + 10ms);
  EXPECT_TRUE(waiting.get());

  c.Pinged(2 * kMaximumWindow, t0 + 20ms);
  std::stop_source stop;
  auto stopped = std::async(std::launch::async, [&] { return c.WaitForRoom(stop.get_token()); });
  stop.request_stop();
  EXPECT_FALSE(stopped.get());
}

}  // namespace
}  // namespace varnolt::live
