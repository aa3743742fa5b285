// RFC 3339 timestamps as exchanged with the portal: "2026-12-15T05:30:13Z",
// "2026-12-15T07:30:13.25+02:00".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "src/base/error.h"

namespace varnolt::base {

using SysNanos = std::chrono::sys_time<std::chrono::nanoseconds>;

// Accepts exactly "YYYY-MM-DDThh:mm:ss", an optional "." and one or more fraction digits, then
// "Z" or "+hh:mm" / "-hh:mm"; upper-case T and Z only, nothing after the zone. Fields are
// range-checked (real calendar days, no leap second). The fraction counts to the nanosecond and
// digits beyond the ninth are dropped. The result is the UTC instant; instants outside the
// nanosecond clock's range (years 1677 to 2262) are refused.
// Errors: "time: unparseable timestamp \"<text>\"" and
// "time: timestamp \"<text>\" is out of range".
Result<SysNanos> ParseRfc3339(std::string_view text);

// "2026-12-15T05:30:13Z": UTC, whole seconds (finer times are rounded down, also before 1970).
// Years outside 0000-9999 come out with more digits or a sign and do not parse back.
std::string FormatRfc3339(std::chrono::sys_seconds t);
template <class Duration>
std::string FormatRfc3339(std::chrono::sys_time<Duration> t) {
  // Rounded down by hand: std::chrono::floor converts the seconds back into Duration to compare,
  // which overflows near the lower end of a nanosecond clock.
  using std::chrono::seconds;
  const auto since = t.time_since_epoch();
  auto whole = std::chrono::duration_cast<seconds>(since);  // towards zero
  if (since % seconds{1} < seconds::zero()) whole -= seconds{1};
  return FormatRfc3339(std::chrono::sys_seconds{whole});
}

// As FormatRfc3339 with the nanoseconds after the point, trailing zeros dropped and no point at
// all for a whole second: "2026-12-15T05:30:13.25Z".
std::string FormatRfc3339Nano(SysNanos t);

}  // namespace varnolt::base
