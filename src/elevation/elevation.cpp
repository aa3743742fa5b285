/*
 * Starts a second copy of the program with administrative rights through
 * platform::RelaunchElevated. The three-argument RelaunchAsAdmin decides whether that is needed,
 * and the two-argument one launches and turns the outcome into a log line and a bool.
 */
#include "src/elevation/elevation.h"

#include "src/platform/elevation.h"
#include "src/platform/paths.h"

namespace varnolt::elevation {

bool RelaunchAsAdmin(Logger& log, std::span<const std::string> args, bool machine_wide) {
  if (!platform::ElevationWanted(machine_wide) || IsAdmin()) return false;
  return RelaunchAsAdmin(log, args);
}

bool IsAdmin() { return platform::IsAdmin(); }

bool RelaunchAsAdmin(Logger& log, std::span<const std::string> args) {
  auto exe = platform::ExecutablePath();
  if (!exe) {
    log.Printf("elevation: cannot resolve executable: {}", exe.error().message());
    return false;
  }
  // When the links cannot be resolved, the unresolved path is launched instead.
  const std::string path = platform::ResolveSymlinks(*exe).value_or(*exe);

  using Status = platform::RelaunchResult::Status;
  auto result = platform::RelaunchElevated(path, args, [&](std::string_view prompt) {
    log.Printf("elevation: requesting administrative privileges via {}...", prompt);
  });
  switch (result.status) {
    case Status::kStarted:
      return true;
    case Status::kRefused:
      log.Printf("elevation: user declined elevation or it failed (rc={})", result.code);
      return false;
    case Status::kUnavailable:
      log.Printf("elevation: {}", result.problem);
      return false;
  }
  // Reached only for a status outside the three cases; false again means no elevated copy.
  return false;
}

}  // namespace varnolt::elevation
