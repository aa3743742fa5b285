// The install rules of both desktops as pure functions of an environment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "src/installer/windows_rules.h"
#include "src/installer/xdg_rules.h"
#include "tests/installer/env.h"

namespace varnolt::installer {
namespace {

using testing::EnvOf;
using Env = std::map<std::string, std::string>;

// Checks the functions that work out install places, command arguments, task definitions and
// desktop entries. They take an environment made from a table, or plain strings, and return text,
// so nothing is installed and the Windows rules need no Windows desktop. Generated text is
// compared exactly or read back by small readers in this test: XmlProblem and Element for the task
// definition, ReadExecArg for the quoted program path. Reading back shows that escaped input comes
// out as the same text and not as new structure.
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
  // Without APPDATA there is no shortcut folder, and the result says so. The script path below
  // falls back to a bare file name instead.
  EXPECT_EQ(WindowsShortcutFolder(EnvOf({{"APPDATA", ""}})), std::nullopt);
  EXPECT_EQ(WindowsShortcutFolder(EnvOf({})), std::nullopt);
  EXPECT_EQ(WindowsScriptPath(EnvOf({{"TEMP", R"(C:\Temp)"}})), R"(C:\Temp\zorv_lnk.vbs)");
  EXPECT_EQ(WindowsScriptPath(EnvOf({{"TEMP", ""}})), "zorv_lnk.vbs");
}

TEST(WindowsRules, ShortcutScriptText) {
  const std::string lnk =
      R"(C:\Users\ana\AppData\Roaming\Microsoft\Windows\Start Menu\Programs\ZORV Varnolt Remote.lnk)";
  const std::string exe = R"(C:\Program Files\ZORV Varnolt\ZORV Varnolt.exe)";
  // VBScript takes a backslash in a string as it is, so the paths appear unchanged. A quote is
  // what needs care, and it is written twice.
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

// Checks what a Task Scheduler definition needs of XML, without an XML library: one root, every
// element closed in order, attributes quoted, and no "&" or "<" in text but as the five entities.
// Returns what is wrong, or nothing.
std::string XmlProblem(const std::string& xml) {
  // Names of the elements still open, the innermost last.
  std::vector<std::string> open;
  int roots = 0;
  std::size_t i = xml.find("?>");
  if (!xml.starts_with("<?xml ") || i == std::string::npos) return "no declaration";
  for (i += 2; i < xml.size();) {
    if (xml[i] == '&') {
      bool entity = false;
      for (std::string_view e : {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"})
        entity |= xml.compare(i, e.size(), e) == 0;
      if (!entity) return "bare & at " + std::to_string(i);
      // Only the & is stepped over. The rest of the entity holds no special character and passes
      // as ordinary text.
      ++i;
      continue;
    }
    // The > of a tag is consumed with its tag further down, so one met here stands in text. XML
    // mostly allows that, so this check is stricter than the standard.
    if (xml[i] == '>') return "bare > at " + std::to_string(i);
    if (xml[i] != '<') {
      // Before and after the root only line ends are accepted, not even a space.
      if (open.empty() && xml[i] != '\r' && xml[i] != '\n') return "text outside the root";
      ++i;
      continue;
    }
    const auto end = xml.find('>', i);
    if (end == std::string::npos) return "unclosed tag";
    std::string tag = xml.substr(i + 1, end - i - 1);
    i = end + 1;
    if (tag.find('<') != std::string::npos) return "< inside a tag";
    // The tag was cut at the first >. If that one stood inside an attribute value, the closing
    // quote is missing here and the count is odd.
    if (std::count(tag.begin(), tag.end(), '"') % 2 != 0) return "unbalanced quotes in <" + tag + ">";
    if (tag.starts_with("/")) {
      // A closing tag must name the innermost open element, so <a><b></a> is reported at </a>.
      if (open.empty() || open.back() != tag.substr(1)) return "</" + tag.substr(1) + "> closes nothing open";
      open.pop_back();
      continue;
    }
    const bool empty = tag.ends_with("/");
    // The name ends at the first space or slash: "Principal id=..." gives Principal, and a tag
    // that closes itself loses its slash.
    std::string name = tag.substr(0, tag.find_first_of(" /"));
    if (open.empty()) ++roots;
    if (!empty) open.push_back(name);
  }
  if (!open.empty()) return "<" + open.back() + "> not closed";
  // A text without any element ends with roots at 0 and is refused as well.
  return roots == 1 ? "" : "not one root";
}

// The text of the one element named name, or nothing.
std::optional<std::string> Element(const std::string& xml, const std::string& name) {
  const auto start = xml.find("<" + name + ">");
  // Two elements of the same name also give nothing, so a second one slipped in through a path
  // makes the comparison fail. Only tags without attributes are found.
  if (start == std::string::npos || xml.find("<" + name + ">", start + 1) != std::string::npos) return std::nullopt;
  // The 2 stands for the angle brackets: for Command the text begins 7 + 2 = 9 characters after
  // the start of the tag.
  const auto from = start + name.size() + 2;
  // Entities are not decoded, so callers compare the escaped form.
  return xml.substr(from, xml.find("</" + name + ">", from) - from);
}

TEST(WindowsRules, TaskDefinitionStartsTheInstalledCopyAtTheUsersLogonWithHighestRights) {
  const std::string exe = R"(C:\Program Files\ZORV Varnolt\ZORV Varnolt.exe)";
  const std::string xml = AutostartTaskXml(exe, R"(ANA-PC\ana)");
  // Checked first, because the searches below look at pieces of text and would not notice broken
  // nesting.
  EXPECT_EQ(XmlProblem(xml), "");
  EXPECT_TRUE(xml.starts_with(R"(<?xml version="1.0" encoding="UTF-16"?>)"));
  EXPECT_THAT(xml, ::testing::HasSubstr(R"(xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task")"));
  EXPECT_EQ(Element(xml, "Command"), exe);
  EXPECT_EQ(Element(xml, "Arguments"), "--run --headless");
  EXPECT_EQ(Element(xml, "RunLevel"), "HighestAvailable");
  EXPECT_EQ(Element(xml, "LogonType"), "InteractiveToken");
  EXPECT_EQ(Element(xml, "ExecutionTimeLimit"), "PT0S");  // the default would end the agent after 72 hours
  // Task Scheduler takes both battery settings as true when they are absent, which would keep the
  // agent from starting on battery power or stop it when the mains are lost.
  EXPECT_EQ(Element(xml, "DisallowStartIfOnBatteries"), "false");
  EXPECT_EQ(Element(xml, "StopIfGoingOnBatteries"), "false");
  // The trigger and the principal both name the user.
  const auto trigger = Element(xml, "LogonTrigger");
  ASSERT_TRUE(trigger);
  EXPECT_THAT(*trigger, ::testing::HasSubstr(R"(<UserId>ANA-PC\ana</UserId>)"));
  // Element cannot find a tag with an attribute, so this part is cut out by hand, from the opening
  // tag to the closing one.
  const auto principal = xml.substr(xml.find("<Principal id="));
  EXPECT_THAT(principal.substr(0, principal.find("</Principal>")),
              ::testing::HasSubstr(R"(<UserId>ANA-PC\ana</UserId>)"));

  // Without a known user there is no UserId at all: the trigger is any logon.
  const std::string anyone = AutostartTaskXml(exe, std::nullopt);
  EXPECT_EQ(XmlProblem(anyone), "");
  EXPECT_THAT(anyone, ::testing::Not(::testing::HasSubstr("UserId")));
}

TEST(WindowsRules, TaskDefinitionEscapesWhatItIsGiven) {
  // Paths and names from a crafted environment stay text: no element can be closed or added.
  const std::string exe = R"(C:\A&B <x> "y" 'z'\</Command><Arguments>evil</Arguments>\ZORV Varnolt.exe)";
  const std::string user = R"(D&<O>"M\u</UserId>)";
  const std::string xml = AutostartTaskXml(exe, user);
  EXPECT_EQ(XmlProblem(xml), "");
  EXPECT_EQ(
      Element(xml, "Command"),
      R"(C:\A&amp;B &lt;x&gt; &quot;y&quot; &apos;z&apos;\&lt;/Command&gt;&lt;Arguments&gt;evil&lt;/Arguments&gt;\ZORV Varnolt.exe)");
  // Had the markup in the path become an element, there would be two of this name and Element
  // would return nothing.
  EXPECT_EQ(Element(xml, "Arguments"), "--run --headless");
  // UserId occurs in the trigger and in the principal, so Element cannot be used for it and the
  // whole text is searched.
  EXPECT_THAT(xml, ::testing::HasSubstr(R"(<UserId>D&amp;&lt;O&gt;&quot;M\u&lt;/UserId&gt;</UserId>)"));
  // Control characters XML cannot hold become U+FFFD.
  EXPECT_EQ(Element(AutostartTaskXml("C:\\a\x01"
                                     "b.exe",
                                     std::nullopt),
                    "Command"),
            "C:\\a\xEF\xBF\xBD"
            "b.exe");
}

// A code point above U+FFFF takes two units. For U+1F600, subtracting 0x10000 leaves 0xF600; its
// upper bits give 0xD800 + 0x3D = 0xD83D and its lower ten give 0xDC00 + 0x200 = 0xDE00. With the
// low byte first that is 3D D8 00 DE. The stray byte FF becomes U+FFFD, written FD FF.
TEST(WindowsRules, TaskDefinitionIsWrittenInUtf16WithAByteOrderMark) {
  using namespace std::string_literals;
  // Empty text still gets its mark, FF FE. The s suffix keeps the length of the literal, which the
  // longer case needs because a plain literal would end at its first zero byte.
  EXPECT_EQ(Utf16LeWithBom(""), "\xFF\xFE"s);
  // ASCII, a two-byte and a three-byte form, a code point above U+FFFF (a surrogate pair), and a byte
  // that starts no sequence.
  EXPECT_EQ(Utf16LeWithBom("A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xFFz"),
            "\xFF\xFE"
            "A\0"
            "\xE9\0"
            "\xAC\x20"
            "\x3D\xD8\x00\xDE"
            "\xFD\xFF"
            "z\0"s);
}

TEST(WindowsRules, AutostartTaskNameAndTools) {
  struct Case {
    Env env;
    std::optional<std::string> user;
    std::string name;
  };
  // The user is domain and name joined by a backslash, or the name alone. Without a name there is
  // no user, even if the domain is known. The task name puts an underscore where the backslash
  // was: ANA-PC\ana becomes ANA-PC_ana.
  const Case cases[] = {
      {{{"USERDOMAIN", "ANA-PC"}, {"USERNAME", "ana"}}, R"(ANA-PC\ana)", "ZORV Varnolt Remote (ANA-PC_ana)"},
      {{{"USERNAME", "bo"}}, "bo", "ZORV Varnolt Remote (bo)"},
      {{{"USERDOMAIN", "X"}, {"USERNAME", ""}}, std::nullopt, "ZORV Varnolt Remote"},
      {{}, std::nullopt, "ZORV Varnolt Remote"},
      // Characters a task name cannot hold (the name is a file of the task store).
      {{{"USERDOMAIN", "D"}, {"USERNAME", R"(a/b:c*d?e"f<g>h|i)"}},
       R"(D\a/b:c*d?e"f<g>h|i)",
       "ZORV Varnolt Remote (D_a_b_c_d_e_f_g_h_i)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WindowsTaskUser(EnvOf(c.env)), c.user) << c.name;
    // The user is part of the name, so two accounts on one machine get separate tasks and one does
    // not overwrite or delete the other's.
    EXPECT_EQ(AutostartTaskName(WindowsTaskUser(EnvOf(c.env))), c.name);
  }
  EXPECT_EQ(WindowsTaskFilePath(EnvOf({{"TEMP", R"(C:\Temp)"}})), R"(C:\Temp\zorv_task.xml)");
  EXPECT_EQ(WindowsTaskFilePath(EnvOf({})), "zorv_task.xml");

  // /f makes schtasks replace an existing task, or delete one, without asking. Without it the
  // command could wait for an answer that nobody gives.
  EXPECT_THAT(
      SchtasksCreateArgs("ZORV Varnolt Remote (bo)", R"(C:\Temp\zorv_task.xml)"),
      ::testing::ElementsAre("/create", "/tn", "ZORV Varnolt Remote (bo)", "/xml", R"(C:\Temp\zorv_task.xml)", "/f"));
  EXPECT_THAT(SchtasksDeleteArgs("ZORV Varnolt Remote (bo)"),
              ::testing::ElementsAre("/delete", "/tn", "ZORV Varnolt Remote (bo)", "/f"));
  // /v limits the removal to one value, so the entries of other programs under the Run key stay.
  EXPECT_THAT(RegDeleteArgs(), ::testing::ElementsAre("delete", R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Run)",
                                                      "/v", "ZORV Varnolt Remote", "/f"));
}

TEST(XdgRules, Places) {
  struct Case {
    Env env;
    std::string install;
    std::optional<std::string> shortcut, autostart;
  };
  // Without HOME the install folder becomes a relative path, but the two entries have no place at
  // all. The slash at the end of "/c/" is not doubled in the result.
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
    // A system install goes to the same folder in each case, whatever HOME and the XDG variables
    // say.
    EXPECT_EQ(XdgInstallDir(env, true), "/opt/zorv-varnolt");
    EXPECT_EQ(XdgShortcutPath(env), c.shortcut) << c.install;
    EXPECT_EQ(XdgAutostartPath(env), c.autostart) << c.install;
  }
}

// What a desktop does with an Exec argument, from the entry rules: undo the string escapes, then the
// quoting, then the doubled %.
std::string ReadExecArg(const std::string& value) {
  std::string unescaped;
  // First pass, the string escapes. The character after a backslash is consumed together with it,
  // so two backslashes give one and the second does not start another escape.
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
  // Second pass, the quoting. The bounds leave out the enclosing quotes.
  for (std::size_t i = 1; i + 1 < unescaped.size(); ++i) {
    char c = unescaped[i];
    if (c == '\\') {
      c = unescaped[++i];
      // Inside quotes a backslash may stand only before these four characters, and the else branch
      // demands the reverse: quote, backtick and dollar may not appear without one.
      EXPECT_TRUE(c == '"' || c == '`' || c == '$' || c == '\\') << "stray escape in " << unescaped;
    } else {
      EXPECT_TRUE(c != '"' && c != '`' && c != '$') << "unescaped special in " << unescaped;
      // A single % would begin a field code such as %f, so a literal one comes as a pair. The
      // second is skipped here and one is kept.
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
  // Quoting turns $ into \$, and the string escape then doubles the backslash to \\$. A backslash
  // in the path goes through both steps and ends as four. A line feed needs only the string
  // escape, so it has a single backslash.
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
    // The round trip must give back the original path, which tests the wanted strings of the table
    // along with the function.
    EXPECT_EQ(ReadExecArg(*got), c.path);
  }
  // The byte 0x01 has no escape in an entry, so the path is refused, and the message shows the
  // byte as \x01 instead of printing it raw.
  auto refused = DesktopExecArg("/x/\x01y");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), R"(installer: path "/x/\x01y" holds a control character)");
}

TEST(XdgRules, EntriesStartTheInstalledCopy) {
  // The space in the path shows where the quotes belong: around the program alone, with the
  // arguments after them.
  auto shortcut = ShortcutEntry("/h/zorv varnolt");
  auto autostart = AutostartEntry("/h/zorv varnolt");
  ASSERT_TRUE(shortcut && autostart);
  EXPECT_EQ(*shortcut,
            "[Desktop Entry]\nType=Application\nName=ZORV Varnolt Remote\nComment=Remote support for this computer\n"
            "Exec=\"/h/zorv varnolt\"\nTerminal=false\nCategories=Network;RemoteAccess;\n");
  // NoDisplay keeps this entry out of the menus, where the shortcut already stands.
  EXPECT_EQ(*autostart,
            "[Desktop Entry]\nType=Application\nName=ZORV Varnolt Remote\nComment=Remote support for this computer\n"
            "Exec=\"/h/zorv varnolt\" --run --headless\nTerminal=false\nNoDisplay=true\n"
            "X-GNOME-Autostart-enabled=true\n");
}

}  // namespace
}  // namespace varnolt::installer
