#include "src/platform/install_files.h"

#include <windows.h>
#include <winternl.h>

#include <utility>

#include "src/platform/paths.h"
#include "src/platform/private_access.h"
#include "src/platform/temp_names.h"
#include "src/platform/windows/handle_io.h"
#include "src/platform/windows/security.h"
#include "src/platform/windows/system_library.h"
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
    if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) return SystemError(static_cast<int>(e));
  }
  return {};
}

namespace {

bool Missing(DWORD e) { return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND; }

// A link (symbolic link or junction) is removed itself and never entered, so nothing it points to is
// touched. Written on the Windows calls rather than std::filesystem, whose narrow-path conversions link
// libstdc++'s locale machinery (some 400 KB) into the exe.
std::error_code RemoveTreeW(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD e = GetLastError();
    return Missing(e) ? std::error_code() : SystemError(static_cast<int>(e));
  }
  const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (folder && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileExW((path + L"\\*").c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) {
      const DWORD e = GetLastError();
      if (e != ERROR_FILE_NOT_FOUND) return SystemError(static_cast<int>(e));
    } else {
      std::error_code failed;
      do {
        const std::wstring_view name = entry.cFileName;
        if (name == L"." || name == L"..") continue;
        failed = RemoveTreeW(path + L"\\" + entry.cFileName);
      } while (!failed && FindNextFileW(find, &entry));
      const DWORD e = failed ? ERROR_SUCCESS : GetLastError();
      FindClose(find);
      if (failed) return failed;
      if (e != ERROR_NO_MORE_FILES) return SystemError(static_cast<int>(e));
    }
  }
  const BOOL removed = folder ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
  if (!removed) {
    const DWORD e = GetLastError();
    if (!Missing(e)) return SystemError(static_cast<int>(e));
  }
  return {};
}

}  // namespace

std::error_code RemoveTree(const std::string& path) { return RemoveTreeW(windows::Widen(path)); }

namespace {

std::string NameOf(const std::string& path) {
  const auto sep = path.find_last_of("\\/");
  return sep == std::string::npos ? path : path.substr(sep + 1);
}

// A name that stays taken after this many fresh tries is not bad luck.
constexpr int kFolderAttempts = 16;

// The system's own name of a path: "\??\C:\…", or "\??\UNC\server\…" for a share.
std::wstring NtPath(const std::wstring& path) {
  DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
  full.resize(n);
  if (full.starts_with(L"\\\\?\\")) return L"\\??\\" + full.substr(4);
  if (full.starts_with(L"\\\\")) return L"\\??\\UNC\\" + full.substr(2);
  return L"\\??\\" + full;
}

// Makes a new folder with descriptor and opens it in the same step, so that no other folder can be
// put in its place before it is held; held without delete sharing, it can be neither renamed nor
// removed. ERROR_ALREADY_EXISTS when something is at path already (also a link: it is not followed).
std::expected<HANDLE, DWORD> CreateHeldFolder(const std::wstring& path, PSECURITY_DESCRIPTOR descriptor) {
  windows::SystemLibrary ntdll(L"ntdll.dll");
  auto create = ntdll.Find<decltype(&NtCreateFile)>("NtCreateFile");
  auto to_error = ntdll.Find<decltype(&RtlNtStatusToDosError)>("RtlNtStatusToDosError");
  if (create == nullptr || to_error == nullptr) return std::unexpected(static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  std::wstring nt_path = NtPath(path);
  UNICODE_STRING name{static_cast<USHORT>(nt_path.size() * sizeof(wchar_t)),
                      static_cast<USHORT>(nt_path.size() * sizeof(wchar_t)), nt_path.data()};
  OBJECT_ATTRIBUTES attributes{};
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, descriptor);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  NTSTATUS status = create(&h, FILE_LIST_DIRECTORY | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_CREATE,
                           FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr, 0);
  if (status < 0) return std::unexpected(to_error(status));
  return h;
}

// A new folder beside path, named as a temporary file of path, that only owner (and SYSTEM and the
// Administrators) may change, held open.
std::expected<std::pair<std::string, HANDLE>, std::error_code> MakeHeldFolder(const std::string& path,
                                                                              const std::string& owner) {
  auto descriptor = windows::DescriptorFromSddl(PrivateFolderSddl(owner));
  if (!descriptor) return std::unexpected(descriptor.error());
  const std::string prefix = JoinPath(FolderOf(path), TempPrefix(NameOf(path)));
  DWORD error = ERROR_ALREADY_EXISTS;
  for (int attempt = 0; attempt < kFolderAttempts && error == ERROR_ALREADY_EXISTS; ++attempt) {
    const std::string folder = prefix + windows::RandomTempSuffix();
    auto held = CreateHeldFolder(windows::Widen(folder), descriptor->get());
    if (held) return std::pair{folder, *held};
    error = held.error();
  }
  return std::unexpected(SystemError(static_cast<int>(error)));
}

// Removes a file, also one the reading program left read-only.
void RemoveScratchFile(const std::wstring& path) {
  if (DeleteFileW(path.c_str()) || GetLastError() != ERROR_ACCESS_DENIED) return;
  SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  DeleteFileW(path.c_str());
}

}  // namespace

std::expected<std::unique_ptr<HeldFile>, std::error_code> HeldFile::Create(const std::string& path,
                                                                           std::string_view data, unsigned) {
  // What an older install left at the name (read-only, when the script host could not read it).
  RemoveScratchFile(windows::Widen(path));
  auto owner = windows::DefaultOwnerSid();
  if (!owner) return std::unexpected(owner.error());
  auto folder = MakeHeldFolder(path, *owner);
  if (!folder) return std::unexpected(folder.error());
  // From here on the object owns the folder: a failure below removes it with the object.
  std::unique_ptr<HeldFile> held(
      new HeldFile(JoinPath(folder->first, NameOf(path)), folder->first, reinterpret_cast<intptr_t>(folder->second)));
  HANDLE file = CreateFileW(windows::Widen(held->path_).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::unexpected(LastError());
  std::error_code ec;
  if (!WriteAll(file, data) || !FlushFileBuffers(file)) ec = LastError();
  if (!CloseHandle(file) && !ec) ec = LastError();
  if (ec) return std::unexpected(ec);
  return held;
}

HeldFile::~HeldFile() {
  RemoveScratchFile(windows::Widen(path_));
  CloseHandle(reinterpret_cast<HANDLE>(folder_handle_));
  RemoveDirectoryW(windows::Widen(folder_).c_str());
}

}  // namespace varnolt::platform
