// A tinyproxy of the test's own: an HTTP proxy on a free 127.0.0.1 port that allows CONNECT to the
// ports the test names and nothing else, from a configuration written for this run, started
// directly (never the system's service) and stopped with the test.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/coturn.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace varnolt::testing {

inline constexpr const char* kTinyproxy = "/usr/bin/tinyproxy";

class Tinyproxy {
 public:
  explicit Tinyproxy(const std::vector<std::uint16_t>& connect_ports) : port_(FreeLoopbackPort()) {
    std::string conf = "Port " + std::to_string(port_) +
                       "\n"
                       "Listen 127.0.0.1\n"
                       "Allow 127.0.0.1\n"
                       "Timeout 30\n"
                       "MaxClients 16\n"
                       "DisableViaHeader Yes\n"
                       "LogLevel Info\n"
                       "LogFile \"" +
                       (dir_ / "tinyproxy.log") +
                       "\"\n"
                       "PidFile \"" +
                       (dir_ / "tinyproxy.pid") + "\"\n";
    for (const auto port : connect_ports) conf += "ConnectPort " + std::to_string(port) + "\n";
    WriteText(dir_ / "tinyproxy.conf", conf);
    child_ = std::make_unique<Child>(kTinyproxy, std::vector<std::string>{"-d", "-c", dir_ / "tinyproxy.conf"},
                                     std::map<std::string, std::string>{}, dir_.Path());
    for (int i = 0; i < 200 && !Listening(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ~Tinyproxy() {
    if (child_ && child_->Started()) {
      child_->Signal(SIGTERM);
      child_->Wait(std::chrono::seconds(10));
    }
  }
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  std::uint16_t Port() const { return port_; }
  bool Up() const { return Listening(port_); }
  std::string Log() const { return ReadText(dir_ / "tinyproxy.log") + child_->Stderr(); }

 private:
  TempDir dir_;
  std::uint16_t port_;
  std::unique_ptr<Child> child_;
};

}  // namespace varnolt::testing
