// The agent's configuration: built-in defaults, then the JSON file beside the executable, then the
// environment, the later layer winning. Built once at start by Load, then passed by value.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "src/platform/environment.h"

namespace varnolt::config {

inline constexpr std::chrono::seconds kDefaultHeartbeat{300};

// How far the agent's local-network duties reach: the network (beacons broadcast, ports open to
// every host), this computer only (everything on 127.0.0.1), or nowhere (no node, no host service).
enum class LanMode { kOn, kLoopback, kOff };
// "on", "loopback" or "off" (trimmed, any letter case); nothing for any other text.
std::optional<LanMode> ParseLanMode(std::string_view text);
std::string_view LanModeName(LanMode mode);

struct Config {
  std::string portal_url;
  std::string portal_public_key;  // standard base64 of the portal's Ed25519 key; empty = none configured
  bool auto_update = true;
  std::string terms_url;
  std::chrono::nanoseconds heartbeat_interval = kDefaultHeartbeat;
  LanMode lan = LanMode::kOn;
  // A "lan" setting that named no mode, as written (the layer below it stayed); empty when none.
  std::string lan_not_understood;
  std::string base_dir;   // the program folder
  std::string state_dir;  // log and state files

  std::string ConfigFilePath() const;      // base_dir/zorv_desk.json
  std::string LogPath() const;             // state_dir/varnolt.log
  std::string MachineIDPath() const;       // state_dir/machine_id
  std::string LangPath() const;            // state_dir/lang
  std::string TermsAcceptedPath() const;   // state_dir/terms_accepted
  std::string AgentKeyPath() const;        // state_dir/agent_key
  std::string AgentStatementPath() const;  // state_dir/agent_statement
};

// The built-in values of this build.
std::string BuiltInPortalURL();
std::string PortalPublicKeyPinned();
Config DefaultConfig();

// Everything Load reads from outside, so each layer can be tested on its own.
struct Sources {
  platform::EnvLookup env;
  std::string base_dir;  // the program folder
};

// The program folder of this process: the executable's folder with links resolved, else the working
// folder, else ".".
std::string ProgramFolder();

// Builds the configuration. Never fails: every problem falls back to a default. Creates the state
// folder (failures ignored; later writers report their own).
Config Load();
Config Load(const Sources& sources);

// The file layer: applies the text of the configuration file to cfg. All or nothing: a file that does
// not decode leaves cfg untouched. Returns whether anything was read.
bool ApplyFile(Config& cfg, std::string_view text);
// The environment layer.
void ApplyEnvironment(Config& cfg, const platform::EnvLookup& env);

}  // namespace varnolt::config
