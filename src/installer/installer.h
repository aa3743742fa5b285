// Installing and removing the program, and the install profile.
#pragma once

#include <string>

#include "src/base/error.h"
#include "src/base/logger.h"

namespace varnolt::installer {

// "service" or "full".
using Profile = std::string;

std::string DefaultInstallDir(bool system);
Result<std::string> Install(Logger& log, bool system, bool autostart);  // the installed executable's path
Result<void> Uninstall(Logger& log, bool system);
Profile LoadProfile(const std::string& install_dir);
void RunPortable(Logger& log);

}  // namespace varnolt::installer
