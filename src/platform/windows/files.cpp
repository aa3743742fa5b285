#include "src/platform/files.h"

#include <windows.h>

#include "src/platform/paths.h"
#include "src/platform/windows/handle_io.h"
#include "src/platform/windows/temp_beside.h"
#include "src/platform/windows/wide.h"

namespace varnolt::platform {
namespace {

using windows::LastError;
using windows::WriteAll;

}  // namespace

std::expected<std::string, std::error_code> ReadFile(const std::string& path, std::size_t max_bytes) {
  HANDLE h = CreateFileW(windows::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(LastError());
  std::string out;
  char buf[16384];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(h, buf, sizeof buf, &got, nullptr)) {
      auto ec = LastError();
      CloseHandle(h);
      return std::unexpected(ec);
    }
    if (got == 0) break;
    if (out.size() + got > max_bytes) {
      CloseHandle(h);
      return std::unexpected(std::make_error_code(std::errc::file_too_large));
    }
    out.append(buf, got);
  }
  CloseHandle(h);
  return out;
}

// Windows has no permission bits; folders inherit the access list of their parent.
std::error_code CreateFolders(const std::string& path) {
  if (path.empty()) return {};
  DWORD attrs = GetFileAttributesW(windows::Widen(path).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    return (attrs & FILE_ATTRIBUTE_DIRECTORY) ? std::error_code() : std::make_error_code(std::errc::not_a_directory);
  }
  std::string parent = FolderOf(path);
  if (parent != path && parent != ".") {
    if (auto ec = CreateFolders(parent)) return ec;
  }
  if (!CreateDirectoryW(windows::Widen(path).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return LastError();
  }
  return {};
}

// Windows has no permission bits: the file takes the access list of its folder.
std::error_code WriteFileAtomic(const std::string& path, std::string_view data, unsigned) {
  auto temp = windows::CreateTempBeside(path);
  if (!temp) return temp.error();
  if (!WriteAll(temp->handle, data)) {
    const std::error_code ec = LastError();
    windows::DiscardTemp(*temp);
    return ec;
  }
  return windows::ReplaceWithTemp(*temp, path);
}

std::error_code RenameOver(const std::string& from, const std::string& to) {
  if (!MoveFileExW(windows::Widen(from).c_str(), windows::Widen(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return LastError();
  }
  return {};
}

std::expected<std::unique_ptr<AppendFile>, std::error_code> AppendFile::Open(const std::string& path, unsigned) {
  // Shared for deletion too: a file open here can still be renamed, so that another copy of the
  // program that holds the same log open does not keep this one from moving it aside.
  HANDLE h = CreateFileW(windows::Widen(path).c_str(), FILE_APPEND_DATA,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(LastError());
  return std::unique_ptr<AppendFile>(new AppendFile(reinterpret_cast<intptr_t>(h)));
}

AppendFile::~AppendFile() { CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

std::error_code AppendFile::Write(std::string_view data) {
  // After a failed write (a full disk may take half a line) the next line starts on a line of its own.
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  if (torn_) {
    std::string whole = "\n";
    whole.append(data);
    if (!WriteAll(h, whole)) return LastError();
    torn_ = false;
    return {};
  }
  if (!WriteAll(h, data)) {
    torn_ = true;
    return LastError();
  }
  return {};
}

std::expected<std::uint64_t, std::error_code> AppendFile::Size() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(reinterpret_cast<HANDLE>(handle_), &size)) return std::unexpected(LastError());
  return static_cast<std::uint64_t>(size.QuadPart);
}

void WriteStderr(std::string_view data) {
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  if (h != nullptr && h != INVALID_HANDLE_VALUE) WriteAll(h, data);
}

void WriteStdout(std::string_view data) {
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  if (h != nullptr && h != INVALID_HANDLE_VALUE) WriteAll(h, data);
}

}  // namespace varnolt::platform
