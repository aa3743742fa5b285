#include "src/platform/process.h"

#include <windows.h>

#include <vector>

#include "src/platform/command_line.h"
#include "src/platform/system_error.h"
#include "src/platform/windows/wide.h"

namespace varnolt::platform {
namespace {

std::error_code LastError() { return SystemError(static_cast<int>(GetLastError())); }

// A bare name is a program of the system folder ("reg" → C:\Windows\System32\reg.exe).
std::expected<std::wstring, std::error_code> ProgramPath(const std::string& program) {
  std::wstring wide = windows::Widen(program);
  if (wide.find_first_of(L"\\/:") != std::wstring::npos) return wide;
  wchar_t folder[MAX_PATH];
  UINT n = GetSystemDirectoryW(folder, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return std::unexpected(LastError());
  std::wstring path = std::wstring(folder, n) + L"\\" + wide;
  if (wide.find(L'.') == std::wstring::npos) path += L".exe";
  return path;
}

}  // namespace

std::expected<int, std::error_code> RunAndWait(const std::string& program, std::span<const std::string> args) {
  auto path = ProgramPath(program);
  if (!path) return std::unexpected(path.error());
  std::wstring line = windows::Widen(WindowsCommandLine(windows::Narrow(*path), args));
  std::vector<wchar_t> mutable_line(line.begin(), line.end());
  mutable_line.push_back(L'\0');

  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // The tools are console programs; the agent is not, so they get no window of their own.
  if (!CreateProcessW(path->c_str(), mutable_line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &si, &pi)) {
    return std::unexpected(LastError());
  }
  CloseHandle(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  BOOL got = GetExitCodeProcess(pi.hProcess, &code);
  auto ec = got ? std::error_code() : LastError();
  CloseHandle(pi.hProcess);
  if (ec) return std::unexpected(ec);
  return static_cast<int>(code);
}

}  // namespace varnolt::platform
