// The install rules of both desktops as pure functions of an environment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/installer/windows_rules.h"
#include "src/installer/xdg_rules.h"
#include "tests/installer/env.h"

namespace varnolt::installer {
namespace {

using testing::EnvOf;
using Env = std::map<std::string, std::string>;

TEST(WindowsRules, InstallFolder) {
  struct Case {
    Env env;
    bool system;
    std::string want;
  };
  const Case cases[] = {
      {{{"PROGRAMFILES", R"(D:\Apps)"}}, true, R"(D:\Apps\ZORV Varnolt)"},
      {{}, true, R"(C:\Program Files\ZORV Varnolt)"},
      {{{"PROGRAMFILES", ""}, {"LOCALAPPDATA", R"(C:\L)"}}, true, R"(C:\Program Files\ZORV Varnolt)"},
      {{{"LOCALAPPDATA", R"(C:\Users\ana\AppData\Local)"}, {"PROGRAMFILES", R"(D:\Apps)"}},
       false,
       R"(C:\Users\ana\AppData\Local\Programs\ZORV Varnolt)"},
      {{{"LOCALAPPDATA", R"(C:\L\)"}}, false, R"(C:\L\Programs\ZORV Varnolt)"},
      {{{"LOCALAPPDATA", ""}, {"USERPROFILE", R"(C:\Users\bo)"}},
       false,
       R"(C:\Users\bo\AppData\Local\Programs\ZORV Varnolt)"},
      {{}, false, R"(AppData\Local\Programs\ZORV Varnolt)"},
  };
  for (const auto& c : cases) EXPECT_EQ(WindowsInstallDir(EnvOf(c.env), c.system), c.want) << c.want;
}

TEST(WindowsRules, ShortcutAndScriptPlaces) {
  EXPECT_EQ(WindowsShortcutFolder(EnvOf({{"APPDATA", R"(C:\Users\ana\AppData\Roaming)"}})),
            R"(C:\Users\ana\AppData\Roaming\Microsoft\Windows\Start Menu\Programs)");
  EXPECT_EQ(WindowsShortcutFolder(EnvOf({{"APPDATA", ""}})), std::nullopt);
  EXPECT_EQ(WindowsShortcutFolder(EnvOf({})), std::nullopt);
  EXPECT_EQ(WindowsScriptPath(EnvOf({{"TEMP", R"(C:\Temp)"}})), R"(C:\Temp\zorv_lnk.vbs)");
  EXPECT_EQ(WindowsScriptPath(EnvOf({{"TEMP", ""}})), "zorv_lnk.vbs");
}

TEST(WindowsRules, ShortcutScriptText) {
  const std::string lnk =
      R"(C:\Users\ana\AppData\Roaming\Microsoft\Windows\Start Menu\Programs\ZORV Varnolt Remote.lnk)";
  const std::string exe = R"(C:\Program Files\ZORV Varnolt\ZORV Varnolt.exe)";
  EXPECT_EQ(ShortcutScript(lnk, exe),
            "Set s=CreateObject(\"WScript.Shell\")\r\n"
            "Set l=s.CreateShortcut(\"C:\\Users\\ana\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\"
            "ZORV Varnolt Remote.lnk\")\r\n"
            "l.TargetPath=\"C:\\Program Files\\ZORV Varnolt\\ZORV Varnolt.exe\"\r\n"
            "l.Save\r\n");
  // A quote in a path (from a crafted environment) stays inside its string.
  EXPECT_EQ(ShortcutScript(R"(C:\a")"
                           "\r\nCreateObject(\"x\").Run \"calc\"\r\n'",
                           "C:\\e.exe"),
            "Set s=CreateObject(\"WScript.Shell\")\r\n"
            "Set l=s.CreateShortcut(\"C:\\a\"\"\r\nCreateObject(\"\"x\"\").Run \"\"calc\"\"\r\n'\")\r\n"
            "l.TargetPath=\"C:\\e.exe\"\r\nl.Save\r\n");
}

TEST(WindowsRules, RegArguments) {
  const std::string exe = R"(C:\Program Files\ZORV Varnolt\ZORV Varnolt.exe)";
  EXPECT_THAT(RegAddArgs(exe),
              ::testing::ElementsAre("add", R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Run)", "/v",
                                     "ZORV Varnolt Remote", "/t", "REG_SZ", "/d",
                                     R"("C:\Program Files\ZORV Varnolt\ZORV Varnolt.exe" --run --headless)", "/f"));
  EXPECT_THAT(RegDeleteArgs(), ::testing::ElementsAre("delete", R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Run)",
                                                      "/v", "ZORV Varnolt Remote", "/f"));
}

