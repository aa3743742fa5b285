// File operations of installing and removing the program.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace varnolt::platform {

struct CopyFailure {
  enum class Step { kOpenSource, kOpenTarget, kCopy, kCloseTarget, kReplaceTarget };
  Step step;
  std::error_code code;
};

// Copies source to target, giving it mode; every byte is copied; a failed close of the target is a
// failure too. Written to a temporary file beside the target and renamed over it, so that a copy cut
// short leaves the old file whole (kOpenTarget: the temporary file could not be made; kReplaceTarget:
// the rename failed). POSIX: a program running from the target keeps running from the old file.
// Windows: a running program's file cannot be replaced, so the rename fails and the old one stays.
std::optional<CopyFailure> CopyFileReplacing(const std::string& source, const std::string& target, unsigned mode);

// Whether anything is at path.
bool Exists(const std::string& path);

// Removes a file; a missing one is no error.
std::error_code RemoveFile(const std::string& path);

// Removes a folder with everything in it, never following links out of it; a missing folder is no
// error.
std::error_code RemoveTree(const std::string& path);

// A file written whole under a fresh name (a file already at path is removed first, and a link put
// there is never followed) and then held until this object goes. Windows: while held, the user's other
// processes may read the file but neither change, remove nor rename it, so a program started on it
// reads what was written. POSIX has no such lock; there the file is only written safely.
class HeldFile {
 public:
  static std::expected<std::unique_ptr<HeldFile>, std::error_code> Create(const std::string& path,
                                                                          std::string_view data, unsigned mode);
  ~HeldFile();
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

 private:
  explicit HeldFile(intptr_t handle) : handle_(handle) {}
  intptr_t handle_;
};

}  // namespace varnolt::platform
