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
inline constexpr std::string_view kWindowsTaskFileName = "zorv_task.xml";
// Where an older install put its autostart entry; only removed now.
inline constexpr std::string_view kRunKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kRunValueName = "ZORV Varnolt Remote";
inline constexpr std::string_view kTaskName = "ZORV Varnolt Remote";
// What the copy started at logon is told: run in place, without a window.
inline constexpr std::string_view kAutostartArguments = "--run --headless";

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

// TEMP\zorv_task.xml (the current folder's when TEMP is empty): the logon task's definition.
std::string WindowsTaskFilePath(const platform::EnvLookup& env);

// The account the logon task is for: USERDOMAIN\USERNAME, USERNAME alone when the domain is empty,
// nothing when USERNAME is empty.
std::optional<std::string> WindowsTaskUser(const platform::EnvLookup& env);

// Task names are machine-wide while the autostart entry is each user's own, so the user is part of
// the name: "ZORV Varnolt Remote (DOMAIN_user)"; characters a task name cannot hold become "_". Without
// a user, "ZORV Varnolt Remote".
std::string AutostartTaskName(const std::optional<std::string>& user);

// The Task Scheduler definition of the autostart entry: at the user's logon (any user's when user is
// empty) start exe with kAutostartArguments, with the user's highest rights (the program's manifest
// asks for administrative rights, which the Run key cannot give at logon), in the user's session,
// with no run-time limit, on battery too. Text is escaped as XML wants it; the declaration says
// UTF-16, the encoding the file must be written in (Utf16LeWithBom).
std::string AutostartTaskXml(std::string_view exe, const std::optional<std::string>& user);

// text (UTF-8; a byte that starts no well-formed sequence becomes U+FFFD) as UTF-16LE after a
// byte-order mark, the form schtasks reads task definitions in.
std::string Utf16LeWithBom(std::string_view text);

// The arguments of "schtasks" that register the task from its definition file (replacing one of the
// same name) and remove it.
std::vector<std::string> SchtasksCreateArgs(std::string_view task_name, std::string_view xml_path);
std::vector<std::string> SchtasksDeleteArgs(std::string_view task_name);

// The arguments of "reg" that remove the Run value an older install left.
std::vector<std::string> RegDeleteArgs();

}  // namespace varnolt::installer
