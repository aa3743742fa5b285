// The process's accounts and the access lists the Windows layer puts on what it makes.
#pragma once

#include <windows.h>

#include <expected>
#include <memory>
#include <string>
#include <system_error>

namespace varnolt::platform::windows {

// As SID strings: the account this process runs as, and the owner its new files get (in an
// elevated process the Administrators, so that the same user's unelevated processes own nothing
// of what it makes).
std::expected<std::string, std::error_code> ProcessUserSid();
std::expected<std::string, std::error_code> DefaultOwnerSid();

struct LocalFreeDeleter {
  void operator()(void* p) const { LocalFree(p); }
};
using SecurityDescriptor = std::unique_ptr<void, LocalFreeDeleter>;

// The security descriptor an SDDL text describes.
std::expected<SecurityDescriptor, std::error_code> DescriptorFromSddl(const std::string& sddl);

// Whether the object open at h is owned by the account of sid (a SID string).
std::expected<bool, std::error_code> OwnedBy(HANDLE h, const std::string& sid);

// Turns one of the process's privileges on (if it has it) while this object lives, then back as it was.
class ScopedPrivilege {
 public:
  explicit ScopedPrivilege(const wchar_t* name);
  ~ScopedPrivilege();
  ScopedPrivilege(const ScopedPrivilege&) = delete;
  ScopedPrivilege& operator=(const ScopedPrivilege&) = delete;

 private:
  HANDLE token_ = nullptr;
  TOKEN_PRIVILEGES previous_{};
  bool changed_ = false;
};

}  // namespace varnolt::platform::windows
