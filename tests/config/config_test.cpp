/*
 * Checks how the configuration is built up in layers: built-in defaults, then zorv_desk.json in
 * the base folder, then environment variables. ApplyFile and ApplyEnvironment are tested alone on
 * a fresh DefaultConfig(), and Load is tested for the order in which it combines them. Load also
 * picks and creates the state folder, so these tests hand it a made-up environment and a temporary
 * base folder. Bad input at any layer must leave the values from the layers below it standing.
 */
#include "src/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "src/platform/paths.h"
#include "tests/support/temp_dir.h"

namespace varnolt::config {
namespace {

// The map is moved into the returned function, so the lookup stays valid after the caller's map is
// gone. A missing name gives nullopt, while a name set to "" gives an empty string, which lets a
// test tell unset from empty.
platform::EnvLookup EnvOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Config, DefaultsWithoutFileOrEnvironment) {
  testing::TempDir dir;
  // PROGRAMDATA points into the temporary folder because Load creates the state folder below it.
  Config cfg = Load(Sources{EnvOf({{"PROGRAMDATA", dir / "pd"}}), dir.Path()});
  EXPECT_EQ(cfg.portal_url, BuiltInPortalURL());
  EXPECT_EQ(cfg.portal_public_key, PortalPublicKeyPinned());
  EXPECT_TRUE(cfg.auto_update);
  EXPECT_EQ(cfg.terms_url, "");
  EXPECT_EQ(cfg.heartbeat_interval, std::chrono::seconds(300));
  EXPECT_EQ(cfg.base_dir, dir.Path());
  EXPECT_TRUE(BuiltInPortalURL().starts_with("https://"));
  // 32 bytes in padded Base64 take 44 characters.
  EXPECT_EQ(PortalPublicKeyPinned().size(), 44u);
}

TEST(Config, PathsJoinTheirFolderAndFixedName) {
#ifdef _WIN32
  const std::string s = "\\";
#else
  const std::string s = "/";
#endif
  // The folders use forward slashes on every platform; only the separator added by the join
  // differs.
  Config cfg;
  cfg.base_dir = "/opt/app";
  cfg.state_dir = "/var/state";
  EXPECT_EQ(cfg.ConfigFilePath(), "/opt/app" + s + "zorv_desk.json");
  EXPECT_EQ(cfg.LogPath(), "/var/state" + s + "varnolt.log");
  EXPECT_EQ(cfg.MachineIDPath(), "/var/state" + s + "machine_id");
  EXPECT_EQ(cfg.LangPath(), "/var/state" + s + "lang");
  EXPECT_EQ(cfg.TermsAcceptedPath(), "/var/state" + s + "terms_accepted");
}

struct FileCase {
  const char* name;
  std::string file;
  std::string want_url;
  bool want_auto_update;
  // Left out by the cases whose file sets no terms_url.
  std::string want_terms = "";
};

// auto_update follows other rules than the URL keys: only its exact lower-case spelling counts,
// and null turns it off, whereas a null URL changes nothing.
TEST(Config, FileLayer) {
  const std::string def = BuiltInPortalURL();
  const FileCase cases[] = {
      {"url set", R"({"portal_url":"https://p.example"})", "https://p.example", true},
      {"empty url keeps default", R"({"portal_url":""})", def, true},
      {"key in capitals", R"({"PORTAL_URL":"https://caps.example"})", "https://caps.example", true},
      {"auto_update false", R"({"auto_update":false})", def, false},
      {"auto_update null", R"({"auto_update":null})", def, false},
      {"auto_update true", R"({"auto_update":true})", def, true},
      {"differently cased auto_update ignored", R"({"Auto_Update":false})", def, true},
      {"auto_update text refuses the whole file", R"({"portal_url":"https://p.example","auto_update":"no"})", def,
       true},
      {"url of wrong type refuses the whole file", R"({"portal_url":5,"auto_update":false})", def, true},
      {"not JSON", "portal_url=https://p.example", def, true},
      {"not an object", R"(["https://p.example"])", def, true},
      {"trailing garbage", R"({"portal_url":"https://p.example"} x)", def, true},
      {"unknown keys ignored", R"({"colour":"blue","terms_url":"https://t.example"})", def, true, "https://t.example"},
      {"last duplicate wins", R"({"portal_url":"https://a.example","Portal_URL":"https://b.example"})",
       "https://b.example", true},
      {"null url leaves the default", R"({"portal_url":null})", def, true},
      {"literal null", "null", def, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = DefaultConfig();
    // A file is taken whole or not at all. In the wrong-type cases the other key holds a valid
    // value, so applying keys one by one as they are read would let that value through and fail
    // the case.
    ApplyFile(cfg, c.file);
    EXPECT_EQ(cfg.portal_url, c.want_url);
    EXPECT_EQ(cfg.auto_update, c.want_auto_update);
    EXPECT_EQ(cfg.terms_url, c.want_terms);
  }
}

TEST(Config, EnvironmentLayer) {
  struct Case {
    std::map<std::string, std::string> env;
    // The value before the environment is applied. "off" is not a recognised switch word here, so
    // it is tried from both starting values and must keep each; the recognised words start from
    // the opposite value, so that a change is visible.
    bool start_auto_update;
    bool want_auto_update;
  };
  const Case cases[] = {
      {{{"ZORV_AUTO_UPDATE", " Yes "}}, false, true}, {{{"ZORV_AUTO_UPDATE", "1"}}, false, true},
      {{{"ZORV_AUTO_UPDATE", "TRUE"}}, false, true},  {{{"ZORV_AUTO_UPDATE", "0"}}, true, false},
      {{{"ZORV_AUTO_UPDATE", "no"}}, true, false},    {{{"ZORV_AUTO_UPDATE", "\tFalse\n"}}, true, false},
      {{{"ZORV_AUTO_UPDATE", "off"}}, false, false},  {{{"ZORV_AUTO_UPDATE", "off"}}, true, true},
      {{{"ZORV_AUTO_UPDATE", ""}}, false, false},     {{}, false, false},
  };
  for (const auto& c : cases) {
    Config cfg = DefaultConfig();
    cfg.auto_update = c.start_auto_update;
    ApplyEnvironment(cfg, EnvOf(c.env));
    EXPECT_EQ(cfg.auto_update, c.want_auto_update) << ::testing::PrintToString(c.env);
  }

  Config cfg = DefaultConfig();
  ApplyEnvironment(
      cfg,
      EnvOf({{"ZORV_PORTAL_URL", "https://env.example"}, {"ZORV_PORTAL_PUBLIC_KEY", "k"}, {"ZORV_TERMS_URL", ""}}));
  EXPECT_EQ(cfg.portal_url, "https://env.example");
  EXPECT_EQ(cfg.portal_public_key, "k");
  EXPECT_EQ(cfg.terms_url, "");
}

TEST(Config, LoadLayersDefaultsThenFileThenEnvironment) {
  testing::TempDir dir;
  testing::WriteText(
      dir / "zorv_desk.json",
      R"({"portal_url":"https://file.example","terms_url":"https://terms.example","auto_update":false})");
  // portal_url is set in both layers and the environment wins; terms_url is set only in the file
  // and survives.
  Config cfg = Load(Sources{
      EnvOf({{"PROGRAMDATA", dir / "pd"}, {"ZORV_PORTAL_URL", "https://env.example"}, {"ZORV_AUTO_UPDATE", "maybe"}}),
      dir.Path()});
  EXPECT_EQ(cfg.portal_url, "https://env.example");
  EXPECT_EQ(cfg.terms_url, "https://terms.example");
  EXPECT_FALSE(cfg.auto_update);  // an unknown switch value leaves the file's choice
}

TEST(Config, LocalNetworkSettingLayersLikeTheOthers) {
  struct Case {
    std::string file;  // the configuration file's text; empty: no file
    std::map<std::string, std::string> env;
    LanMode want;
    // The text expected in lan_not_understood. A bad value is recorded and the mode from the layer
    // below stays: a file with "loopback" and ZORV_LAN set to "nowhere" gives loopback and
    // "nowhere". A valid value in the environment clears what the file left, so "sometimes"
    // followed by "OFF" records nothing.
    std::string not_understood;
  };
  const Case cases[] = {
      {"", {}, LanMode::kOn, ""},
      {R"({"lan":"off"})", {}, LanMode::kOff, ""},
      {R"({"LAN":" Loopback "})", {}, LanMode::kLoopback, ""},  // keys match in any case; values are trimmed
      {R"({"lan":"off"})", {{"ZORV_LAN", "on"}}, LanMode::kOn, ""},
      {R"({"lan":"loopback"})", {{"ZORV_LAN", ""}}, LanMode::kLoopback, ""},  // empty: the file's choice
      {R"({"lan":"loopback"})", {{"ZORV_LAN", "nowhere"}}, LanMode::kLoopback, "nowhere"},
      {R"({"lan":"sometimes"})", {}, LanMode::kOn, "sometimes"},
      {R"({"lan":"sometimes"})", {{"ZORV_LAN", "OFF"}}, LanMode::kOff, ""},
      {R"({"lan":false})", {{"ZORV_LAN", "loopback"}}, LanMode::kLoopback, ""},  // a bad file gives nothing
  };
  for (const auto& c : cases) {
    // A new folder for each case keeps one case's file from being read by the next.
    testing::TempDir dir;
    if (!c.file.empty()) testing::WriteText(dir / "zorv_desk.json", c.file);
    // Copied because the cases are const and PROGRAMDATA has to name this round's folder.
    auto env = c.env;
    env["PROGRAMDATA"] = dir / "pd";
    Config cfg = Load(Sources{EnvOf(env), dir.Path()});
    EXPECT_EQ(cfg.lan, c.want) << c.file << " " << ::testing::PrintToString(c.env);
    EXPECT_EQ(cfg.lan_not_understood, c.not_understood) << c.file << " " << ::testing::PrintToString(c.env);
  }
}

#ifndef _WIN32
// The POSIX layer's folders and modes; on Windows the folder is guarded by its access list instead.
TEST(Config, StateFolderFromTheEnvironmentAndCreatedWith0755) {
  testing::TempDir dir;
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  };
  // PROGRAMDATA goes before APPDATA, and XDG_STATE_HOME before HOME. An empty variable counts as
  // unset: the second case falls through to APPDATA. Only HOME gets .local/state added.
  const Case cases[] = {
      {{{"PROGRAMDATA", dir / "pd"}, {"APPDATA", dir / "ad"}}, dir / "pd/ZORV/zorv-varnolt"},
      {{{"PROGRAMDATA", ""}, {"APPDATA", dir / "ad"}}, dir / "ad/ZORV/zorv-varnolt"},
      {{{"XDG_STATE_HOME", dir / "xdg"}, {"HOME", dir / "home"}}, dir / "xdg/ZORV/zorv-varnolt"},
      {{{"XDG_STATE_HOME", ""}, {"HOME", dir / "home"}}, dir / "home/.local/state/ZORV/zorv-varnolt"},
  };
  ::umask(022);
  // The umask set above makes the mode check independent of the shell that started the tests; a
  // mkdir under 077 would give 0700.
  for (const auto& c : cases) {
    Config cfg = Load(Sources{EnvOf(c.env), dir.Path()});
    EXPECT_EQ(cfg.state_dir, c.want);
    struct stat st {};
    ASSERT_EQ(::stat(cfg.state_dir.c_str(), &st), 0) << cfg.state_dir;
    EXPECT_EQ(st.st_mode & 0777, 0755u);
  }
}
#endif

TEST(Config, AnUncreatableStateFolderStillLoads) {
  testing::TempDir dir;
  // A regular file stands where the parent folder should be, so creating anything below it fails
  // even for root. Load must still return the path it wanted and the other settings.
  testing::WriteText(dir / "file", "");
  Config cfg = Load(Sources{EnvOf({{"PROGRAMDATA", dir / "file"}}), dir.Path()});
  EXPECT_EQ(cfg.state_dir, platform::JoinPath(platform::JoinPath(dir / "file", "ZORV"), "zorv-varnolt"));
  EXPECT_EQ(cfg.portal_url, BuiltInPortalURL());
}

}  // namespace
}  // namespace varnolt::config
