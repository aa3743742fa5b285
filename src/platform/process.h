// Starting other programs and waiting for them.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <system_error>

namespace varnolt::platform {

// Runs program with args, each passed as exactly one argument and never through a shell, and waits
// for it to end. Gives its exit status (128 + the signal's number for a POSIX program ended by a
// signal), or the error that kept it from starting. The child shares this process's standard streams.
// A bare program name means a program of the system: POSIX looks it up in PATH; Windows looks only
// in the system folder, never in the current or the program's own folder, so a file planted beside
// the agent cannot stand in for it.
std::expected<int, std::error_code> RunAndWait(const std::string& program, std::span<const std::string> args);

}  // namespace varnolt::platform
