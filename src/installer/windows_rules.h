// Where a Windows installation lives and the texts it hands to the system's tools. Pure functions of
// an environment, so they are compiled and tested on every platform.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/platform/environment.h"

namespace varnolt::installer {

inline constexpr std::string_view kWindowsExecutableName = "ZORV Varnolt.exe";
inline constexpr std::string_view kWindowsShortcutName = "ZORV Varnolt Remote.lnk";
inline constexpr std::string_view kWindowsScriptName = "zorv_lnk.vbs";
inline constexpr std::string_view kRunKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kRunValueName = "ZORV Varnolt Remote";

// Joins with a backslash, as Windows paths are written on any platform.
std::string WindowsJoin(std::string_view folder, std::string_view name);

// Machine-wide: PROGRAMFILES (or C:\Program Files when empty) \ ZORV Varnolt. Per user: LOCALAPPDATA
// (or, when empty, USERPROFILE\AppData\Local) \ Programs \ ZORV Varnolt.
std::string WindowsInstallDir(const platform::EnvLookup& env, bool system);

// APPDATA\Microsoft\Windows\Start Menu\Programs; nothing when APPDATA is empty.
std::optional<std::string> WindowsShortcutFolder(const platform::EnvLookup& env);

// TEMP\zorv_lnk.vbs (the current folder's zorv_lnk.vbs when TEMP is empty).
std::string WindowsScriptPath(const platform::EnvLookup& env);

// The four lines of VBScript, each ended by CR LF, that make the shortcut lnk to exe. A double quote
// in a path is doubled, VBScript's own escape: no path can end the string it stands in and add code
// to a script that runs with administrative rights. Paths that Windows accepts hold no double quote,
// so for them the text is exactly the paths put in as they are.
std::string ShortcutScript(std::string_view lnk, std::string_view exe);

// The autostart value's data: the quoted executable and " --run --headless".
std::string AutostartCommand(std::string_view exe);

// The arguments of "reg" that set and remove the autostart value.
std::vector<std::string> RegAddArgs(std::string_view exe);
std::vector<std::string> RegDeleteArgs();

}  // namespace varnolt::installer
