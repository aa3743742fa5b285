// Administrative rights and the system's consent prompt for them.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace varnolt::platform {

// Windows: shell32's IsUserAnAdmin, looked up now (false when it cannot be found).
// POSIX: the effective user is root.
bool IsAdmin();

// Whether a run that installs or removes the program asks for administrative rights. Windows: always.
// POSIX: only for the machine-wide copy, so that a per-user install never becomes root's.
bool ElevationWanted(bool machine_wide);

struct RelaunchResult {
  enum class Status {
    kStarted,      // an elevated copy was started (POSIX: and has run to its end)
    kRefused,      // the prompt was declined, or the start failed; code says how
    kUnavailable,  // the prompt could not be reached; problem says why
  };
  Status status = Status::kUnavailable;
  long long code = 0;
  std::string problem;
};

// Starts program again with args and administrative rights, always through the system's consent
// prompt (Windows: the UAC prompt of ShellExecuteW's "runas"; POSIX: pkexec, or the program named by
// ZORV_PKEXEC), with each argument kept whole (Windows: in the standard quoting). prompting is
// called with the prompt's name right before the prompt is asked for.
RelaunchResult RelaunchElevated(const std::string& program, std::span<const std::string> args,
                                const std::function<void(std::string_view prompt)>& prompting);

}  // namespace varnolt::platform
