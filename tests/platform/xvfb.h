// An Xvfb for one suite, on a display number the server picks itself (-displayfd), so suites that
// run side by side never clash; it listens on no TCP port, and keeps its state when its last client
// leaves (-noreset), so a suite can connect and disconnect freely. Stopped when the object goes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace varnolt::x11_test {

class Xvfb {
 public:
  // extra: more of Xvfb's options ("-extension", "MIT-SHM" leaves that extension out).
  static std::optional<Xvfb> Start(int width, int height, const std::vector<std::string>& extra = {}) {
    int fds[2];
    if (pipe(fds) != 0) {
      return std::nullopt;
    }
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      const std::string fd = std::to_string(fds[1]);
      const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
      std::vector<std::string> args = {"Xvfb", "-displayfd", fd,    "-screen", "0",
                                       screen, "-nolisten",  "tcp", "-noreset"};
      args.insert(args.end(), extra.begin(), extra.end());
      std::vector<char*> argv;
      for (std::string& arg : args) {
        argv.push_back(arg.data());
      }
      argv.push_back(nullptr);
      execvp("Xvfb", argv.data());
      _exit(127);
    }
    close(fds[1]);
    if (pid < 0) {
      close(fds[0]);
      return std::nullopt;
    }
    Xvfb server(pid);
    // Xvfb writes the display number and a line feed once it accepts connections.
    std::string number;
    pollfd wait{fds[0], POLLIN, 0};
    while (number.find('\n') == std::string::npos && poll(&wait, 1, 20000) == 1) {
      char buffer[16];
      const ssize_t n = read(fds[0], buffer, sizeof buffer);
      if (n <= 0) {
        break;
      }
      number.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos) {
      return std::nullopt;
    }
    server.display_ = ":" + number.substr(0, number.find('\n'));
    return server;
  }

  Xvfb(Xvfb&& other) noexcept : pid_(std::exchange(other.pid_, -1)), display_(std::move(other.display_)) {}
  Xvfb& operator=(Xvfb&&) = delete;
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  const std::string& Display() const { return display_; }

 private:
  explicit Xvfb(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  std::string display_;
};

}  // namespace varnolt::x11_test
