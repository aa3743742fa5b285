// The operating system's error numbers as std::error_code: errno values on POSIX, Win32 and Winsock
// codes on Windows. The code's message is the system's own text, and it compares equal to the
// portable std::errc it stands for (address in use, access denied, no such file, ...), so callers
// test causes, not words, on either system.
#pragma once

#include <system_error>

namespace varnolt::platform {

std::error_code SystemError(int value);

}  // namespace varnolt::platform
