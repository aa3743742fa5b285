/*
 * Breaks the current time into local calendar fields: tm_year 125 becomes 2025, tm_mon 0 becomes
 * 1.
 */
#include "src/platform/clock.h"

#include <time.h>

namespace varnolt::platform {

CivilTime LocalNow() {
  time_t now = ::time(nullptr);
  struct tm t {};
  ::localtime_r(&now, &t);
  return {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec};
}

}  // namespace varnolt::platform
