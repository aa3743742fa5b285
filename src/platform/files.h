// Files and folders, with the permission bits the agent promises (folders 0755, private files 0600).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace varnolt::platform {

inline constexpr unsigned kFolderMode = 0755;
inline constexpr unsigned kPrivateFileMode = 0600;

// Reads a whole file; fails with EFBIG when it holds more than max_bytes.
std::expected<std::string, std::error_code> ReadFile(const std::string& path, std::size_t max_bytes = 16u << 20);

// Creates the folder and its missing parents with kFolderMode.
std::error_code CreateFolders(const std::string& path);

// Creates the folder like CreateFolders, for files only its user may read. POSIX: kFolderMode, as
// every folder (the files in it are made with kPrivateFileMode). Windows, where files take their
// folder's access list: SYSTEM, the Administrators and the user creating it get full access,
// inherited by what is made in it, and nothing from the folder above; a folder already there without
// such a list (made by an older copy, or by another user) gets it, and so does each file directly in
// it; links are never followed.
std::error_code CreatePrivateFolder(const std::string& path);

// Renames from to to, replacing a file already at to.
std::error_code RenameOver(const std::string& from, const std::string& to);

// Writes data to path atomically: a temporary file in the same folder (created with mode), flushed to
// disk, then renamed over path. Readers see the old content or the new, never a part.
std::error_code WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode);

// A file opened for appending (created with mode when missing); each Write is one system write, so
// lines from several threads never interleave inside a line.
class AppendFile {
 public:
  static std::expected<std::unique_ptr<AppendFile>, std::error_code> Open(const std::string& path, unsigned mode);
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  std::error_code Write(std::string_view data);
  // The file's size now, in bytes.
  std::expected<std::uint64_t, std::error_code> Size() const;

 private:
  explicit AppendFile(intptr_t handle) : handle_(handle) {}
  intptr_t handle_;
  bool torn_ = false;  // the last write failed, perhaps part way through a line
};

// Standard error, written unbuffered in one call.
void WriteStderr(std::string_view data);
void WriteStdout(std::string_view data);

}  // namespace varnolt::platform
