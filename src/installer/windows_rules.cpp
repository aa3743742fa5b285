/*
 * Builds the paths, script, task definition and argument lists that the Windows desktop writes to
 * disk or passes to cscript, schtasks and reg. Nothing here touches the system: input comes from
 * the environment lookup and the parameters, and results are returned as text. The account from
 * WindowsTaskUser feeds both the task's name and its XML, and that XML must go through
 * Utf16LeWithBom before it is written, to match its declaration.
 */
#include "src/installer/windows_rules.h"

#include "src/base/utf8.h"

namespace varnolt::installer {
namespace {

// Makes an unset variable and an empty one the same, so callers test only for empty.
std::string Value(const platform::EnvLookup& env, std::string_view name) { return env(name).value_or(""); }

// VBScript string contents: a double quote is written twice.
std::string VbsString(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '"') out += '"';
  }
  return out;
}

// XML character data and attribute values: the markup characters as entities. Characters XML 1.0
// cannot hold at all (controls other than tab, line feed and carriage return) become U+FFFD; no
// Windows path or account name holds them.
std::string XmlEscaped(std::string_view text) {
  std::string out;
  // Going byte by byte is enough for UTF-8, since the bytes of multi-byte characters are all 0x80
  // or above and match no case. Each input byte is handled once, so the "&" of an entity just
  // written is not escaped again.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and every
        // non-ASCII character would be replaced.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') {
          out += "\xEF\xBF\xBD";
        } else {
          out += c;
        }
    }
  }
  return out;
}

// Low byte first: 0x20AC is written as AC 20. The unit must fit in 16 bits, as higher bits are
// dropped.
void AppendUtf16Le(std::string& out, char32_t unit) {
  out += static_cast<char>(unit & 0xFF);
  out += static_cast<char>((unit >> 8) & 0xFF);
}

}  // namespace

std::string WindowsJoin(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  // A folder that already ends in a separator gets no second one: "C:\" and "a" give "C:\a".
  if (folder.back() == '\\' || folder.back() == '/') return std::string(folder) + std::string(name);
  return std::string(folder) + "\\" + std::string(name);
}

std::string WindowsInstallDir(const platform::EnvLookup& env, bool system) {
  if (system) {
    std::string root = Value(env, "PROGRAMFILES");
    if (root.empty()) root = "C:\\Program Files";
    return WindowsJoin(root, "ZORV Varnolt");
  }
  std::string root = Value(env, "LOCALAPPDATA");
  if (root.empty()) root = WindowsJoin(WindowsJoin(Value(env, "USERPROFILE"), "AppData"), "Local");
  return WindowsJoin(WindowsJoin(root, "Programs"), "ZORV Varnolt");
}

std::optional<std::string> WindowsShortcutFolder(const platform::EnvLookup& env) {
  std::string appdata = Value(env, "APPDATA");
  if (appdata.empty()) return std::nullopt;
  std::string folder = appdata;
  for (std::string_view part : {"Microsoft", "Windows", "Start Menu", "Programs"}) folder = WindowsJoin(folder, part);
  return folder;
}

std::string WindowsScriptPath(const platform::EnvLookup& env) {
  return WindowsJoin(Value(env, "TEMP"), kWindowsScriptName);
}

std::string ShortcutScript(std::string_view lnk, std::string_view exe) {
  return "Set s=CreateObject(\"WScript.Shell\")\r\nSet l=s.CreateShortcut(\"" + VbsString(lnk) + "\")\r\n" +
         "l.TargetPath=\"" + VbsString(exe) + "\"\r\nl.Save\r\n";
}

std::string WindowsTaskFilePath(const platform::EnvLookup& env) {
  return WindowsJoin(Value(env, "TEMP"), kWindowsTaskFileName);
}

std::optional<std::string> WindowsTaskUser(const platform::EnvLookup& env) {
  const std::string user = Value(env, "USERNAME");
  if (user.empty()) return std::nullopt;
  const std::string domain = Value(env, "USERDOMAIN");
  return domain.empty() ? user : domain + "\\" + user;
}

