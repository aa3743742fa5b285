// Process environment and machine facts.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace varnolt::platform {

// The variable's value, or nothing when it is not set (set but empty gives the empty text).
std::optional<std::string> GetEnv(std::string_view name);

// A way to read the environment, so that rules built on it can be tested with a table.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
EnvLookup ProcessEnv();

std::expected<std::string, std::error_code> HostName();

}  // namespace varnolt::platform
