#include "src/elevation/elevation.h"

namespace varnolt::elevation {

// Not yet wired: no relaunch is attempted, so this copy always goes on with the rights it has.
bool RelaunchAsAdmin(Logger&, std::span<const std::string>) { return false; }

}  // namespace varnolt::elevation
