// Starting a child process the same way wherever the agent does it: no shell, the PATH searched,
// no blocked signals and default dispositions in the child whatever this process's threads have set.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <system_error>

namespace varnolt::platform::posix {

struct SpawnOptions {
  bool own_process_group = false;  // a Ctrl-C meant for the agent does not reach the child
  bool close_other_fds = false;    // the child keeps only standard input, output and error
};

// argv ends with a null pointer; argv[0] is the program's name.
std::expected<pid_t, std::error_code> Spawn(const std::string& program, char* const argv[], SpawnOptions options);

}  // namespace varnolt::platform::posix
