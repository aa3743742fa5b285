// How many files and sockets the process may hold open at once.
#pragma once

#include <cstdint>
#include <system_error>

namespace varnolt::platform {

// The most open files the agent asks for: far beyond what it needs, low enough that a hard limit of
// "unlimited" never turns into a table the kernel must size for it.
inline constexpr std::uint64_t kOpenFilesWanted = 65'536;

// Raises this process's soft limit on open files to its hard limit, capped at kOpenFilesWanted, as
// a long-running network program does: the usual soft limit of 1,024 is soon spent by connections
// that wait for their deadlines. Never lowers the limit. Where the system has no such limit (Windows)
// it does nothing.
std::error_code RaiseOpenFileLimit();

}  // namespace varnolt::platform
