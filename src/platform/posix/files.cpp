#include "src/platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "src/platform/paths.h"

namespace varnolt::platform {
namespace {

std::error_code LastError() { return {errno, std::generic_category()}; }

// Writes all of data, riding over short writes and interruptions.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A temporary file older than this was left by a writer that died before its rename (a write
// itself takes milliseconds), so it can go.
constexpr std::time_t kStaleTempSeconds = 60;

// Removes the stale temporary files of one target: "<folder>/.<name>.tmp-XXXXXX".
void SweepStaleTemps(const std::string& folder, const std::string& prefix) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  const std::time_t now = std::time(nullptr);
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name(e->d_name);
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    const std::string path = JoinPath(folder, std::string(name));
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_mtime + kStaleTempSeconds < now) {
      ::unlink(path.c_str());
    }
  }
  ::closedir(dir);
}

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
      auto ec = LastError();
      ::close(fd);
      return std::unexpected(ec);
    }
    if (n == 0) break;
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
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? std::error_code() : std::make_error_code(std::errc::not_a_directory);
  }
  std::string parent = FolderOf(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto ec = CreateFolders(parent)) return ec;
  }
  if (::mkdir(path.c_str(), kFolderMode) != 0 && errno != EEXIST) return LastError();
  return {};
}

std::error_code WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  // Named after the target, so that what a killed writer left behind is found and swept by the
  // next write of the same file; unique, so that concurrent writers never share one.
  const std::string folder = FolderOf(path);
  const std::string base = path.substr(path.find_last_of('/') + 1);
  const std::string prefix = "." + base + ".tmp-";
  SweepStaleTemps(folder, prefix);
  std::string tmp = JoinPath(folder, prefix + "XXXXXX");
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return LastError();
  std::error_code ec;
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0 || !WriteAll(fd, data) || ::fsync(fd) != 0) ec = LastError();
  if (::close(fd) != 0 && !ec) ec = LastError();
  if (!ec && ::rename(tmp.c_str(), path.c_str()) != 0) ec = LastError();
  if (ec) ::unlink(tmp.c_str());
  return ec;
}

std::error_code RenameOver(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? std::error_code() : LastError();
}

std::expected<std::unique_ptr<AppendFile>, std::error_code> AppendFile::Open(const std::string& path,
                                                                             unsigned mode) {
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
