// The log lines of messages from the local network: "lan message from <address>: <text>", held to
// the limits of lan::MessageLogLimit, with one line per interval for what was turned away.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "src/base/logger.h"
#include "src/lan/message_log_limit.h"
#include "src/lan/wire.h"

namespace varnolt::app {

class LanMessageLog {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // now: the clock of the limits; absent, the steady clock.
  explicit LanMessageLog(Logger& log, Clock now = {}) : log_(log), now_(std::move(now)) {}

  // Logs the message, or counts it when a limit turns it away; first writes the report of what
  // was turned away when its interval is over. Safe from several threads.
  void Write(const std::string& remote, const lan::Message& message);
  // Writes the report of what was turned away and not yet reported (for the way out).
  void Close();

 private:
  std::chrono::steady_clock::time_point Now() const { return now_ ? now_() : std::chrono::steady_clock::now(); }

  Logger& log_;
  Clock now_;
  lan::MessageLogLimit limit_;
};

}  // namespace varnolt::app
