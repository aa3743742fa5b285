// The agent's local-network step: the peer node on every computer, and the host service for the
// service profile when a portal key is configured. Neither is needed for support through the
// window, so every failure here is logged and the agent goes on.
#pragma once

#include <functional>
#include <string>

#include "src/app/agent_voucher.h"
#include "src/base/error.h"
#include "src/base/logger.h"
#include "src/config/config.h"
#include "src/installer/installer.h"
#include "src/lan/node.h"
#include "src/lan/service.h"
#include "src/platform/environment.h"
#include "src/sharing/live_support.h"
#include "src/ui/consent.h"

namespace varnolt::app {

// Whether err, or an error under it, is the address being taken (another copy holds the ports).
bool IsAddressInUse(const Error* err);

// "service" for the service profile, else "full".
std::string RoleForProfile(const installer::Profile& profile);

// The fields as the audit line shows them: "map[key:value …]" in sorted key order.
std::string FormatAuditFields(const lan::AuditFields& fields);

// Where the node and the host service listen and send. The configuration's "lan" setting chooses the
// reach: on (the network's defaults: beacons broadcast to 255.255.255.255, ports open on every
// interface), loopback (everything on 127.0.0.1, beacons to this computer's own beacon port) or off
// (nothing started). Tests of the binary set ZORV_LAN_TEST_PORTS="<udp>,<tcp>": everything then stays
// on 127.0.0.1 whatever the setting (beacons go to 127.0.0.1 at the udp port), and 0 lets the system
// pick a port, so copies run side by side; off still wins.
struct LocalNetworkSettings {
  bool enabled = true;
  lan::NodeSettings node;
  std::string service_listen_address = "0.0.0.0";
};
LocalNetworkSettings LocalNetworkSettingsFrom(const config::Config& cfg, const platform::EnvLookup& env);

// Live support for the host service: the customer's consent in the window, and what an admitted
// engineer's connection then carries. Absent (a headless run): every engineer is refused at the
// consent step.
struct LiveHooks {
  ui::Consent* consent = nullptr;
  sharing::LiveSupport* live = nullptr;
  // Started with the host service; until the portal vouches for this computer, engineers are
  // refused before the customer is asked.
  AgentVoucher* voucher = nullptr;
};

// Starts what the profile asks for and returns the stop for the way out (the host service first,
// then the node).
std::function<void()> StartLocalNetwork(Logger& log, const std::string& host_name, const std::string& device_code,
                                        const installer::Profile& profile, const config::Config& cfg,
                                        const LocalNetworkSettings& settings = {}, LiveHooks hooks = {});

}  // namespace varnolt::app
