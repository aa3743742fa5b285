// Small helpers of the Windows layer's file code.
#pragma once

#include <windows.h>

#include <string_view>
#include <system_error>

#include "src/platform/system_error.h"

namespace varnolt::platform::windows {

// The calling thread's last system error.
inline std::error_code LastError() { return SystemError(static_cast<int>(GetLastError())); }

// Writes all of data to h, in chunks WriteFile can take; false with the last error set.
bool WriteAll(HANDLE h, std::string_view data);

}  // namespace varnolt::platform::windows
