/*
 * Reads environment variables and the host name, copying each into a string the caller owns. The
 * lookup from ProcessEnv calls GetEnv anew each time, so it sees later changes to the environment.
 */
#include "src/platform/environment.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace varnolt::platform {

std::optional<std::string> GetEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  // A variable set to nothing gives an empty string, not nullopt.
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

EnvLookup ProcessEnv() {
  return [](std::string_view name) { return GetEnv(name); };
}

std::expected<std::string, std::error_code> HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return std::string(buf);
}

}  // namespace varnolt::platform
