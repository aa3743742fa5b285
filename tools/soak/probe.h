// What the soak driver reads about the agent process from /proc: resident memory, open file
// descriptors and CPU time. The parsers are pure so that their edge cases can be tested.
#pragma once

#include <cstdint>
#include <string_view>

#include "src/base/error.h"

namespace varnolt::soak {

struct Usage {
  std::int64_t rss_kib = 0;  // VmRSS
  std::int64_t fds = 0;      // entries of /proc/<pid>/fd
  std::int64_t cpu_ms = 0;   // utime + stime
};

// The VmRSS line of /proc/<pid>/status, in KiB.
Result<std::int64_t> ParseVmRssKiB(std::string_view status);
// utime + stime (fields 14 and 15) of /proc/<pid>/stat, in clock ticks. The command name in
// field 2 may hold blanks and parentheses, so the fields are counted from the last ')'.
Result<std::int64_t> ParseCpuTicks(std::string_view stat);

// The three figures for a live process; an error when it has gone.
Result<Usage> ReadUsage(int pid);

}  // namespace varnolt::soak
