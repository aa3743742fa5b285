/*
 * Starts a program with the given arguments, blocks until it ends and turns the way it ended into
 * one number.
 */
#include "src/platform/process.h"

#include <sys/wait.h>

#include <cerrno>
#include <vector>

#include "src/platform/posix/spawn.h"

namespace varnolt::platform {

std::expected<int, std::error_code> RunAndWait(const std::string& program, std::span<const std::string> args) {
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers reach into argv_s, which must stay unchanged until Spawn returns.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  auto pid = posix::Spawn(program, argv.data(), {});
  if (!pid) return std::unexpected(pid.error());

  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by signal 9 gives 137.
  return 128 + WTERMSIG(status);
}

}  // namespace varnolt::platform
