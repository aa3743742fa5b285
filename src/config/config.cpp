#include "src/config/config.h"

#include "src/base/json.h"
#include "src/base/ascii.h"
#include "src/base/text.h"
#include "src/platform/files.h"
#include "src/platform/paths.h"

namespace varnolt::config {

std::string Config::ConfigFilePath() const { return platform::JoinPath(BaseDir, "zorv_desk.json"); }
std::string Config::LogPath() const { return platform::JoinPath(StateDir, "varnolt.log"); }
std::string Config::MachineIDPath() const { return platform::JoinPath(StateDir, "machine_id"); }
std::string Config::LangPath() const { return platform::JoinPath(StateDir, "lang"); }
std::string Config::TermsAcceptedPath() const { return platform::JoinPath(StateDir, "terms_accepted"); }

std::optional<LanMode> ParseLanMode(std::string_view text) {
  const std::string word = base::ToLowerAscii(base::TrimSpace(text));
  if (word == "on") return LanMode::kOn;
  if (word == "loopback") return LanMode::kLoopback;
  if (word == "off") return LanMode::kOff;
  return std::nullopt;
}

std::string_view LanModeName(LanMode mode) {
  switch (mode) {
    case LanMode::kOn: return "on";
    case LanMode::kLoopback: return "loopback";
    case LanMode::kOff: return "off";
  }
  return "on";
}

namespace {

// A non-empty setting replaces the layer below; one that names no mode leaves it and is kept for the
// log, since Load itself reports nothing.
void ApplyLanSetting(Config& cfg, std::string_view text) {
  if (text.empty()) return;
  if (auto mode = ParseLanMode(text)) {
    cfg.LAN = *mode;
    cfg.LANNotUnderstood.clear();
  } else {
    cfg.LANNotUnderstood = std::string(text);
  }
}

}  // namespace

std::string BuiltInPortalURL() { return VARNOLT_PORTAL_URL; }
std::string PortalPublicKeyPinned() { return VARNOLT_PORTAL_PUBLIC_KEY; }

Config DefaultConfig() {
  Config cfg;
  cfg.PortalURL = BuiltInPortalURL();
  cfg.PortalPublicKey = PortalPublicKeyPinned();
  cfg.AutoUpdate = true;
  cfg.HeartbeatInterval = kDefaultHeartbeat;
  return cfg;
}

std::string ProgramFolder() {
  if (auto exe = platform::ExecutablePath()) {
    auto resolved = platform::ResolveSymlinks(*exe);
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
  bool auto_update = false;
  json::Binder binder;
  binder.Text("portal_url", &portal_url)
      .Text("portal_public_key", &public_key)
      .Text("terms_url", &terms_url)
      .Text("lan", &lan)
      .Boolean("auto_update", &auto_update);
  if (!binder.Bind(*doc)) return false;

  if (!portal_url.empty()) cfg.PortalURL = portal_url;
  if (!public_key.empty()) cfg.PortalPublicKey = public_key;
  if (!terms_url.empty()) cfg.TermsURL = terms_url;
  ApplyLanSetting(cfg, lan);
  // The update switch counts only under its exact key; null turns updates off.
  if (const json::Value* v = doc->Find("auto_update")) cfg.AutoUpdate = v->IsBool() && v->AsBool();
  return true;
}

void ApplyEnvironment(Config& cfg, const platform::EnvLookup& env) {
  auto set_text = [&](std::string_view name, std::string& field) {
    auto v = env(name);
    if (v && !v->empty()) field = *v;
  };
  set_text("ZORV_PORTAL_URL", cfg.PortalURL);
  set_text("ZORV_PORTAL_PUBLIC_KEY", cfg.PortalPublicKey);
  set_text("ZORV_TERMS_URL", cfg.TermsURL);
  if (auto v = env("ZORV_LAN")) ApplyLanSetting(cfg, *v);
  if (auto v = env("ZORV_AUTO_UPDATE")) {
    std::string s = base::ToLowerAscii(base::TrimSpace(*v));
    if (s == "1" || s == "yes" || s == "true") cfg.AutoUpdate = true;
    if (s == "0" || s == "no" || s == "false") cfg.AutoUpdate = false;
  }
}

Config Load(const Sources& sources) {
  Config cfg = DefaultConfig();
  cfg.BaseDir = sources.base_dir;
  cfg.StateDir = platform::StateFolder(sources.env);
  (void)platform::CreateFolders(cfg.StateDir);  // writers of the state files report their own failures

  // The file is an administrator's few lines; a larger one is not a configuration file.
  constexpr std::size_t kMaxConfigFile = 1u << 20;
  if (auto text = platform::ReadFile(cfg.ConfigFilePath(), kMaxConfigFile)) ApplyFile(cfg, *text);
  ApplyEnvironment(cfg, sources.env);
  if (cfg.HeartbeatInterval <= std::chrono::nanoseconds::zero()) cfg.HeartbeatInterval = kDefaultHeartbeat;
  return cfg;
}

Config Load() { return Load(Sources{platform::ProcessEnv(), ProgramFolder()}); }

}  // namespace varnolt::config
