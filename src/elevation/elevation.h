// Relaunching with administrative rights through the system's consent prompt.
#pragma once

#include <span>
#include <string>

#include "src/base/logger.h"

namespace varnolt::elevation {

// True when an elevated copy was started (this copy must then end); false when already elevated, or
// when the relaunch failed or was declined.
bool RelaunchAsAdmin(Logger& log, std::span<const std::string> args);

}  // namespace varnolt::elevation
