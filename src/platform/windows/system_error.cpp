/*
 * Wraps Windows and Winsock error numbers in std::error_code values that print the system's own
 * text and compare with std::errc. SystemError attaches the one category object; later, message
 * looks the text up and default_error_condition translates the number through kConditions, which
 * is the path a comparison such as ec == std::errc::permission_denied takes.
 */
#include "src/platform/system_error.h"

// winsock2.h before windows.h, which would otherwise bring in the older winsock.h.
#include <winsock2.h>
#include <windows.h>

#include <string>
#include <utility>

#include "src/platform/windows/wide.h"

namespace varnolt::platform {
namespace {

// The C++ runtime's system category reads these numbers as errno values: its messages would be
// another error's words ("Input/output error" for access denied) and no comparison with std::errc
// would hold. This category speaks Windows.
class WindowsCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "windows"; }

  std::string message(int value) const override {
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in text, hence the
    // cast of &text; LocalFree below gives it back. IGNORE_INSERTS leaves marks such as %1 as they
    // are, since no arguments are supplied for them.
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(value), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&text), 0,
        nullptr);
    std::wstring wide = n != 0 ? std::wstring(text, n) : std::wstring();
    LocalFree(text);
    // System messages usually end in a full stop and a line break, which would sit badly inside a
    // longer line: "Access is denied.\r\n" becomes "Access is denied".
    while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L' ' || wide.back() == L'.')) {
      wide.pop_back();
    }
    if (wide.empty()) return "Windows error " + std::to_string(value);
    return windows::Narrow(wide);
  }

  std::error_condition default_error_condition(int value) const noexcept override {
    for (const auto& [code, condition] : kConditions) {
      if (code == value) return std::make_error_condition(condition);
    }
    // An unlisted number keeps its own value and category, so it equals no std::errc.
    return {value, *this};
  }

 private:
  // Several numbers may share one condition: ERROR_FILE_NOT_FOUND and ERROR_PATH_NOT_FOUND both
  // compare equal to no_such_file_or_directory.
  static constexpr std::pair<int, std::errc> kConditions[] = {
      {ERROR_FILE_NOT_FOUND, std::errc::no_such_file_or_directory},
      {ERROR_PATH_NOT_FOUND, std::errc::no_such_file_or_directory},
      {ERROR_ACCESS_DENIED, std::errc::permission_denied},
      {ERROR_SHARING_VIOLATION, std::errc::permission_denied},
      {ERROR_FILE_EXISTS, std::errc::file_exists},
      {ERROR_ALREADY_EXISTS, std::errc::file_exists},
      {ERROR_DIRECTORY, std::errc::not_a_directory},
      {ERROR_DISK_FULL, std::errc::no_space_on_device},
      {ERROR_HANDLE_DISK_FULL, std::errc::no_space_on_device},
      {ERROR_NOT_ENOUGH_MEMORY, std::errc::not_enough_memory},
      {ERROR_OUTOFMEMORY, std::errc::not_enough_memory},
      {ERROR_TOO_MANY_OPEN_FILES, std::errc::too_many_files_open},
      {ERROR_INVALID_PARAMETER, std::errc::invalid_argument},
      {ERROR_OPERATION_ABORTED, std::errc::operation_canceled},
      {ERROR_BROKEN_PIPE, std::errc::broken_pipe},
      {WSAEADDRINUSE, std::errc::address_in_use},
      {WSAEADDRNOTAVAIL, std::errc::address_not_available},
      {WSAEACCES, std::errc::permission_denied},
      {WSAECONNREFUSED, std::errc::connection_refused},
      {WSAECONNRESET, std::errc::connection_reset},
      {WSAECONNABORTED, std::errc::connection_aborted},
      {WSAETIMEDOUT, std::errc::timed_out},
      {WSAEMFILE, std::errc::too_many_files_open},
      {WSAENOBUFS, std::errc::no_buffer_space},
      {WSAEMSGSIZE, std::errc::message_size},
  };
};

}  // namespace

std::error_code SystemError(int value) {
  // Error categories compare by address, so the codes made here must all refer to this one
  // instance.
  static const WindowsCategory category;
  return {value, category};
}

}  // namespace varnolt::platform
