// File operations of installing and removing the program.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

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

// A file of data for another program to read (a script, a task definition), written whole under a
// fresh name and removed, with anything made for it, when this object goes; a file already at path
// is removed first, and a link put there is never followed. Path() is where it lies. Windows: in a
// fresh folder of its own beside path, named as a temporary file of path, whose access
// list lets only SYSTEM, the Administrators and this process's default owner (the Administrators when
// elevated) read or change anything in it; the folder is held open without delete sharing, so it can
// be neither renamed nor removed. The user's other, unelevated processes thus cannot change or swap
// the file, while no handle on the file itself is kept, so the program reading it may open it sharing
// nothing (Wine's script host does). POSIX: the file is path itself; POSIX has no such lock, so the
// file is only written safely.
class HeldFile {
 public:
  static std::expected<std::unique_ptr<HeldFile>, std::error_code> Create(const std::string& path,
                                                                          std::string_view data, unsigned mode);
  ~HeldFile();
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  const std::string& Path() const { return path_; }

 private:
  HeldFile(std::string path, std::string folder, intptr_t folder_handle)
      : path_(std::move(path)), folder_(std::move(folder)), folder_handle_(folder_handle) {}
  std::string path_;
  std::string folder_;      // Windows: the folder made for the file
  intptr_t folder_handle_;  // Windows: held open while the file is used
};

}  // namespace varnolt::platform
