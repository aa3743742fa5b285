// The state folder under PROGRAMDATA, which every local user may read by default and where the log
// may hold what lets a browser act as the window, kept to the user who made it and administrators.
#include <windows.h>
#include <aclapi.h>

#include <string>

#include "src/platform/files.h"
#include "src/platform/paths.h"
#include "src/platform/private_access.h"
#include "src/platform/windows/handle_io.h"
#include "src/platform/windows/security.h"
#include "src/platform/windows/wide.h"

namespace varnolt::platform {
namespace {

using windows::LastError;

constexpr std::string_view kSystemSid = "S-1-5-18";
constexpr std::string_view kAdministratorsSid = "S-1-5-32-544";

// Opened without following a link put at path; a link is refused (ELOOP, as O_NOFOLLOW has it), and
// so is a file with other names (its access list is not this folder's to change).
std::expected<HANDLE, std::error_code> OpenNoLink(const std::wstring& path, DWORD access, bool want_folder) {
  HANDLE h =
      CreateFileW(path.c_str(), access | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(LastError());
  BY_HANDLE_FILE_INFORMATION info{};
  std::error_code ec;
  if (!GetFileInformationByHandle(h, &info)) {
    ec = LastError();
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
  } else if (want_folder != ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)) {
    ec = std::make_error_code(want_folder ? std::errc::not_a_directory : std::errc::is_a_directory);
  } else if (!want_folder && info.nNumberOfLinks != 1) {
    ec = std::make_error_code(std::errc::too_many_links);
  }
  if (ec) {
    CloseHandle(h);
    return std::unexpected(ec);
  }
  return h;
}

// Private already: a protected access list set by SYSTEM, an administrator or the user.
bool IsPrivate(const std::wstring& path, const std::string& user) {
  auto folder = OpenNoLink(path, READ_CONTROL, /*want_folder=*/true);
  if (!folder) return false;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  bool is_protected = false;
  if (GetSecurityInfo(*folder, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr,
                      &descriptor) == ERROR_SUCCESS) {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    is_protected = GetSecurityDescriptorControl(descriptor, &control, &revision) && (control & SE_DACL_PROTECTED) != 0;
    LocalFree(descriptor);
  }
  bool trusted = false;
  for (std::string_view sid : {kSystemSid, kAdministratorsSid, std::string_view(user)}) {
    trusted = trusted || windows::OwnedBy(*folder, std::string(sid)).value_or(false);
  }
  CloseHandle(*folder);
  return is_protected && trusted;
}

// Gives the object at path this process's default owner and the access list of sddl, without
// touching anything below it: a walk down the folder could be led elsewhere by a link another user
// put there. When another account made the object and shut the administrators out, ownership is
// taken first (administrators may always take it), and the owner may then set the access list.
std::error_code MakePrivate(const std::wstring& path, const std::string& sddl, const std::string& owner,
                            bool want_folder) {
  auto descriptor = windows::DescriptorFromSddl("O:" + owner + sddl);
  if (!descriptor) return descriptor.error();
  auto h = OpenNoLink(path, READ_CONTROL | WRITE_DAC | WRITE_OWNER, want_folder);
  if (!h && h.error() == SystemError(ERROR_ACCESS_DENIED)) {
    windows::ScopedPrivilege take_ownership(L"SeTakeOwnershipPrivilege");
    auto owned = OpenNoLink(path, WRITE_OWNER, want_folder);
    if (!owned) return owned.error();
    const bool taken = SetKernelObjectSecurity(*owned, OWNER_SECURITY_INFORMATION, descriptor->get());
    const std::error_code take_error = taken ? std::error_code() : LastError();
    CloseHandle(*owned);
    if (!taken) return take_error;
    h = OpenNoLink(path, READ_CONTROL | WRITE_DAC, want_folder);
  }
  if (!h) return h.error();
  std::error_code ec;
  if (!SetKernelObjectSecurity(*h, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, descriptor->get()) &&
      !SetKernelObjectSecurity(*h, DACL_SECURITY_INFORMATION, descriptor->get())) {
    ec = LastError();  // the access list matters more than the owner, which not every account may set
  }
  CloseHandle(*h);
  return ec;
}

// A state folder made before it was private (or by another user): the folder, and each file directly
// in it, get the private access list. Links and files with other names are left alone.
std::error_code MakeExistingPrivate(const std::string& path, const std::string& user) {
  const std::wstring wide = windows::Widen(path);
  if (IsPrivate(wide, user)) return {};
  auto owner = windows::DefaultOwnerSid();
  if (!owner) return owner.error();
  std::error_code ec = MakePrivate(wide, PrivateFolderSddl(user), *owner, /*want_folder=*/true);
  if (ec) return ec;

  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW(windows::Widen(JoinPath(path, "*")).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return {};
  do {
    if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
    const std::wstring file = windows::Widen(JoinPath(path, windows::Narrow(found.cFileName)));
    if (auto file_ec = MakePrivate(file, PrivateFolderFileSddl(user), *owner, /*want_folder=*/false); !ec) {
      ec = file_ec;
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return ec;
}

}  // namespace

std::error_code CreatePrivateFolder(const std::string& path) {
  if (path.empty()) return {};
  auto user = windows::ProcessUserSid();
  if (!user) return user.error();
  const std::wstring wide = windows::Widen(path);
  const DWORD attrs = GetFileAttributesW(wide.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const std::string parent = FolderOf(path);
    if (parent != path && parent != ".") {
      if (auto ec = CreateFolders(parent)) return ec;
    }
    auto descriptor = windows::DescriptorFromSddl(PrivateFolderSddl(*user));
    if (!descriptor) return descriptor.error();
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor->get(), FALSE};
    if (CreateDirectoryW(wide.c_str(), &attributes)) return {};
    if (GetLastError() != ERROR_ALREADY_EXISTS) return LastError();
    // Another copy of the program made it just now; it is checked like any existing one.
  }
  return MakeExistingPrivate(path, *user);
}

}  // namespace varnolt::platform
