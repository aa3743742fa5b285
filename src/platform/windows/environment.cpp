#include "src/platform/environment.h"

#include <windows.h>

#include <vector>

#include "src/platform/system_error.h"
#include "src/platform/windows/wide.h"

namespace varnolt::platform {

std::optional<std::string> GetEnv(std::string_view name) {
  std::wstring wname = windows::Widen(name);
  SetLastError(ERROR_SUCCESS);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::vector<wchar_t> buf(n);
  DWORD got = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
  return windows::Narrow(std::wstring_view(buf.data(), got));
}

EnvLookup ProcessEnv() {
  return [](std::string_view name) { return GetEnv(name); };
}

std::expected<std::string, std::error_code> HostName() {
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(buf, &n)) {
    return std::unexpected(SystemError(static_cast<int>(GetLastError())));
  }
  return windows::Narrow(std::wstring_view(buf, n));
}

}  // namespace varnolt::platform
