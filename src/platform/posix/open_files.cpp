/*
 * Raises the process's soft limit on open descriptors towards kOpenFilesWanted, never lowering it
 * or going past the hard limit.
 */
#include "src/platform/open_files.h"

#include <sys/resource.h>

#include <cerrno>

namespace varnolt::platform {

std::error_code RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return {errno, std::system_category()};
  rlim_t want = kOpenFilesWanted;
  // A hard limit of 4096 below the wanted count makes 4096 the goal.
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < want) want = limit.rlim_max;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= want) return {};
  limit.rlim_cur = want;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return {errno, std::system_category()};
  return {};
}

}  // namespace varnolt::platform
