// Relaunching with administrative rights through the system's consent prompt, which the user may
// decline; nothing here goes around it.
#pragma once

#include <span>
#include <string>

#include "src/base/logger.h"

namespace varnolt::elevation {

// True when an elevated copy was started (this copy must then end); false when no elevation is
// wanted for this kind of run (see platform::ElevationWanted), when this copy already has the
// rights, or when the relaunch failed or was declined. machine_wide: the run installs or removes the
// machine-wide copy.
bool RelaunchAsAdmin(Logger& log, std::span<const std::string> args, bool machine_wide);

// The steps of RelaunchAsAdmin.
bool IsAdmin();
// Starts this executable again with the same arguments through the consent prompt, logging each
// outcome; true when the elevated copy was started.
bool RelaunchAsAdmin(Logger& log, std::span<const std::string> args);

}  // namespace varnolt::elevation
