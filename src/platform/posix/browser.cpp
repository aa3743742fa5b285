#include "src/platform/browser.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "src/platform/environment.h"

extern char** environ;

namespace varnolt::platform {

std::error_code OpenBrowser(const std::string& url) {
  if (!IsPlainWebAddress(url)) return std::make_error_code(std::errc::invalid_argument);
  std::string program = GetEnv("BROWSER").value_or("");
  if (program.empty()) program = "xdg-open";
  std::string arg = url;
  char* argv[] = {program.data(), arg.data(), nullptr};

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // The browser may outlive us: it must not keep the window's sockets or our files open.
  posix_spawn_file_actions_addclosefrom_np(&files, 3);
#endif
  // No blocked signals and default dispositions, whatever this process's threads have set; and a
  // process group of its own, so a Ctrl-C meant for the agent does not also close the browser.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program.c_str(), &files, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&files);
  if (rc != 0) return {rc, std::generic_category()};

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
