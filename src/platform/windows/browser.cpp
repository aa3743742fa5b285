#include "src/platform/browser.h"

#include <windows.h>

#include <thread>
#include <vector>

#include "src/platform/system_error.h"
#include "src/platform/windows/wide.h"

namespace varnolt::platform {
namespace {

std::error_code LastError() { return SystemError(static_cast<int>(GetLastError())); }

// The program's full path in the system folder: a rundll32.exe or cmd.exe planted beside the agent
// or in the current folder is never the one started.
std::wstring SystemProgram(const wchar_t* name) {
  wchar_t folder[MAX_PATH];
  UINT n = GetSystemDirectoryW(folder, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  return std::wstring(folder, n) + L"\\" + name;
}

// Starts the program hidden and releases its handle on a thread of its own once it has ended.
std::error_code Launch(const wchar_t* program, const std::wstring& command_line) {
  const std::wstring path = SystemProgram(program);
  if (path.empty()) return LastError();
  std::vector<wchar_t> line(command_line.begin(), command_line.end());
  line.push_back(L'\0');
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                      &pi)) {
    return LastError();
  }
  CloseHandle(pi.hThread);
  try {
    std::thread([process = pi.hProcess] {
      WaitForSingleObject(process, INFINITE);
      CloseHandle(process);
    }).detach();
  } catch (const std::system_error&) {
    CloseHandle(pi.hProcess);
  }
  return {};
}

}  // namespace

// The address itself is handed over here, as before: forward_page is for POSIX, where any local
// user can read a process's command line.
void RemoveForwardingPage(const std::string& /*written*/) {}

std::error_code OpenBrowser(const std::string& url, const std::string& /*forward_page*/, std::string* written) {
  if (written != nullptr) written->clear();
  // The check keeps blanks, quotes, % and the other characters cmd.exe acts on out of both
  // command lines; below, the address needs no further quoting for rundll32 and is quoted for cmd.
  if (!IsPlainWebAddress(url)) return std::make_error_code(std::errc::invalid_argument);
  const std::wstring address = windows::Widen(url);
  // rundll32 hands the rest of its command line, as it stands, to the URL handler.
  if (!Launch(L"rundll32.exe", L"rundll32.exe url.dll,FileProtocolHandler " + address)) return {};
  // start takes its first quoted argument as a window title, hence the empty one.
  return Launch(L"cmd.exe", L"cmd.exe /c start \"\" \"" + address + L"\"");
}

}  // namespace varnolt::platform
