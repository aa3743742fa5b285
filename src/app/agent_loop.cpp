#include "src/app/agent_loop.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "src/base/build_info.h"

namespace varnolt::app {

void StartAgent(std::stop_token run, Logger& log, const std::string& host_name, const std::string& device_code,
                const config::Config& cfg, const AgentHooks& hooks) {
  // The profile always comes from the per-user folder, even for a machine-wide install.
  installer::Profile profile =
      hooks.load_profile ? hooks.load_profile() : installer::LoadProfile(installer::DefaultInstallDir(false));
  log.Printf("{} v{} starting \u2014 device={} profile={} host={} portal={}", kProductName, kAgentVersion, device_code,
             profile, host_name, cfg.portal_url);

  std::function<void()> stop_local_network;
  if (hooks.start_local_network) stop_local_network = hooks.start_local_network(profile);

  // A ticker on a fixed schedule: the first tick one interval after the start; a check that overruns
  // an interval drops the ticks it missed instead of firing them in a burst.
  std::mutex mu;
  std::condition_variable_any wake;
  auto next = std::chrono::steady_clock::now() + cfg.heartbeat_interval;
  while (!run.stop_requested()) {
    {
      std::unique_lock lock(mu);
      if (wake.wait_until(lock, run, next, [] { return false; }) || run.stop_requested()) break;
    }
    auto now = std::chrono::steady_clock::now();
    while (next <= now) next += cfg.heartbeat_interval;
    if (!cfg.auto_update || !hooks.check_update) continue;
    // A stop cuts a check in progress short: the run's end never waits for the portal's time-out.
    if (auto version = hooks.check_update(run)) log.Printf("main: update available -> {}", *version);
  }

  log.Printf("main: shutdown requested; stopping agent");
  if (stop_local_network) stop_local_network();
}

}  // namespace varnolt::app
