// The console stage through the agent binary on a real terminal: a program that a terminal window
// was opened for keeps the window until Enter; one started from a shell leaves at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tools/lan_loopback.h"

namespace varnolt {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kAgent = std::string(VARNOLT_BINARY_DIR) + "/zorv-varnolt";
const std::string kPrompt = "\r\nPress Enter to close this window. ";

struct TerminalRun {
  std::string output;
  int code = -1;
  bool waited_for_enter = false;  // still running a while after the prompt, until Enter came
};

// Runs the agent on a new terminal. leader: the agent itself leads the terminal's session, as when a
// terminal window is opened for it; otherwise a parent process leads it, as a shell does.
TerminalRun RunOnTerminal(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                          bool leader) {
  std::vector<std::string> argv_s{kAgent};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  argv_s = tools::OnLoopback(std::move(argv_s));  // its local network stays on 127.0.0.1
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  TerminalRun run;
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return run;
  if (pid == 0) {
    if (!leader) {
      pid_t inner = ::fork();
      if (inner == 0) {
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
      }
      int status = 0;
      ::waitpid(inner, &status, 0);
      ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 126);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }

  // Read until the terminal closes; answer the prompt with Enter. A hang guard ends a run that waits
  // for input it was never going to get.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool answered = false;
  for (;;) {
    if (std::chrono::steady_clock::now() > give_up) {
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p{master, POLLIN, 0};
    int ready = ::poll(&p, 1, 100);
    if (ready == 0) {
      if (!answered && run.output.ends_with(kPrompt)) {
        // Quiet after the prompt and still there: it waits. Now press Enter.
        run.waited_for_enter = ::waitpid(pid, nullptr, WNOHANG) == 0;
        answered = true;
        (void)!::write(master, "\n", 1);
      }
      continue;
    }
    char buf[4096];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO: the terminal's last process is gone
    run.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

class Console : public ::testing::Test {
 protected:
  std::map<std::string, std::string> Env() const {
    return {{"PROGRAMDATA", dir_ / "programdata"}, {"HOME", dir_ / "home"}, {"PATH", "/usr/bin:/bin"}};
  }
  testing::TempDir dir_;
};

TEST_F(Console, AWindowOpenedForTheAgentStaysUntilEnter) {
  struct Case {
    std::vector<std::string> args;
    std::string shown;
    int code;
  };
  const Case cases[] = {
      {{"-version"}, "ZORV Varnolt Remote 1.1.0\r\n", 0},
      {{"-version", "-uninstall"}, "ZORV Varnolt Remote 1.1.0\r\n", 0},
      {{"-h"}, "Usage of zorv-varnolt:\r\n", 2},
  };
  for (const auto& c : cases) {
    TerminalRun run = RunOnTerminal(c.args, Env(), /*leader=*/true);
    EXPECT_THAT(run.output, HasSubstr(c.shown)) << c.args[0];
    EXPECT_TRUE(run.output.ends_with(kPrompt + "\r\n")) << run.output;  // the Enter echoed
    EXPECT_TRUE(run.waited_for_enter) << c.args[0];
    EXPECT_EQ(run.code, c.code) << c.args[0];
  }
}

TEST_F(Console, AConsoleSharedWithAShellGetsNoPromptAndNoWait) {
  TerminalRun run = RunOnTerminal({"-version"}, Env(), /*leader=*/false);
  EXPECT_EQ(run.output, "ZORV Varnolt Remote 1.1.0\r\n");
  EXPECT_EQ(run.code, 0);

  // Without the console, version or help options there is no console stage at all.
  run = RunOnTerminal({"-bogus"}, Env(), /*leader=*/true);
  EXPECT_EQ(run.code, 2);
  EXPECT_THAT(run.output, Not(HasSubstr("Press Enter")));
}

}  // namespace
}  // namespace varnolt
