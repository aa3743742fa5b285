// The varnolt-engineer command line: keygen-engineer, send-message, connect and support.
#pragma once

#include <string>
#include <vector>

namespace varnolt::engineer {

// Runs one command; args exclude the program name. Returns the exit code: 0 done, 1 failed,
// 2 bad usage.
int RunCommandLine(const std::vector<std::string>& args);

}  // namespace varnolt::engineer
