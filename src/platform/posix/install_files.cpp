#include "src/platform/install_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "src/platform/posix/temp_beside.h"

namespace varnolt::platform {
namespace {

std::error_code LastError() { return {errno, std::generic_category()}; }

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
    if (!WriteAll(out, std::string_view(buf, static_cast<std::size_t>(n)))) return LastError();
  }
}

}  // namespace

std::optional<CopyFailure> CopyFileReplacing(const std::string& source, const std::string& target, unsigned mode) {
  using Step = CopyFailure::Step;
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return CopyFailure{Step::kOpenSource, LastError()};
  // Written beside the target and renamed over it: a copy of the program that runs from the target
  // keeps its file, and a copy cut short leaves the old program whole.
  auto temp = CreateTempBeside(target);
  if (!temp) {
    ::close(in);
    return CopyFailure{Step::kOpenTarget, temp.error()};
  }
  std::error_code ec = ::fchmod(temp->fd, static_cast<mode_t>(mode)) == 0 ? CopyAll(in, temp->fd) : LastError();
  ::close(in);
  if (!ec && ::fsync(temp->fd) != 0) ec = LastError();
  if (ec) {
    ::close(temp->fd);
    ::unlink(temp->path.c_str());
    return CopyFailure{Step::kCopy, ec};
  }
  if (::close(temp->fd) != 0) {
    ec = LastError();
    ::unlink(temp->path.c_str());
    return CopyFailure{Step::kCloseTarget, ec};
  }
  if (::rename(temp->path.c_str(), target.c_str()) != 0) {
    ec = LastError();
    ::unlink(temp->path.c_str());
    return CopyFailure{Step::kReplaceTarget, ec};
  }
  return std::nullopt;
}

bool Exists(const std::string& path) {
  struct stat st {};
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
  if (!WriteAll(fd, data)) ec = LastError();
  if (::close(fd) != 0 && !ec) ec = LastError();
  if (ec) {
    ::unlink(path.c_str());
    return std::unexpected(ec);
  }
  return std::unique_ptr<HeldFile>(new HeldFile(path, "", -1));
}

HeldFile::~HeldFile() { (void)RemoveFile(path_); }

}  // namespace varnolt::platform
