/*
 * Starts a child process through the loopback launcher and tracks it by pid until its exit status
 * is collected. Start hands the pid to an object that owns the child. Ended polls without blocking
 * and stores the status, Terminate builds on Ended, and the destructor kills and collects a child
 * still uncollected. Calls share the stored status without a lock, so they belong on one thread.
 */
#include "tools/soak/agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "tools/lan_loopback.h"

namespace varnolt::soak {

Result<AgentProcess> AgentProcess::Start(const std::string& program, const std::vector<std::string>& args,
                                         const std::map<std::string, std::string>& env, const std::string& out_path,
                                         const std::string& err_path) {
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  argv_s = tools::OnLoopback(std::move(argv_s));  // its local network stays on 127.0.0.1
  std::vector<char*> argv;
  // These pointers reach into argv_s, which must stay unchanged until the spawn; envp relies on
  // env_s likewise.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&files, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The driver's signal mask and dispositions stay with the driver.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Ignored signals survive an exec, so without this reset the agent would inherit the soak
  // driver's ignored SIGPIPE.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &files, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return Fail(fmt::format("soak: cannot start {}: {}", program, std::strerror(rc)));
  return AgentProcess(pid);
}

// The source's pid becomes -1, so its destructor leaves the child to the new owner.
AgentProcess::AgentProcess(AgentProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), reaped_(other.reaped_), status_(other.status_) {}

AgentProcess::~AgentProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }
}

std::optional<std::string> AgentProcess::Ended() {
  // A collected pid may be reused by the system, so later calls answer from status_.
  if (!reaped_) {
    if (::waitpid(pid_, &status_, WNOHANG) != pid_) return std::nullopt;
    reaped_ = true;
  }
  if (WIFEXITED(status_)) return fmt::format("exit {}", WEXITSTATUS(status_));
  return fmt::format("signal {}", WTERMSIG(status_));
}

std::optional<int> AgentProcess::Terminate(std::chrono::milliseconds limit) {
  if (!Ended()) {
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!Ended() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Catches a child that ended during the last sleep.
    if (!Ended()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
      reaped_ = true;
      return std::nullopt;
    }
  }
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  // A death by SIGTERM (15) gives 143, as in a shell.
  return 128 + WTERMSIG(status_);
}

}  // namespace varnolt::soak
