// The machine identity: 32 random hex digits made once, kept in the state folder and read back at
// every start, so the portal sees the same computer across runs.
#pragma once

#include <functional>
#include <span>
#include <string>

#include "src/base/error.h"
#include "src/base/logger.h"
#include "src/config/config.h"

namespace varnolt::config {

// Used for the run when the random source fails; the same on every such computer.
inline constexpr std::string_view kUnknownMachine = "unknown-machine";

using RandomSource = std::function<Result<void>(std::span<std::uint8_t>)>;

// Reads the identity file (trimmed; any non-blank text is used as it is) or makes a new identity and
// stores it atomically with mode 0600. A failed write is logged and the new identity used for this run.
std::string LoadOrCreateMachineID(Logger& log, const Config& cfg);
std::string LoadOrCreateMachineID(Logger& log, const Config& cfg, const RandomSource& random);

}  // namespace varnolt::config
