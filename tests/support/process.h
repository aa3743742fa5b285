// Runs a program as a child process with a chosen environment, its output captured in files.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tools/lan_loopback.h"

namespace varnolt::testing {

// The agent's local-network ports in a child: picked by the system, or the network's own.
enum class LanPorts { kPicked, kDefault };

class Child {
 public:
  // Starts program with args; stdin is /dev/null, stdout and stderr go to files in dir.
  Child(const std::string& program, const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
        const std::string& dir, LanPorts lan_ports = LanPorts::kPicked)
      : out_path_(dir + "/stdout"), err_path_(dir + "/stderr") {
    // Whatever a test starts is started through the launcher that keeps an agent's local network on
    // 127.0.0.1 (it then becomes the program, same process).
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    argv_s = tools::OnLoopback(std::move(argv_s));
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Ports the system picks, unless the test chose, so that copies never share them; kDefault
    // keeps the network's ports, as the demo has them.
    std::map<std::string, std::string> all_env = env;
    if (lan_ports == LanPorts::kPicked) all_env.try_emplace("ZORV_LAN_TEST_PORTS", "0,0");
    std::vector<std::string> env_s;
    for (const auto& [k, v] : all_env) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Our own signal mask and dispositions must not leak into the child.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  ~Child() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  void Signal(int sig) { ::kill(pid_, sig); }

  // The exit code, or 128+signal; -1 when it did not end within the limit.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    if (exited_) return code_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return code_;
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::string Stdout() const { return ReadText(out_path_); }
  std::string Stderr() const { return ReadText(err_path_); }

  // Waits until the child's standard error contains text (or the limit passes).
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Stderr().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int code_ = -1;
  std::string out_path_, err_path_;
};

}  // namespace varnolt::testing
