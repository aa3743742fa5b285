#include "src/app/lan_message_log.h"

namespace varnolt::app {

void LanMessageLog::Write(const std::string& remote, const lan::Message& message) {
  // The address is the connection's, not what the message claims; the text is the peer's, so its
  // control characters are escaped to keep it on one log line.
  const std::string text = lan::EscapeForLog(message.text);
  const auto now = Now();
  const bool admitted = limit_.Admit(remote, text.size(), now);
  if (auto report = limit_.TakeReport(now)) log_.Write(*report);
  if (admitted) log_.Printf("lan message from {}: {}", remote, text);
}

void LanMessageLog::Close() {
  if (auto report = limit_.TakeReport(Now(), /*final=*/true)) log_.Write(*report);
}

}  // namespace varnolt::app
