#include "src/platform/browser.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "src/platform/environment.h"
#include "src/platform/files.h"
#include "src/platform/posix/spawn.h"

namespace varnolt::platform {

std::error_code OpenBrowser(const std::string& url, const std::string& forward_page) {
  if (!IsPlainWebAddress(url) || forward_page.empty()) return std::make_error_code(std::errc::invalid_argument);
  // The token goes into a file only the user can read; the browser's command line, open to every
  // local user, names only the file.
  std::error_code ec;
  const std::string page = std::filesystem::absolute(forward_page, ec).lexically_normal().string();
  if (ec) return ec;
  if (auto written = WriteFileAtomic(page, ForwardingPage(url), kPrivateFileMode)) return written;
  std::string program = GetEnv("BROWSER").value_or("");
  if (program.empty()) program = "xdg-open";
  std::string arg = FileAddress(page);
  char* argv[] = {program.data(), arg.data(), nullptr};

  // The browser may outlive us: it must not keep the window's sockets or our files open, and a
  // Ctrl-C meant for the agent must not also close it.
  auto spawned = posix::Spawn(program, argv, {.own_process_group = true, .close_other_fds = true});
  if (!spawned) return spawned.error();
  pid_t pid = *spawned;

  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to wait with: the finished child stays a zombie until the agent ends.
  }
  return {};
}

}  // namespace varnolt::platform
