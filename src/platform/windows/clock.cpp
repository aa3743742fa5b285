#include "src/platform/clock.h"

#include <windows.h>

namespace varnolt::platform {

CivilTime LocalNow() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  return {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond};
}

}  // namespace varnolt::platform
