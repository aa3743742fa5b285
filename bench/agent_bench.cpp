// The agent binary as a customer meets it: how long from start until its window is served, and
// what it costs while it sits idle (resident memory, CPU per minute), headless and with the window.
//
//   agent_bench [--agent PATH] [--runs N] [--idle-seconds S] [--update-checks 0|1]
//
// Every run gets a state folder that already holds the machine identity (a run after the first), a
// portal address on loopback where nothing listens, and the local network on loopback at ports the
// system picks. Update checks are off unless asked for; on, the agent makes one at each 5-minute
// heartbeat (against the closed port, so it fails fast, but libcurl is loaded and unloaded).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/lan_loopback.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

bool g_update_checks = false;

struct Agent {
  pid_t pid = -1;
  int err = -1;  // read end of the agent's standard error
  std::string seen;
};

Agent Start(const std::string& agent, const std::vector<std::string>& args, const fs::path& home) {
  std::map<std::string, std::string> env{{"PROGRAMDATA", home / "state"},
                                         {"HOME", home / "home"},
                                         {"PATH", "/usr/bin:/bin"},
                                         {"BROWSER", home / "browser"},
                                         {"ZORV_AUTO_UPDATE", g_update_checks ? "1" : "0"},
                                         {"ZORV_PORTAL_URL", "http://127.0.0.1:9"},
                                         {"ZORV_LAN_TEST_PORTS", "0,0"}};
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s{agent};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  argv_s = varnolt::tools::OnLoopback(std::move(argv_s));  // its local network stays on 127.0.0.1
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::exit(1);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  Agent a;
  if (posix_spawn(&a.pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) {
    std::fprintf(stderr, "agent_bench: cannot start %s\n", agent.c_str());
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  a.err = fds[0];
  return a;
}

// Reads the agent's log until a line holds text; false when the agent ended or the limit passed.
bool WaitFor(Agent& a, const std::string& text, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = Clock::now() + limit;
  while (a.seen.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{a.err, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(a.err, buf, sizeof buf);
    if (n <= 0) return false;
    a.seen.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// Keeps reading the log so the agent never blocks on a full pipe.
void Drain(Agent& a) {
  char buf[4096];
  pollfd p{a.err, POLLIN, 0};
  while (::poll(&p, 1, 0) > 0 && ::read(a.err, buf, sizeof buf) > 0) {
  }
}

int Stop(Agent& a) {
  ::kill(a.pid, SIGTERM);
  int status = 0;
  ::waitpid(a.pid, &status, 0);
  ::close(a.err);
  return status;
}

long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

// The proportional set size: each shared page divided by the number of processes mapping it.
long PssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Pss:", 0) == 0) return std::strtol(line.c_str() + 4, nullptr, 10);
  }
  return -1;
}

// Time on a CPU, in nanoseconds, summed over the live threads (the scheduler's own account, finer
// than the 10 ms ticks of /proc/<pid>/stat).
double CpuNanos(pid_t pid) {
  double total = 0;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream in(task.path() / "schedstat");
    double on_cpu = 0;
    if (in >> on_cpu) total += on_cpu;
  }
  return total;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void Idle(const std::string& agent, const fs::path& home, bool window, int seconds) {
  std::vector<std::string> args{"-run"};
  if (!window) args.push_back("-headless");
  Agent a = Start(agent, args, home);
  const std::string ready = window ? "ui: window served" : "messaging active";  // the last start-up line
  if (!WaitFor(a, ready)) {
    std::fprintf(stderr, "agent_bench: the agent did not get ready:\n%s\n", a.seen.c_str());
    std::exit(1);
  }
  std::this_thread::sleep_for(std::chrono::seconds(5));  // start-up work done, heartbeat running
  Drain(a);
  const double cpu0 = CpuNanos(a.pid);
  long rss_max = 0;
  for (int s = 0; s < seconds; ++s) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Drain(a);
    rss_max = std::max(rss_max, StatusKiB(a.pid, "VmRSS"));
  }
  const double cpu_ms_per_min = (CpuNanos(a.pid) - cpu0) / 1e6 * 60.0 / seconds;
  std::printf(
      "idle %-8s RSS %5ld KiB (anon %5ld, file %5ld, PSS %5ld), highest %5ld KiB; threads %ld; "
      "CPU %.2f ms/min\n",
      window ? "window" : "headless", StatusKiB(a.pid, "VmRSS"), StatusKiB(a.pid, "RssAnon"),
      StatusKiB(a.pid, "RssFile"), PssKiB(a.pid), rss_max, StatusKiB(a.pid, "Threads"), cpu_ms_per_min);
  Stop(a);
}

}  // namespace

int main(int argc, char** argv) {
  std::string agent = "./zorv-varnolt";
  int runs = 20;
  int idle_seconds = 60;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--agent")
      agent = argv[i + 1];
    else if (k == "--runs")
      runs = std::atoi(argv[i + 1]);
    else if (k == "--idle-seconds")
      idle_seconds = std::atoi(argv[i + 1]);
    else if (k == "--update-checks")
      g_update_checks = std::string(argv[i + 1]) == "1";
  }

  char tmpl[] = "/tmp/agent-bench-XXXXXX";
  const fs::path home = ::mkdtemp(tmpl);
  fs::create_directories(home / "home");
  {
    std::ofstream b(home / "browser");
    b << "#!/bin/sh\nexit 0\n";
  }
  fs::permissions(home / "browser", fs::perms::owner_all);

  // The first run writes the machine identity; the measured runs start from a used state folder.
  {
    Agent first = Start(agent, {"-run"}, home);
    if (!WaitFor(first, "ui: window served")) {
      std::fprintf(stderr, "agent_bench: the agent did not serve its window:\n%s\n", first.seen.c_str());
      return 1;
    }
    Stop(first);
  }

  std::vector<double> ms;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = Clock::now();
    Agent a = Start(agent, {"-run"}, home);
    if (!WaitFor(a, "ui: window served")) {
      std::fprintf(stderr, "agent_bench: run %d did not serve its window:\n%s\n", r, a.seen.c_str());
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    Stop(a);
  }
  std::printf("start-up to \"window served\": median %.1f ms, min %.1f, max %.1f over %d runs\n", Median(ms),
              *std::min_element(ms.begin(), ms.end()), *std::max_element(ms.begin(), ms.end()), runs);

  Idle(agent, home, false, idle_seconds);
  Idle(agent, home, true, idle_seconds);
  fs::remove_all(home);
  return 0;
}
