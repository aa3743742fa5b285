/*
 * Answers who owns what on Windows by turning SIDs into text: TokenSid reads the process token and
 * OwnedBy an open object, and both go through SidText, so their results compare as plain strings.
 * ScopedPrivilege stands apart: its constructor changes the token of the whole process, not of one
 * thread, and its destructor undoes that.
 */
#include "src/platform/windows/security.h"

#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "src/platform/windows/handle_io.h"
#include "src/platform/windows/wide.h"

namespace varnolt::platform::windows {
namespace {

std::expected<std::string, std::error_code> SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return std::unexpected(LastError());
  std::string out = Narrow(text);
  LocalFree(text);
  return out;
}

// The token information of this process: TokenUser or TokenOwner, whose records both begin with
// the SID's pointer.
std::expected<std::string, std::error_code> TokenSid(TOKEN_INFORMATION_CLASS which) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::unexpected(LastError());
  DWORD size = 0;
  // The first call passes no buffer and is expected to fail; it only reports in size how many
  // bytes the record and the SID behind it need.
  GetTokenInformation(token, which, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  if (size == 0 || !GetTokenInformation(token, which, buf.data(), size, &size)) {
    // Read before CloseHandle, which may change the thread's last error.
    auto ec = LastError();
    CloseHandle(token);
    return std::unexpected(ec);
  }
  CloseHandle(token);
  // The SID lies inside buf, so buf must live until SidText has made its text; the token itself is
  // no longer needed.
  PSID sid = which == TokenUser ? reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid
                                : reinterpret_cast<TOKEN_OWNER*>(buf.data())->Owner;
  return SidText(sid);
}

}  // namespace

std::expected<std::string, std::error_code> ProcessUserSid() { return TokenSid(TokenUser); }
std::expected<std::string, std::error_code> DefaultOwnerSid() { return TokenSid(TokenOwner); }

std::expected<SecurityDescriptor, std::error_code> DescriptorFromSddl(const std::string& sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(Widen(sddl).c_str(), SDDL_REVISION_1, &descriptor,
                                                            nullptr)) {
    return std::unexpected(LastError());
  }
  return SecurityDescriptor(descriptor);
}

std::expected<bool, std::error_code> OwnedBy(HANDLE h, const std::string& sid) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD status =
      GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &descriptor);
  if (status != ERROR_SUCCESS)
    return std::unexpected(SystemError(static_cast<int>(status)));
  // owner points into descriptor, so the text is made before the descriptor is freed.
  auto text = SidText(owner);
  LocalFree(descriptor);
  if (!text) return std::unexpected(text.error());
  return *text == sid;
}

ScopedPrivilege::ScopedPrivilege(const wchar_t* name) {
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token_)) {
    token_ = nullptr;
    return;
  }
  TOKEN_PRIVILEGES wanted{1, {{{0, 0}, SE_PRIVILEGE_ENABLED}}};
  // One privilege is changed, so the single record in previous_ has room for its old state.
  DWORD size = sizeof previous_;
  // Success with ERROR_NOT_ALL_ASSIGNED means the process lacks the privilege: nothing changed.
  changed_ = LookupPrivilegeValueW(nullptr, name, &wanted.Privileges[0].Luid) &&
             AdjustTokenPrivileges(token_, FALSE, &wanted, sizeof previous_, &previous_, &size) &&
             GetLastError() == ERROR_SUCCESS;
}

ScopedPrivilege::~ScopedPrivilege() {
  // If the privilege was on already, previous_ records no change and this call leaves it on.
  if (changed_) AdjustTokenPrivileges(token_, FALSE, &previous_, 0, nullptr, nullptr);
  if (token_ != nullptr) CloseHandle(token_);
}

}  // namespace varnolt::platform::windows
