#include "src/app/local_network.h"

#include <fmt/format.h>

#include <charconv>
#include <memory>
#include <system_error>

#include "src/app/lan_audit_log.h"
#include "src/app/lan_message_log.h"
#include "src/app/run_assembly.h"
#include "src/base/build_info.h"
#include "src/lan/wire.h"

namespace varnolt::app {

namespace {

// The whole text has to be one number that fits 16 bits. from_chars halts at the first character
// it cannot use, so "80x" leaves p short of the end and gives 0, as do "", "-1" and "70000".
std::uint16_t PortOr0(std::string_view text) {
  std::uint16_t port = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return ec == std::errc() && p == text.data() + text.size() ? port : 0;
}

}  // namespace

bool IsAddressInUse(const Error* err) { return err != nullptr && err->Is(std::errc::address_in_use); }

std::string RoleForProfile(const installer::Profile& profile) { return profile == "service" ? "service" : "full"; }

// The value is a bool or a string; std::get throws if it is neither. Two fields ok=true and
// why="late" come out as "map[ok:true why:late]", and no fields as "map[]".
std::string FormatAuditFields(const lan::AuditFields& fields) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [key, value] : fields) {  // std::map: sorted by key
    if (!first) out += ' ';
    first = false;
    out += key;
    out += ':';
    if (const bool* b = std::get_if<bool>(&value)) {
      out += *b ? "true" : "false";
    } else {
      out += lan::EscapeForLog(std::get<std::string>(value));  // one record, one line
    }
  }
  return out + "]";
}

LocalNetworkSettings LocalNetworkSettingsFrom(const config::Config& cfg, const platform::EnvLookup& env) {
  LocalNetworkSettings s;
  if (cfg.lan == config::LanMode::kOff) {
    s.enabled = false;
    return s;
  }
  // An empty env function counts as the variable being unset.
  auto ports = env ? env("ZORV_LAN_TEST_PORTS") : std::nullopt;
  if (cfg.lan == config::LanMode::kOn && !ports) return s;
  // This computer only: nothing listens on, or sends to, any other address.
  s.node.listen_address = "127.0.0.1";
  s.node.beacon_address = "127.0.0.1";
  s.node.beacon_port = 0;  // the node's own beacon port
  s.service_listen_address = "127.0.0.1";
  if (ports) {
    // "5000,5001" gives udp 5000 and tcp 5001. Without a comma, substr(0, npos) takes the whole
    // text as the udp port, and tcp becomes 0.
    const auto comma = ports->find(',');
    s.node.udp_port = PortOr0(std::string_view(*ports).substr(0, comma));
    s.node.tcp_port = comma == std::string::npos ? 0 : PortOr0(std::string_view(*ports).substr(comma + 1));
  }
  return s;
}

std::function<void()> StartLocalNetwork(Logger& log, const std::string& host_name, const std::string& device_code,
                                        const installer::Profile& profile, const config::Config& cfg,
                                        const LocalNetworkSettings& settings, LiveHooks hooks) {
  struct Running {
    std::unique_ptr<lan::Node> node;
    std::unique_ptr<lan::Service> service;
    AgentVoucher* voucher = nullptr;
  };
  auto running = std::make_shared<Running>();
  if (!cfg.lan_not_understood.empty()) {
    log.Printf("main: the local network setting \"{}\" is not one of on, loopback or off; it stays {}",
               lan::EscapeForLog(cfg.lan_not_understood), config::LanModeName(cfg.lan));
  }
  if (!settings.enabled) {
    log.Printf("main: local network features are off (lan=off in the configuration). Remote support still works.");
    return [] {};
  }

  lan::Peer self;
  self.name = host_name;
  self.user = platform::GetEnv("USER").value_or("");
  self.role = RoleForProfile(profile);
  self.device_code = device_code;
  self.service_port = lan::kMessagePort;
  auto node = lan::Node::NewNode(std::move(self), settings.node);
  // Any host on the network can send messages as fast as it connects: the log takes them within limits.
  auto messages = std::make_shared<LanMessageLog>(log);
  node->on_message = [messages](const std::string& remote, const lan::Message& message) {
    messages->Write(remote, message);
  };
  if (auto started = node->Start(); !started) {
    if (IsAddressInUse(&started.error())) {
      log.Printf(
          "main: another copy of {} is already running on this computer, so this one will not answer on "
          "the local network. Close the other one and start this again. Remote support still works.",
          kProductName);
    } else {
      log.Printf("main: local network features are off: {}. Remote support still works.", started.error().Text());
    }
  } else {
    log.Printf("main: LAN discovery + messaging active on :{}", node->TcpPort());
    running->node = std::move(node);
  }

  // The host service's refusals, like the messages, are any host's to cause: the log takes them within
  // limits.
  auto audits = std::make_shared<LanAuditLog>(log);
  if (profile == "service" && !cfg.portal_public_key.empty()) {
    lan::ServiceConfig sc;
    sc.port = 0;
    sc.portal_public_key_b64 = cfg.portal_public_key;
    sc.device_name = host_name;
    sc.device_code = device_code;
    sc.unattended = false;
    sc.listen_address = settings.service_listen_address;
    sc.audit = [audits](const std::string& event, const lan::AuditFields& fields) { audits->Write(event, fields); };
    const auto indicator = [&log](bool on) { log.Printf("main: remote-view indicator={}", on); };
    sc.indicator = indicator;
    if (hooks.consent != nullptr && hooks.live != nullptr) {
      sc.on_connect = [consent = hooks.consent, host_name](const rbac::RoleToken& token, const std::string& remote,
                                                           std::stop_token withdrawn) {
        // An engineer who goes while the customer is asked leaves the window with the request.
        switch (consent->Ask({token.subject, token.role, remote, host_name}, std::move(withdrawn))) {
          case ui::Answer::kView:
            return lan::OperatorAnswer::kView;
          case ui::Answer::kControl:
            return lan::OperatorAnswer::kControl;
          case ui::Answer::kDeny:
            break;
        }
        return lan::OperatorAnswer::kDeny;
      };
    }
    if (hooks.voucher != nullptr) {
      if (auto started = hooks.voucher->Start(); !started) {
        log.Printf("main: live support cannot prove this computer to an engineer: {}", started.error().Text());
      }
      running->voucher = hooks.voucher;
      sc.unavailable = [voucher = hooks.voucher](const rbac::RoleToken&) -> std::optional<std::string> {
        if (voucher->Identity()) return std::nullopt;
        return "the portal has not vouched for this computer yet";
      };
    }
    auto service = lan::Service::NewService(std::move(sc));
    if (hooks.live != nullptr) {
      service->on_session = [live = hooks.live, indicator](lan::Session admitted) {
        const bool control = admitted.control;
        live->Serve(std::move(admitted), control);
        // Told on at the admission; off once no engineer is connected any more.
        if (!live->Busy()) indicator(false);
      };
    }
    if (auto started = service->Start(); !started) {
      log.Printf("main: host service not started: {}", started.error().Text());
    } else {
      log.Printf("main: RBAC host service listening on {}", service->Addr().value_or(""));
      running->service = std::move(service);
    }
  }

  return [running, messages, audits] {
    if (running->service) running->service->Stop();
    if (running->voucher) running->voucher->Stop();
    if (running->node) running->node->Stop();
    messages->Close();
    audits->Close();
  };
}

}  // namespace varnolt::app
