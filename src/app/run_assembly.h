// Builds the objects of a run, in order, before the agent loop starts.
#pragma once

#include <functional>
#include <string>

#include "src/base/logger.h"
#include "src/config/config.h"

namespace varnolt::app {

struct RunObjects {
  std::string machine_id;
  std::string host_name;
  std::string device_code;
  // Clean-up for the way out (the window's shutdown); empty when nothing was registered.
  std::function<void()> shutdown_window;
};

// Never ends the run: a part that cannot be built is logged and the agent goes on without it.
RunObjects AssembleRun(Logger& log, const config::Config& cfg, bool headless);

}  // namespace varnolt::app
