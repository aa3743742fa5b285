#include "src/app/lan_audit_log.h"

#include <fmt/format.h>

#include <variant>

#include "src/app/local_network.h"

namespace varnolt::app {

void LanAuditLog::Write(const std::string& event, const lan::AuditFields& fields) {
  const std::string line = fmt::format("audit: {} {}", event, FormatAuditFields(fields));
  if (event != "auth_denied") {
    log_.Write(line);
    return;
  }
  // The remote is the connection's own address, never what the peer sent.
  const auto remote = fields.find("remote");
  const std::string* from = remote == fields.end() ? nullptr : std::get_if<std::string>(&remote->second);
  const auto now = Now();
  const bool admitted = refusals_.Admit(from != nullptr ? *from : std::string(), line.size(), now);
  if (auto report = refusals_.TakeReport(now)) log_.Write(*report);
  if (admitted) log_.Write(line);
}

void LanAuditLog::Close() {
  if (auto report = refusals_.TakeReport(Now(), /*final=*/true)) log_.Write(*report);
}

}  // namespace varnolt::app
