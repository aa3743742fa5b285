#include "src/installer/windows_rules.h"

namespace varnolt::installer {
namespace {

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

}  // namespace

std::string WindowsJoin(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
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

std::string AutostartCommand(std::string_view exe) { return "\"" + std::string(exe) + "\" --run --headless"; }

std::vector<std::string> RegAddArgs(std::string_view exe) {
  return {"add", std::string(kRunKey),  "/v", std::string(kRunValueName), "/t", "REG_SZ",
          "/d",  AutostartCommand(exe), "/f"};
}

std::vector<std::string> RegDeleteArgs() {
  return {"delete", std::string(kRunKey), "/v", std::string(kRunValueName), "/f"};
}

}  // namespace varnolt::installer
