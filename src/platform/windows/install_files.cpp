#include "src/platform/install_files.h"

#include <windows.h>
#include <sddl.h>

#include <filesystem>

#include "src/platform/windows/handle_io.h"
#include "src/platform/windows/temp_beside.h"
#include "src/platform/windows/wide.h"

namespace varnolt::platform {
namespace {

using windows::LastError;
using windows::WriteAll;

std::error_code CopyAll(HANDLE in, HANDLE out) {
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(in, buf, sizeof buf, &got, nullptr)) return LastError();
    if (got == 0) return {};
    if (!WriteAll(out, std::string_view(buf, got))) return LastError();
  }
}

}  // namespace

// Windows has no permission bits: the installed copy takes the access list of its folder. Written
// beside the target and moved over it, so a copy cut short leaves the old program whole. A running
// program's file cannot be replaced: the move fails (kReplaceTarget) and the old one stays.
std::optional<CopyFailure> CopyFileReplacing(const std::string& source, const std::string& target, unsigned) {
  using Step = CopyFailure::Step;
  HANDLE in = CreateFileW(windows::Widen(source).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
  if (in == INVALID_HANDLE_VALUE) return CopyFailure{Step::kOpenSource, LastError()};
  auto temp = windows::CreateTempBeside(target);
  if (!temp) {
    CloseHandle(in);
    return CopyFailure{Step::kOpenTarget, temp.error()};
  }
  std::error_code ec = CopyAll(in, temp->handle);
  CloseHandle(in);
  if (!ec && !FlushFileBuffers(temp->handle)) ec = LastError();
  if (ec) {
    windows::DiscardTemp(*temp);
    return CopyFailure{Step::kCopy, ec};
  }
  const bool closed = CloseHandle(temp->handle);
  temp->handle = INVALID_HANDLE_VALUE;
  if (!closed) {
    ec = LastError();
    windows::DiscardTemp(*temp);
    return CopyFailure{Step::kCloseTarget, ec};
  }
  if (!MoveFileExW(windows::Widen(temp->path).c_str(), windows::Widen(target).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    ec = LastError();
    windows::DiscardTemp(*temp);
    return CopyFailure{Step::kReplaceTarget, ec};
  }
  return std::nullopt;
}

bool Exists(const std::string& path) {
  return GetFileAttributesW(windows::Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::error_code RemoveFile(const std::string& path) {
  if (!DeleteFileW(windows::Widen(path).c_str())) {
    DWORD e = GetLastError();
    if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) return {static_cast<int>(e), std::system_category()};
  }
  return {};
}

std::error_code RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(windows::Widen(path)), ec);
  return ec;
}

// Held against the user's other, unelevated processes: they may read the file, but its access list
// lets only its owner (the elevated administrators when elevated) change it, and the handle kept open
// shares no delete access, so the file can be neither changed, nor removed or renamed and replaced.
std::expected<std::unique_ptr<HeldFile>, std::error_code> HeldFile::Create(const std::string& path,
                                                                           std::string_view data, unsigned) {
  if (auto ec = RemoveFile(path)) return std::unexpected(ec);
  const std::wstring wide = windows::Widen(path);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;OW)(A;;FA;;;SY)(A;;FR;;;WD)", SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return std::unexpected(LastError());
  }
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  // A fresh file: a file or link put at the name in the meantime makes this fail.
  HANDLE writer = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  auto create_error = LastError();
  LocalFree(descriptor);
  if (writer == INVALID_HANDLE_VALUE) return std::unexpected(create_error);
  if (!WriteAll(writer, data) || !FlushFileBuffers(writer)) {
    auto ec = LastError();
    CloseHandle(writer);
    DeleteFileW(wide.c_str());
    return std::unexpected(ec);
  }
  // The handle kept is a reading one, so a program that opens the file to read it without sharing
  // write access is not refused; it is opened before the writing one closes, so there is no moment
  // without a handle.
  HANDLE reader = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  auto reader_error = LastError();
  CloseHandle(writer);
  if (reader == INVALID_HANDLE_VALUE) {
    DeleteFileW(wide.c_str());
    return std::unexpected(reader_error);
  }
  return std::unique_ptr<HeldFile>(new HeldFile(reinterpret_cast<intptr_t>(reader)));
}

HeldFile::~HeldFile() { CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

}  // namespace varnolt::platform
