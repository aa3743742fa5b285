// The soak's judgement on the figures sampled once a minute: does the agent's memory or its count
// of open file descriptors grow steadily?
//
// The rule, for each of the two series: take the samples of the last 10 minutes that come after the
// warm-up minute; with fewer than 5 of them nothing is judged. The series grows steadily when its
// least-squares slope exceeds the limit (64 KiB a minute for memory, 0.5 descriptors a minute) and
// at least 60% of the minute-to-minute steps are rises. The second half keeps a single step (an
// allocator taking a new arena, a pool warming up) from counting as a leak; a leak rises nearly
// every minute.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace varnolt::soak {

struct Point {
  double minute = 0;
  std::int64_t value = 0;
};

inline constexpr double kWarmUpMinutes = 1;
inline constexpr double kWindowMinutes = 10;
inline constexpr std::size_t kMinJudgedSamples = 5;
inline constexpr double kRssSlopeLimitKiBPerMinute = 64;
inline constexpr double kFdSlopeLimitPerMinute = 0.5;
inline constexpr double kRisingShare = 0.6;

struct Trend {
  bool judged = false;   // enough samples after the warm-up
  bool growing = false;  // the rule above holds
  double slope = 0;      // per minute, over the judged window
  double rising_share = 0;
  std::size_t samples = 0;  // in the judged window
};

// Least-squares slope of value over minute; 0 for fewer than two distinct minutes.
double Slope(const std::vector<Point>& points);

Trend Judge(const std::vector<Point>& series, double slope_limit);

// One line for the summary, e.g. "slope 12.0/min over 10 samples, 30% of steps rising: steady".
std::string Describe(const Trend& trend, const char* unit);

}  // namespace varnolt::soak
