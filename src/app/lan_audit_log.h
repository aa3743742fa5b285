// The host service's audit lines: "audit: <event> map[...]". Its refusals ("auth_denied") are what
// any host on the network can cause as fast as it can connect, so they are held to the limits of
// lan::MessageLogLimit per source address, and what is turned away is counted in one line per
// interval, as the network's messages are. Every other event (an admission, a failed reply, an
// accept error) is always written: a flood of refusals never pushes the record of who was let in
// out of the log.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "src/base/logger.h"
#include "src/lan/message_log_limit.h"
#include "src/lan/service.h"

namespace varnolt::app {

class LanAuditLog {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // now: the clock of the limits; absent, the steady clock.
  explicit LanAuditLog(Logger& log, Clock now = {}) : log_(log), now_(std::move(now)) {}

  // Writes the record, or counts it when it is a refusal a limit turns away; first writes the
  // report of what was turned away when its interval is over. Safe from several threads.
  void Write(const std::string& event, const lan::AuditFields& fields);
  // Writes the report of what was turned away and not yet reported (for the way out).
  void Close();

 private:
  std::chrono::steady_clock::time_point Now() const { return now_ ? now_() : std::chrono::steady_clock::now(); }

  Logger& log_;
  Clock now_;
  lan::MessageLogLimit refusals_{"refusal(s)"};
};

}  // namespace varnolt::app
