// An environment made of a table, for the rules that read one.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "src/platform/environment.h"

namespace varnolt::testing {

inline platform::EnvLookup EnvOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace varnolt::testing
