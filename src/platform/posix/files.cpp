/*
 * Reads, replaces and appends to files through bare descriptors, turning errno into error codes. A
 * whole-file write goes to a temporary file beside the target, which ReplaceWithTemp then puts in
 * its place. AppendFile keeps one descriptor open until it is destroyed and remembers in torn_
 * whether its last write failed.
 */
#include "src/platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "src/platform/paths.h"
#include "src/platform/posix/temp_beside.h"

namespace varnolt::platform {
namespace {

std::error_code LastError() { return {errno, std::generic_category()}; }

}  // namespace

std::expected<std::string, std::error_code> ReadFile(const std::string& path, std::size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(LastError());
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Taken before close, which may overwrite errno.
      auto ec = LastError();
      ::close(fd);
      return std::unexpected(ec);
    }
    if (n == 0) break;
    // Checked before appending, so out never grows past the bound. With max_bytes 20000, reads of
    // 16384 and 3616 bytes pass; one byte more gives file_too_large.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      ::close(fd);
      return std::unexpected(std::make_error_code(std::errc::file_too_large));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::error_code CreateFolders(const std::string& path) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? std::error_code() : std::make_error_code(std::errc::not_a_directory);
  }
  std::string parent = FolderOf(path);
  // Parents are made first: for "a/b/c", "a", then "a/b". The recursion stops at ".", "/" or a
  // path that is its own parent.
  if (parent != path && parent != "." && parent != "/") {
    if (auto ec = CreateFolders(parent)) return ec;
  }
  // EEXIST is accepted because another process may make the folder between the stat and this call.
  if (::mkdir(path.c_str(), kFolderMode) != 0 && errno != EEXIST) return LastError();
  return {};
}

// The files in it are private by their own mode; the folder keeps the mode every folder has.
std::error_code CreatePrivateFolder(const std::string& path) { return CreateFolders(path); }

std::error_code WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  auto temp = CreateTempBeside(path);
  if (!temp) return temp.error();
  // The mode is set before any data goes in, and by fchmod, which the umask does not narrow.
  if (::fchmod(temp->fd, static_cast<mode_t>(mode)) != 0 || !WriteAll(temp->fd, data)) {
    const std::error_code ec = LastError();
    ::close(temp->fd);
    ::unlink(temp->path.c_str());
    return ec;
  }
  return ReplaceWithTemp(*temp, path);
}

std::error_code RenameOver(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? std::error_code() : LastError();
}

std::expected<std::unique_ptr<AppendFile>, std::error_code> AppendFile::Open(const std::string& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return std::unexpected(LastError());
  return std::unique_ptr<AppendFile>(new AppendFile(fd));
}

AppendFile::~AppendFile() { ::close(static_cast<int>(handle_)); }

std::error_code AppendFile::Write(std::string_view data) {
  // After a failed write (a full disk may take half a line) the next line starts on a line of its own.
  if (torn_) {
    std::string whole = "\n";
    whole.append(data);
    // torn_ is cleared only once this write succeeds; until then each new attempt starts with a
    // newline again.
    if (!WriteAll(static_cast<int>(handle_), whole)) return LastError();
    torn_ = false;
    return {};
  }
  if (!WriteAll(static_cast<int>(handle_), data)) {
    torn_ = true;
    return LastError();
  }
  return {};
}

std::expected<std::uint64_t, std::error_code> AppendFile::Size() const {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return std::unexpected(LastError());
  return static_cast<std::uint64_t>(st.st_size);
}

void WriteStderr(std::string_view data) { WriteAll(STDERR_FILENO, data); }
void WriteStdout(std::string_view data) { WriteAll(STDOUT_FILENO, data); }

}  // namespace varnolt::platform
