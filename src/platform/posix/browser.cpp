#include "src/platform/browser.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "src/platform/environment.h"
#include "src/platform/posix/spawn.h"

namespace varnolt::platform {

std::error_code OpenBrowser(const std::string& url) {
  if (!IsPlainWebAddress(url)) return std::make_error_code(std::errc::invalid_argument);
  std::string program = GetEnv("BROWSER").value_or("");
  if (program.empty()) program = "xdg-open";
  std::string arg = url;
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
