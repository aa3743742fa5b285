/*
 * Builds one Config record by letting each layer overwrite only the fields it really sets. Load
 * starts from DefaultConfig, fills in the two folders, then runs ApplyFile and ApplyEnvironment on
 * the same record, so the order of those calls decides which setting wins. The folders must be set
 * before the file is read, because the path methods join a fixed name to base_dir or state_dir.
 * Both layers pass their lan text through ApplyLanSetting, so they treat an unknown word alike.
 */
#include "src/config/config.h"

#include "src/base/ascii.h"
#include "src/base/json.h"
#include "src/base/text.h"
#include "src/platform/files.h"
#include "src/platform/paths.h"

namespace varnolt::config {

std::string Config::ConfigFilePath() const { return platform::JoinPath(base_dir, "zorv_desk.json"); }
std::string Config::LogPath() const { return platform::JoinPath(state_dir, "varnolt.log"); }
std::string Config::MachineIDPath() const { return platform::JoinPath(state_dir, "machine_id"); }
std::string Config::AgentKeyPath() const { return platform::JoinPath(state_dir, "agent_key"); }
std::string Config::AgentStatementPath() const { return platform::JoinPath(state_dir, "agent_statement"); }
std::string Config::LangPath() const { return platform::JoinPath(state_dir, "lang"); }
std::string Config::TermsAcceptedPath() const { return platform::JoinPath(state_dir, "terms_accepted"); }

std::optional<LanMode> ParseLanMode(std::string_view text) {
  const std::string word = base::ToLowerAscii(base::TrimSpace(text));
  if (word == "on") return LanMode::kOn;
  if (word == "loopback") return LanMode::kLoopback;
  if (word == "off") return LanMode::kOff;
  return std::nullopt;
}

// Gives the same words ParseLanMode accepts, so a name written out parses back to its mode.
std::string_view LanModeName(LanMode mode) {
  switch (mode) {
    case LanMode::kOn:
      return "on";
    case LanMode::kLoopback:
      return "loopback";
    case LanMode::kOff:
      return "off";
  }
  // Reached only by a value outside the three enumerators.
  return "on";
}

namespace {

// A non-empty setting replaces the layer below; one that names no mode leaves it and is kept for the
// log, since Load itself reports nothing.
void ApplyLanSetting(Config& cfg, std::string_view text) {
  if (text.empty()) return;
  if (auto mode = ParseLanMode(text)) {
    cfg.lan = *mode;
    // A mode understood in a later layer drops the earlier complaint: "lna" in the file, then
    // "off" in the environment, ends as kOff with no leftover text. The other way round, kOff
    // stays and "lna" is kept.
    cfg.lan_not_understood.clear();
  } else {
    cfg.lan_not_understood = std::string(text);
  }
}

}  // namespace

std::string BuiltInPortalURL() { return VARNOLT_PORTAL_URL; }
std::string PortalPublicKeyPinned() { return VARNOLT_PORTAL_PUBLIC_KEY; }

Config DefaultConfig() {
  Config cfg;
  cfg.portal_url = BuiltInPortalURL();
  cfg.portal_public_key = PortalPublicKeyPinned();
  cfg.auto_update = true;
  cfg.heartbeat_interval = kDefaultHeartbeat;
  return cfg;
}

std::string ProgramFolder() {
  if (auto exe = platform::ExecutablePath()) {
    auto resolved = platform::ResolveSymlinks(*exe);
    // If the links cannot be resolved, the path as reported still gives a folder.
    return platform::FolderOf(resolved ? *resolved : *exe);
  }
  if (auto cwd = platform::CurrentFolder()) return *cwd;
  return ".";
}

bool ApplyFile(Config& cfg, std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return false;
  if (!doc->IsObject() && !doc->IsNull()) return false;

  // Decode into a scratch record first: a file that fails anywhere contributes nothing.
  std::string portal_url, public_key, terms_url, lan;
  // Not copied to cfg: false here could mean a missing key or a written false, so the switch is
  // looked up in the document below.
  bool auto_update = false;
  json::Binder binder;
  binder.Text("portal_url", &portal_url)
      .Text("portal_public_key", &public_key)
      .Text("terms_url", &terms_url)
      .Text("lan", &lan)
      .Boolean("auto_update", &auto_update);
  if (!binder.Bind(*doc)) return false;

  // A missing key and an empty string look the same here, so the file can replace a text setting
  // but not blank it.
  if (!portal_url.empty()) cfg.portal_url = portal_url;
  if (!public_key.empty()) cfg.portal_public_key = public_key;
  if (!terms_url.empty()) cfg.terms_url = terms_url;
  ApplyLanSetting(cfg, lan);
  // The update switch counts only under its exact key; null turns updates off.
  if (const json::Value* v = doc->Find("auto_update")) cfg.auto_update = v->IsBool() && v->AsBool();
  return true;
}

void ApplyEnvironment(Config& cfg, const platform::EnvLookup& env) {
  auto set_text = [&](std::string_view name, std::string& field) {
    // An empty variable counts as unset; other text is stored untrimmed, unlike the two switches
    // below.
    auto v = env(name);
    if (v && !v->empty()) field = *v;
  };
  set_text("ZORV_PORTAL_URL", cfg.portal_url);
  set_text("ZORV_PORTAL_PUBLIC_KEY", cfg.portal_public_key);
  set_text("ZORV_TERMS_URL", cfg.terms_url);
  if (auto v = env("ZORV_LAN")) ApplyLanSetting(cfg, *v);
  if (auto v = env("ZORV_AUTO_UPDATE")) {
    // " Yes " becomes "yes" and turns updates on; "2" or an empty value matches neither list and
    // keeps the file's choice.
    std::string s = base::ToLowerAscii(base::TrimSpace(*v));
    if (s == "1" || s == "yes" || s == "true") cfg.auto_update = true;
    if (s == "0" || s == "no" || s == "false") cfg.auto_update = false;
  }
}

Config Load(const Sources& sources) {
  Config cfg = DefaultConfig();
  cfg.base_dir = sources.base_dir;
  cfg.state_dir = platform::StateFolder(sources.env);
  // The log may hold what opens the window; writers of the state files report their own failures.
  (void)platform::CreatePrivateFolder(cfg.state_dir);

  // The file is an administrator's few lines; a larger one is not a configuration file.
  constexpr std::size_t kMaxConfigFile = 1u << 20;
  // The result is dropped: a file that does not decode leaves the defaults for the environment to
  // build on.
  if (auto text = platform::ReadFile(cfg.ConfigFilePath(), kMaxConfigFile)) ApplyFile(cfg, *text);
  ApplyEnvironment(cfg, sources.env);
  if (cfg.heartbeat_interval <= std::chrono::nanoseconds::zero()) cfg.heartbeat_interval = kDefaultHeartbeat;
  return cfg;
}

Config Load() { return Load(Sources{platform::ProcessEnv(), ProgramFolder()}); }

}  // namespace varnolt::config
