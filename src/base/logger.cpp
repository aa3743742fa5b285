/*
 * Stamps and assembles each line before taking the lock, so concurrent lines can reach the sinks
 * slightly out of time order.
 */
#include "src/base/logger.h"

namespace varnolt {

std::string LogTimestamp(const LocalTime& t) {
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

void LineLogger::Write(std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string line = LogTimestamp(clock_());
  line.reserve(line.size() + message.size() + 2);
  line += ' ';
  line += message;
  line += '\n';
  // Sinks run under this non-recursive mutex and must not call Write on the same logger.
  std::lock_guard lock(mu_);
  for (const auto& sink : sinks_) sink(line);
}

}  // namespace varnolt
