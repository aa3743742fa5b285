#include "src/installer/installer.h"

#include "src/platform/environment.h"
#include "src/platform/paths.h"

namespace varnolt::installer {

std::string DefaultInstallDir(bool system) {
  if (system) return "/opt/zorv-varnolt";
  std::string data = platform::GetEnv("XDG_DATA_HOME").value_or("");
  if (data.empty()) data = platform::JoinPath(platform::GetEnv("HOME").value_or(""), ".local/share");
  return platform::JoinPath(data, "zorv-varnolt");
}

// Not yet wired: installing and removing arrive with the installer work. Both say so plainly instead
// of pretending, so an install run continues in portable mode and an uninstall run reports failure.
Result<std::string> Install(Logger&, bool, bool) { return Fail("installer: installing is not available in this build"); }
Result<void> Uninstall(Logger& log, bool) {
  Error e("installer: uninstalling is not available in this build");
  log.Printf("{}", e.Text());
  return Fail(std::move(e));
}

// Not yet wired: the profile file is not read yet, so every computer runs the "full" profile, which
// is also what a missing or unreadable profile file gives.
Profile LoadProfile(const std::string&) { return "full"; }

void RunPortable(Logger& log) { log.Printf("installer: running in portable mode (nothing installed)"); }

}  // namespace varnolt::installer
