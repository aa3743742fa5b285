#include "src/platform/paths.h"

#include <windows.h>

#include <vector>

#include "src/platform/system_error.h"
#include "src/platform/windows/wide.h"

namespace varnolt::platform {

std::expected<std::string, std::error_code> ExecutablePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::unexpected(SystemError(static_cast<int>(GetLastError())));
    if (n < buf.size()) return windows::Narrow(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

// GetFullPathNameW makes the path absolute, turns "/" into "\" and resolves "." and ".."; runs of
// separators (past the two that begin a share's name) and the last one are left to here. On the Windows
// calls rather than std::filesystem, whose narrow-path conversions link libstdc++'s locale machinery
// (some 400 KB) into the exe.
std::string AbsoluteCleanPath(const std::string& path) {
  const std::wstring wide = windows::Widen(path);
  if (wide.empty()) return path;
  const DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n == 0) return path;
  std::wstring full(n, L'\0');
  const DWORD got = GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
  if (got == 0 || got >= n) return path;
  full.resize(got);
  std::wstring clean;
  clean.reserve(full.size());
  for (std::size_t i = 0; i < full.size(); ++i) {
    if (full[i] == L'\\' && i >= 2 && clean.back() == L'\\') continue;
    clean.push_back(full[i]);
  }
  // A drive's root ("C:\") keeps its separator; "C:\a\" and "\\server\share\" lose theirs.
  if (clean.size() > 1 && clean.back() == L'\\' && clean[clean.size() - 2] != L':') clean.pop_back();
  return windows::Narrow(clean);
}

std::expected<std::string, std::error_code> CurrentFolder() {
  DWORD n = GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return std::unexpected(SystemError(static_cast<int>(GetLastError())));
  std::vector<wchar_t> buf(n);
  DWORD got = GetCurrentDirectoryW(n, buf.data());
  return windows::Narrow(std::wstring_view(buf.data(), got));
}

std::expected<std::string, std::error_code> ResolveSymlinks(const std::string& path) {
  HANDLE h = CreateFileW(windows::Widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return std::unexpected(SystemError(static_cast<int>(GetLastError())));
  }
  std::vector<wchar_t> buf(MAX_PATH);
  DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
  if (n >= buf.size()) {
    buf.resize(n + 1);
    n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
  }
  CloseHandle(h);
  if (n == 0) return std::unexpected(SystemError(static_cast<int>(GetLastError())));
  std::wstring out(buf.data(), n);
  if (out.rfind(L"\\\\?\\", 0) == 0) out.erase(0, 4);  // drop the long-path prefix
  return windows::Narrow(out);
}

std::string FolderOf(const std::string& path) {
  auto sep = path.find_last_of("\\/");
  if (sep == std::string::npos) return ".";
  if (sep == 0 || (sep == 2 && path[1] == ':')) return path.substr(0, sep + 1);
  return path.substr(0, sep);
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  char last = folder.back();
  if (last == '\\' || last == '/') return folder + name;
  return folder + "\\" + name;
}

// With neither PROGRAMDATA nor APPDATA the folder is relative to the working folder.
std::string StateFolder(const EnvLookup& env) {
  std::string root = env("PROGRAMDATA").value_or("");
  if (root.empty()) root = env("APPDATA").value_or("");
  return JoinPath(JoinPath(root, "ZORV"), "zorv-varnolt");
}

}  // namespace varnolt::platform