// Registering and deleting both get the name from here, so the same account must always give the
// same name. A change to this rule would leave tasks registered under the old name behind.
std::string AutostartTaskName(const std::optional<std::string>& user) {
  if (!user) return std::string(kTaskName);
  std::string name = std::string(kTaskName) + " (";
  for (char c : *user) {
    const bool forbidden = static_cast<unsigned char>(c) < 0x20 || std::string_view("\\/:*?\"<>|").contains(c);
    name += forbidden ? '_' : c;
  }
  return name + ")";
}

std::string AutostartTaskXml(std::string_view exe, const std::optional<std::string>& user) {
  // Put in twice below: in the trigger, to say whose logon counts, and in the principal, to say
  // whose account runs the program. Without a user both elements are left out.
  const std::string user_id = user ? "      <UserId>" + XmlEscaped(*user) + "</UserId>\r\n" : "";
  return "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n"
         "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\r\n"
         "  <RegistrationInfo>\r\n"
         "    <Description>Starts ZORV Varnolt Remote without a window at logon (unattended access).</Description>\r\n"
         "  </RegistrationInfo>\r\n"
         "  <Triggers>\r\n"
         "    <LogonTrigger>\r\n"
         "      <Enabled>true</Enabled>\r\n" +
         user_id +
         "    </LogonTrigger>\r\n"
         "  </Triggers>\r\n"
         "  <Principals>\r\n"
         "    <Principal id=\"Author\">\r\n" +
         user_id +
         "      <LogonType>InteractiveToken</LogonType>\r\n"
         "      <RunLevel>HighestAvailable</RunLevel>\r\n"
         "    </Principal>\r\n"
         "  </Principals>\r\n"
         // The defaults would stop the agent after 72 hours, keep it from starting on battery and
         // run it below normal priority; a program from the Run key has none of these limits.
         "  <Settings>\r\n"
         "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\r\n"
         "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\r\n"
         "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\r\n"
         "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\r\n"
         "    <Priority>5</Priority>\r\n"
         "    <Enabled>true</Enabled>\r\n"
         "  </Settings>\r\n"
         "  <Actions Context=\"Author\">\r\n"
         "    <Exec>\r\n"
         "      <Command>" +
         XmlEscaped(exe) +
         "</Command>\r\n"
         "      <Arguments>" +
         std::string(kAutostartArguments) +
         "</Arguments>\r\n"
         "    </Exec>\r\n"
         "  </Actions>\r\n"
         "</Task>\r\n";
}

std::string Utf16LeWithBom(std::string_view text) {
  std::string out = "\xFF\xFE";
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t n = base::DecodeUtf8(text, i, cp);
    // A malformed byte counts as one replaced character, so the loop moves on by at least one byte
    // and ends.
    if (n == 0) {
      cp = 0xFFFD;
      n = 1;
    }
    i += n;
    if (cp < 0x10000) {
      AppendUtf16Le(out, cp);
    } else {
      // Characters above U+FFFF need a surrogate pair: the 20 bits left after the subtraction are
      // split into a high and a low ten. U+1F600 leaves 0xF600, which gives D83D and then DE00.
      cp -= 0x10000;
      AppendUtf16Le(out, 0xD800 + (cp >> 10));
      AppendUtf16Le(out, 0xDC00 + (cp & 0x3FF));
    }
  }
  return out;
}

std::vector<std::string> SchtasksCreateArgs(std::string_view task_name, std::string_view xml_path) {
  // With /f schtasks replaces an existing task without asking; a question would hold up the
  // caller, which waits for the tool to end.
  return {"/create", "/tn", std::string(task_name), "/xml", std::string(xml_path), "/f"};
}

std::vector<std::string> SchtasksDeleteArgs(std::string_view task_name) {
  return {"/delete", "/tn", std::string(task_name), "/f"};
}

std::vector<std::string> RegDeleteArgs() {
  // /v limits the deletion to this one value; without it reg would delete the whole Run key, other
  // programs' entries included. /f again skips the question.
  return {"delete", std::string(kRunKey), "/v", std::string(kRunValueName), "/f"};
}

}  // namespace varnolt::installer