TEST(XdgRules, Places) {
  struct Case {
    Env env;
    std::string install;
    std::optional<std::string> shortcut, autostart;
  };
  const Case cases[] = {
      {{{"HOME", "/home/ana"}},
       "/home/ana/.local/share/zorv-varnolt",
       "/home/ana/.local/share/applications/zorv-varnolt.desktop",
       "/home/ana/.config/autostart/zorv-varnolt.desktop"},
      {{{"HOME", "/home/ana"}, {"XDG_DATA_HOME", "/d"}, {"XDG_CONFIG_HOME", "/c/"}},
       "/d/zorv-varnolt",
       "/d/applications/zorv-varnolt.desktop",
       "/c/autostart/zorv-varnolt.desktop"},
      // Relative XDG folders are ignored.
      {{{"HOME", "/home/ana"}, {"XDG_DATA_HOME", "d"}, {"XDG_CONFIG_HOME", "c"}},
       "/home/ana/.local/share/zorv-varnolt",
       "/home/ana/.local/share/applications/zorv-varnolt.desktop",
       "/home/ana/.config/autostart/zorv-varnolt.desktop"},
      {{}, ".local/share/zorv-varnolt", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto env = EnvOf(c.env);
    EXPECT_EQ(XdgInstallDir(env, false), c.install);
    EXPECT_EQ(XdgInstallDir(env, true), "/opt/zorv-varnolt");
    EXPECT_EQ(XdgShortcutPath(env), c.shortcut) << c.install;
    EXPECT_EQ(XdgAutostartPath(env), c.autostart) << c.install;
  }
}

// What a desktop does with an Exec argument, from the entry rules: undo the string escapes, then the
// quoting, then the doubled %.
std::string ReadExecArg(const std::string& value) {
  std::string unescaped;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      unescaped += value[i];
      continue;
    }
    char next = value[++i];
    unescaped += next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next;
  }
  EXPECT_TRUE(unescaped.size() >= 2 && unescaped.front() == '"' && unescaped.back() == '"') << unescaped;
  std::string arg;
  for (std::size_t i = 1; i + 1 < unescaped.size(); ++i) {
    char c = unescaped[i];
    if (c == '\\') {
      c = unescaped[++i];
      EXPECT_TRUE(c == '"' || c == '`' || c == '$' || c == '\\') << "stray escape in " << unescaped;
    } else {
      EXPECT_TRUE(c != '"' && c != '`' && c != '$') << "unescaped special in " << unescaped;
      if (c == '%') {
        EXPECT_EQ(unescaped[++i], '%');
      }
    }
    arg += c;
  }
  return arg;
}

TEST(XdgRules, ExecArgumentIsQuotedAndEscapedTwice) {
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {"/home/ana/.local/share/zorv-varnolt/zorv-varnolt", R"("/home/ana/.local/share/zorv-varnolt/zorv-varnolt")"},
      {"/home/a b/x", R"("/home/a b/x")"},
      {"/x/$HOME", R"("/x/\\$HOME")"},
      {"/x/`id`", R"("/x/\\`id\\`")"},
      {R"(/x/a"b)", R"("/x/a\\"b")"},
      {R"(/x\y)", R"("/x\\\\y")"},
      {"/x/100%f", R"("/x/100%%f")"},
      {"/x/a\nb\tc", R"("/x/a\nb\tc")"},
  };
  for (const auto& c : cases) {
    auto got = DesktopExecArg(c.path);
    ASSERT_TRUE(got) << c.path;
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(ReadExecArg(*got), c.path);
  }
  auto refused = DesktopExecArg("/x/\x01y");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), R"(installer: path "/x/\x01y" holds a control character)");
}

TEST(XdgRules, EntriesStartTheInstalledCopy) {
  auto shortcut = ShortcutEntry("/h/zorv varnolt");
  auto autostart = AutostartEntry("/h/zorv varnolt");
  ASSERT_TRUE(shortcut && autostart);
  EXPECT_EQ(*shortcut,
            "[Desktop Entry]\nType=Application\nName=ZORV Varnolt Remote\nComment=Remote support for this computer\n"
            "Exec=\"/h/zorv varnolt\"\nTerminal=false\nCategories=Network;RemoteAccess;\n");
  EXPECT_EQ(*autostart,
            "[Desktop Entry]\nType=Application\nName=ZORV Varnolt Remote\nComment=Remote support for this computer\n"
            "Exec=\"/h/zorv varnolt\" --run --headless\nTerminal=false\nNoDisplay=true\n"
            "X-GNOME-Autostart-enabled=true\n");
}

}  // namespace
}  // namespace varnolt::installer
