#include "src/platform/posix/temp_beside.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "src/platform/paths.h"
#include "src/platform/temp_names.h"

namespace varnolt::platform {
namespace {

std::error_code LastError() { return {errno, std::generic_category()}; }

// Removes the stale temporary files of one target: "<folder>/.<name>.tmp-XXXXXX".
void SweepStaleTemps(const std::string& folder, const std::string& prefix) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  const std::time_t now = std::time(nullptr);
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name(e->d_name);
    if (!IsTempName(name, prefix)) continue;
    const std::string path = JoinPath(folder, std::string(name));
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_mtime + kStaleTempSeconds < now) {
      ::unlink(path.c_str());
    }
  }
  ::closedir(dir);
}

}  // namespace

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

std::expected<TempBeside, std::error_code> CreateTempBeside(const std::string& target) {
  const std::string folder = FolderOf(target);
  const std::string prefix = TempPrefix(target.substr(target.find_last_of('/') + 1));
  SweepStaleTemps(folder, prefix);
  TempBeside temp{-1, JoinPath(folder, prefix + std::string(kTempSuffixLength, 'X'))};
  temp.fd = ::mkostemp(temp.path.data(), O_CLOEXEC);
  if (temp.fd < 0) return std::unexpected(LastError());
  return temp;
}

std::error_code ReplaceWithTemp(TempBeside& temp, const std::string& target) {
  std::error_code ec;
  if (::fsync(temp.fd) != 0) ec = LastError();
  if (::close(temp.fd) != 0 && !ec) ec = LastError();
  temp.fd = -1;
  if (!ec && ::rename(temp.path.c_str(), target.c_str()) != 0) ec = LastError();
  if (ec) ::unlink(temp.path.c_str());
  return ec;
}

}  // namespace varnolt::platform
