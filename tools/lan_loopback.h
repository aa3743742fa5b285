// Every agent that our tests, benchmarks and tools start is started through scripts/lan-loopback,
// which confines the agent's local network to 127.0.0.1: this header is how C++ code finds it.
#pragma once

#include <string>
#include <vector>

namespace varnolt::tools {

inline const std::string kLanLoopback = VARNOLT_LAN_LOOPBACK;

// The command to start instead of argv (program first): the launcher, then argv.
inline std::vector<std::string> OnLoopback(std::vector<std::string> argv) {
  argv.insert(argv.begin(), kLanLoopback);
  return argv;
}

}  // namespace varnolt::tools
