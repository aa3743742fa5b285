/*
 * Builds memory and descriptor series by formula, one point a minute, and checks the slope fitted
 * to them and the verdict Judge draws. Judge looks at a window of recent minutes and needs more
 * than a steep slope to call a series growing, so the cases set real leaks beside look-alikes.
 */
#include "tools/soak/verdict.h"

#include <gtest/gtest.h>

#include <functional>

namespace varnolt::soak {
namespace {

// A series sampled at minutes 0..last.
std::vector<Point> Series(int last, const std::function<double(int)>& value) {
  std::vector<Point> out;
  for (int m = 0; m <= last; ++m) out.push_back({static_cast<double>(m), static_cast<std::int64_t>(value(m))});
  return out;
}

// Deterministic jitter of about +-40 KiB, the size of what the allocator does minute to minute.
double Jitter(int m) { return ((m * 7919) % 9 - 4) * 10.0; }

TEST(Slope, IsTheLeastSquaresSlopeOfTheSeries) {
  EXPECT_DOUBLE_EQ(Slope(Series(10, [](int m) { return 1000 + 25 * m; })), 25.0);
  // The means are minute 1 and value 11, so the slope is (1 + 0 + 0) / (1 + 0 + 1) = 0.5.
  EXPECT_DOUBLE_EQ(Slope({{0, 10}, {1, 12}, {2, 11}}), 0.5);
  EXPECT_DOUBLE_EQ(Slope({{3, 10}}), 0.0);
  EXPECT_DOUBLE_EQ(Slope({{3, 10}, {3, 50}}), 0.0);  // no spread of minutes, no slope
}

TEST(Judge, TellsALeakFromAPlateauAStepAndWarmUp) {
  struct Case {
    const char* name;
    std::vector<Point> series;
    bool judged;
    bool growing;
  };
  // Over minutes 20 to 30 the 2 MiB step has a fitted slope of about 279 KiB a minute, steeper
  // than the 100 KiB leak, yet it rises between just one pair of samples, so the slope alone can't
  // tell them apart. The plateau is flat from minute 15, before the window opens.
  const Case cases[] = {
      {"flat with jitter", Series(30, [](int m) { return 20000 + Jitter(m); }), true, false},
      {"a leak of 100 KiB a minute", Series(30, [](int m) { return 20000 + 100 * m + Jitter(m); }), true, true},
      {"a leak in the last ten minutes only", Series(30, [](int m) { return m < 20 ? 20000 : 20000 + 150 * (m - 20); }),
       true, true},
      {"growth early on, then a plateau", Series(30, [](int m) { return 20000 + 300 * std::min(m, 15); }), true, false},
      {"one step of 2 MiB inside the window", Series(30, [](int m) { return m < 25 ? 20000 : 22048; }), true, false},
      {"a slow rise below the limit", Series(30, [](int m) { return 20000 + 30 * m; }), true, false},
      // Minute 0 to 1 is start-up: a big rise there is not judged.
      {"start-up rise, then flat", Series(6, [](int m) { return m == 0 ? 4000 : 20000 + Jitter(m); }), true, false},
      {"too short to judge", Series(4, [](int m) { return 20000 + 1000 * m; }), false, false},
  };
  for (const Case& c : cases) {
    const Trend t = Judge(c.series, kRssSlopeLimitKiBPerMinute);
    EXPECT_EQ(t.judged, c.judged) << c.name;
    EXPECT_EQ(t.growing, c.growing) << c.name << ": slope " << t.slope << ", rising " << t.rising_share;
  }
}

TEST(Judge, LooksOnlyAtTheLastTenMinutes) {
  const Trend t = Judge(Series(30, [](int m) { return 20000 + 100 * m; }), kRssSlopeLimitKiBPerMinute);
  EXPECT_EQ(t.samples, 11u);  // minutes 20 to 30
  EXPECT_DOUBLE_EQ(t.slope, 100.0);
  EXPECT_DOUBLE_EQ(t.rising_share, 1.0);
}

TEST(Judge, CountsOneDescriptorMoreAMinuteAsALeak) {
  EXPECT_TRUE(Judge(Series(12, [](int m) { return 12 + m; }), kFdSlopeLimitPerMinute).growing);
  // Over minutes 2 to 12 the count swings between 12 and 13: half the steps rise, but the fitted
  // slope is 0.
  EXPECT_FALSE(Judge(Series(12, [](int m) { return 12 + (m % 2); }), kFdSlopeLimitPerMinute).growing);
}

}  // namespace
}  // namespace varnolt::soak
