#include "src/app/local_network.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "src/base/build_info.h"
#include "src/lan/wire.h"

namespace varnolt::app {

namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

std::uint16_t PortOr0(std::string_view text) {
  std::uint16_t port = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return ec == std::errc() && p == text.data() + text.size() ? port : 0;
}

}  // namespace

bool isAddressInUse(const Error* err) {
  if (err == nullptr) return false;
  const std::string text = Lower(err->Text());
  for (std::string_view needle : {"address already in use", "only one usage of each socket address", "eaddrinuse"}) {
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

std::string roleForProfile(const installer::Profile& profile) { return profile == "service" ? "service" : "full"; }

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

LocalNetworkSettings LocalNetworkSettingsFrom(const platform::EnvLookup& env) {
  LocalNetworkSettings s;
  auto ports = env ? env("ZORV_LAN_TEST_PORTS") : std::nullopt;
  if (!ports) return s;
  // Loopback only, whatever the value says.
  const auto comma = ports->find(',');
  s.node.listen_address = "127.0.0.1";
  s.node.beacon_address = "127.0.0.1";
  s.node.udp_port = PortOr0(std::string_view(*ports).substr(0, comma));
  s.node.tcp_port = comma == std::string::npos ? 0 : PortOr0(std::string_view(*ports).substr(comma + 1));
  s.node.beacon_port = s.node.udp_port;  // 0: the node's own port
  s.service_listen_address = "127.0.0.1";
  return s;
}

std::function<void()> startLocalNetwork(Logger& log, const std::string& host_name, const std::string& device_code,
                                        const installer::Profile& profile, const config::Config& cfg,
                                        const LocalNetworkSettings& settings) {
  struct Running {
    std::unique_ptr<lan::Node> node;
    std::unique_ptr<lan::Service> service;
  };
  auto running = std::make_shared<Running>();

  lan::Peer self;
  self.Name = host_name;
  self.User = platform::GetEnv("USER").value_or("");
  self.Role = roleForProfile(profile);
  self.DeviceCode = device_code;
  self.ServicePort = lan::kMessagePort;
  auto node = lan::Node::NewNode(std::move(self), settings.node);
  // The address is the connection's, not what the message claims; the text is the peer's, so its
  // control characters are escaped to keep it on one log line.
  node->OnMessage = [&log](const std::string& remote, const lan::Message& message) {
    log.Printf("lan message from {}: {}", remote, lan::EscapeForLog(message.Text));
  };
  if (auto started = node->Start(); !started) {
    if (isAddressInUse(&started.error())) {
      log.Printf("main: another copy of {} is already running on this computer, so this one will not answer on "
                 "the local network. Close the other one and start this again. Remote support still works.",
                 kProductName);
    } else {
      log.Printf("main: local network features are off: {}. Remote support still works.", started.error().Text());
    }
  } else {
    log.Printf("main: LAN discovery + messaging active on :{}", node->TcpPort());
    running->node = std::move(node);
  }

  if (profile == "service" && !cfg.PortalPublicKey.empty()) {
    lan::ServiceConfig sc;
    sc.Port = 0;
    sc.PortalPublicKeyB64 = cfg.PortalPublicKey;
    sc.DeviceName = host_name;
    sc.Unattended = false;
    sc.ListenAddress = settings.service_listen_address;
    sc.Audit = [&log](const std::string& event, const lan::AuditFields& fields) {
      log.Printf("audit: {} {}", event, FormatAuditFields(fields));
    };
    sc.Indicator = [&log](bool on) { log.Printf("main: remote-view indicator={}", on); };
    auto service = lan::Service::NewService(std::move(sc));
    if (auto started = service->Start(); !started) {
      log.Printf("main: host service not started: {}", started.error().Text());
    } else {
      log.Printf("main: RBAC host service listening on {}", service->Addr().value_or(""));
      running->service = std::move(service);
    }
  }

  return [running] {
    if (running->service) running->service->Stop();
    if (running->node) running->node->Stop();
  };
}

}  // namespace varnolt::app
