#include "src/app/run_assembly.h"

#include "src/config/device_code.h"
#include "src/config/machine_id.h"
#include "src/platform/environment.h"

namespace varnolt::app {

RunObjects AssembleRun(Logger& log, const config::Config& cfg, bool /*headless*/) {
  RunObjects run;
  run.machine_id = config::loadOrCreateMachineID(log, cfg);
  run.host_name = platform::HostName().value_or("");
  run.device_code = config::DeviceCode(run.machine_id);
  // Not yet wired: the session manager, the window state, the session link, the portal client and
  // the window server join the assembly with the customer's window.
  return run;
}

}  // namespace varnolt::app
