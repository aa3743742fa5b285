// The start-up sequence: options, configuration, version or log, mode, elevation, uninstall or
// install, run context, run assembly, agent loop, and the way out.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "src/app/options.h"

namespace varnolt::app {

// Whether the raw arguments ask for a console (console, version, help or h).
bool WantsConsole(std::span<const std::string> args);

// "install" or "run", first match wins: install on; run or headless on; the build's default mode.
std::string ChooseMode(const OptionSet& options, std::string_view default_mode);

// Everything after the pre-scan; returns the exit code: 2 for unparsable options (help included),
// 1 for a failed uninstall, 0 otherwise.
int Run(std::span<const std::string> args, bool console_wanted);

}  // namespace varnolt::app
