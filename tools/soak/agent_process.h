// The agent under soak as a child process: started with its own environment, its output in files.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "src/base/error.h"

namespace varnolt::soak {

class AgentProcess {
 public:
  // Standard input is /dev/null; standard output and error go to out_path and err_path.
  static Result<AgentProcess> Start(const std::string& program, const std::vector<std::string>& args,
                                    const std::map<std::string, std::string>& env, const std::string& out_path,
                                    const std::string& err_path);
  AgentProcess(AgentProcess&& other) noexcept;
  AgentProcess& operator=(AgentProcess&&) = delete;
  AgentProcess(const AgentProcess&) = delete;
  ~AgentProcess();  // kills a child still running

  int Pid() const { return pid_; }
  // The exit status once it has ended ("exit N" or "signal N"); none while it runs.
  std::optional<std::string> Ended();
  // Sends SIGTERM and waits up to limit; the exit code, or none when it had to be killed.
  std::optional<int> Terminate(std::chrono::milliseconds limit);

 private:
  explicit AgentProcess(int pid) : pid_(pid) {}
  int pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace varnolt::soak
