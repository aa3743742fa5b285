// Installing and removing the program, and the install profile.
#pragma once

#include <string>

#include "src/base/error.h"
#include "src/base/logger.h"
#include "src/installer/desktop.h"

namespace varnolt::installer {

// "service" or "full".
using Profile = std::string;

// The install folder of the running system's desktop, from the environment alone; touches nothing.
std::string DefaultInstallDir(bool system);

// Copies the running executable into the install folder (unless it already runs from there), then
// makes the shortcut and, when asked, the autostart entry. Gives the installed executable's path.
// Errors name the failed step: "resolve self path: …", "create install dir: …", "copy binary: …"; a
// failed install leaves what was done before that step.
Result<std::string> Install(Logger& log, bool system, bool autostart);
Result<std::string> Install(Logger& log, const Desktop& desktop, bool system, bool autostart);

// Removes the autostart entry, the shortcut and the install folder with everything in it. The state
// folder stays, so the machine's identity survives a reinstall. Nothing installed is no failure.
Result<void> Uninstall(Logger& log, bool system);
Result<void> Uninstall(Logger& log, const Desktop& desktop, bool system);

// "service" when the folder's "profile" file holds exactly that word (white space around it aside);
// "full" in every other case, an unreadable or missing file included.
Profile LoadProfile(const std::string& install_dir);

void RunPortable(Logger& log);

// The steps of Install.
// The running executable with links resolved (unresolved when that fails).
Result<std::string> SelfPath();
// Both made absolute and cleaned (each kept as given when that fails), then compared byte for byte:
// letter case counts.
bool SamePath(const std::string& a, const std::string& b);
// Copies source onto target, created or truncated with mode 0755.
Result<void> CopyBinary(const std::string& source, const std::string& target);

}  // namespace varnolt::installer
