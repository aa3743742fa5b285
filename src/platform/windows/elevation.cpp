#include "src/platform/elevation.h"

#include <windows.h>

#include "src/platform/command_line.h"
#include "src/platform/windows/system_library.h"
#include "src/platform/windows/wide.h"

namespace varnolt::platform {
namespace {

using IsUserAnAdminFn = BOOL(WINAPI*)();
using ShellExecuteWFn = HINSTANCE(WINAPI*)(HWND, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, INT);

// ShellExecuteW's results up to 32 are error codes.
constexpr INT_PTR kShellExecuteLastError = 32;

}  // namespace

bool IsAdmin() {
  windows::SystemLibrary shell32(L"shell32.dll");
  if (!shell32) return false;
  auto is_admin = shell32.Find<IsUserAnAdminFn>("IsUserAnAdmin");
  return is_admin != nullptr && is_admin() != 0;
}

// The manifest asks for administrative rights at every launch; a copy without them asks again.
bool ElevationWanted(bool) { return true; }

RelaunchResult RelaunchElevated(const std::string& program, std::span<const std::string> args,
                                const std::function<void(std::string_view prompt)>& prompting) {
  windows::SystemLibrary shell32(L"shell32.dll");
  if (!shell32) return {RelaunchResult::Status::kUnavailable, 0, "LoadDLL shell32 failed: " + shell32.LoadError()};
  auto shell_execute = shell32.Find<ShellExecuteWFn>("ShellExecuteW");
  if (shell_execute == nullptr) {
    return {RelaunchResult::Status::kUnavailable, 0,
            "FindProc ShellExecuteW failed: " + windows::SystemLibrary::ErrorText(GetLastError())};
  }
  prompting("UAC");
  const std::wstring file = windows::Widen(program);
  // Each argument quoted as the elevated copy's start-up splits it, so it reaches that copy whole.
  const auto parameters = WindowsArguments(args);
  const std::wstring wide_parameters = parameters ? windows::Widen(*parameters) : std::wstring();
  HINSTANCE result = shell_execute(nullptr, L"runas", file.c_str(), parameters ? wide_parameters.c_str() : nullptr,
                                   nullptr, SW_SHOWNORMAL);
  const INT_PTR code = reinterpret_cast<INT_PTR>(result);
  if (code > kShellExecuteLastError) return {RelaunchResult::Status::kStarted, 0, ""};
  return {RelaunchResult::Status::kRefused, static_cast<long long>(code), ""};
}

}  // namespace varnolt::platform
