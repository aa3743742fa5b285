// The agent's background life: announce the start, start the local-network duties, tick at the
// heartbeat (checking for updates when they are on) until the run context is done, then stop in order.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "src/base/logger.h"
#include "src/config/config.h"
#include "src/installer/installer.h"

namespace varnolt::app {

// What the loop calls out to. Absent hooks are skipped, so tests can give only what they observe.
struct AgentHooks {
  // The install profile; absent: the per-user install folder's profile file.
  std::function<installer::Profile()> load_profile;
  // One update check; yields the newer version when the portal offers one. The run's token cuts a
  // check in progress short when the run ends. Absent: nothing to check.
  std::function<std::optional<std::string>(std::stop_token run)> check_update;
  // Starts the local-network duties for the profile; returns their stop, run on the way out.
  std::function<std::function<void()>(const installer::Profile&)> start_local_network;
};

// Returns when run is stopped.
void StartAgent(std::stop_token run, Logger& log, const std::string& host_name, const std::string& device_code,
                const config::Config& cfg, const AgentHooks& hooks = {});

}  // namespace varnolt::app
