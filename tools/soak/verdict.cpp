/*
 * Decides whether a series of samples is growing by fitting a line through a recent window and
 * counting how many steps go up. Judge picks the window, calls Slope on it and fills a Trend,
 * which Describe turns into text.
 */
#include "tools/soak/verdict.h"

#include <fmt/format.h>

namespace varnolt::soak {

double Slope(const std::vector<Point>& points) {
  if (points.size() < 2) return 0;
  double mx = 0, my = 0;
  for (const Point& p : points) {
    mx += p.minute;
    my += static_cast<double>(p.value);
  }
  const double n = static_cast<double>(points.size());
  mx /= n;
  my /= n;
  double sxy = 0, sxx = 0;
  for (const Point& p : points) {
    sxy += (p.minute - mx) * (static_cast<double>(p.value) - my);
    sxx += (p.minute - mx) * (p.minute - mx);
  }
  // sxx is zero when all samples share one minute. For values 100, 110, 120 at minutes 1, 2, 3,
  // sxy is 20 and sxx is 2, so the slope is 10.
  return sxx > 0 ? sxy / sxx : 0;
}

// Expects the series in time order, since the window is measured back from the last element and
// steps compare neighbours.
Trend Judge(const std::vector<Point>& series, double slope_limit) {
  Trend trend;
  if (series.empty()) return trend;
  const double last = series.back().minute;
  std::vector<Point> window;
  for (const Point& p : series) {
    if (p.minute >= kWarmUpMinutes && p.minute >= last - kWindowMinutes) window.push_back(p);
  }
  trend.samples = window.size();
  if (window.size() < kMinJudgedSamples) return trend;
  trend.judged = true;
  trend.slope = Slope(window);
  std::size_t rises = 0;
  for (std::size_t i = 1; i < window.size(); ++i) {
    if (window[i].value > window[i - 1].value) ++rises;
  }
  trend.rising_share = static_cast<double>(rises) / static_cast<double>(window.size() - 1);
  // Both tests must hold. Values 100, 100, 600, 600, 600 at minutes 1 to 5 slope at 150 but rise
  // in one step of four, 0.25, so they are not growing.
  trend.growing = trend.slope > slope_limit && trend.rising_share >= kRisingShare;
  return trend;
}

std::string Describe(const Trend& trend, const char* unit) {
  if (!trend.judged) {
    return fmt::format("not judged: {} samples after the warm-up minute, {} needed", trend.samples, kMinJudgedSamples);
  }
  return fmt::format("slope {:.1f} {}/min over the last {} samples, {:.0f}% of steps rising: {}", trend.slope, unit,
                     trend.samples, trend.rising_share * 100, trend.growing ? "GROWING" : "steady");
}

}  // namespace varnolt::soak
