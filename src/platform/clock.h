// Wall-clock time as the log shows it.
#pragma once

namespace varnolt::platform {

struct CivilTime {
  int year, month, day, hour, minute, second;
};

CivilTime LocalNow();

}  // namespace varnolt::platform
