#include "src/platform/elevation.h"

#include <unistd.h>

#include <vector>

#include "src/platform/environment.h"
#include "src/platform/process.h"

namespace varnolt::platform {
namespace {

// pkexec's own answers: 126 when the user dismissed the prompt, 127 when not authorised or on error.
// Any other status is the elevated copy's own.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecRefused = 127;

}  // namespace

bool IsAdmin() { return ::geteuid() == 0; }

bool ElevationWanted(bool machine_wide) { return machine_wide; }

// pkexec runs the elevated copy and waits for it, so this copy ends only after it. ZORV_PKEXEC names
// another consent helper; it runs with this user's own rights, like anything else the user starts.
RelaunchResult RelaunchElevated(const std::string& program, std::span<const std::string> args,
                                const std::function<void(std::string_view prompt)>& prompting) {
  std::string helper = GetEnv("ZORV_PKEXEC").value_or("");
  if (helper.empty()) helper = "pkexec";
  prompting("pkexec");
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto status = RunAndWait(helper, argv);
  if (!status)
    return {RelaunchResult::Status::kUnavailable, 0, "cannot start " + helper + ": " + status.error().message()};
  if (*status == kPkexecDismissed || *status == kPkexecRefused) return {RelaunchResult::Status::kRefused, *status, ""};
  return {RelaunchResult::Status::kStarted, 0, ""};
}

}  // namespace varnolt::platform
