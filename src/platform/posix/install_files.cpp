#include "src/platform/install_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace varnolt::platform {
namespace {

std::error_code LastError() { return {errno, std::generic_category()}; }

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Copies until the end of in; the error of the read or write that failed.
std::error_code CopyAll(int in, int out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return LastError();
    }
    if (n == 0) return {};
    if (!WriteAll(out, buf, static_cast<std::size_t>(n))) return LastError();
  }
}

}  // namespace

std::optional<CopyFailure> CopyFile(const std::string& source, const std::string& target, unsigned mode) {
  using Step = CopyFailure::Step;
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return CopyFailure{Step::kOpenSource, LastError()};
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (out < 0) {
    auto ec = LastError();
    ::close(in);
    return CopyFailure{Step::kOpenTarget, ec};
  }
  // The creation mode passes through the umask and leaves an existing file's mode alone.
  std::error_code ec = ::fchmod(out, static_cast<mode_t>(mode)) == 0 ? CopyAll(in, out) : LastError();
  if (ec) {
    ::close(out);
    ::close(in);
    return CopyFailure{Step::kCopy, ec};
  }
  std::optional<CopyFailure> result;
  if (::close(out) != 0) result = CopyFailure{Step::kCloseTarget, LastError()};
  ::close(in);
  return result;
}

bool Exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

std::error_code RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return LastError();
  return {};
}

std::error_code RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);  // removes links themselves, never what they point to
  return ec;
}

std::expected<std::unique_ptr<HeldFile>, std::error_code> HeldFile::Create(const std::string& path,
                                                                           std::string_view data, unsigned mode) {
  if (auto ec = RemoveFile(path)) return std::unexpected(ec);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return std::unexpected(LastError());
  std::error_code ec;
  if (!WriteAll(fd, data.data(), data.size())) ec = LastError();
  if (::close(fd) != 0 && !ec) ec = LastError();
  if (ec) {
    ::unlink(path.c_str());
    return std::unexpected(ec);
  }
  return std::unique_ptr<HeldFile>(new HeldFile(-1));
}

HeldFile::~HeldFile() = default;

}  // namespace varnolt::platform
