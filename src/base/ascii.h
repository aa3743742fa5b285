// ASCII-only letter case, for the keywords and switch values the agent compares.
#pragma once

#include <string>
#include <string_view>

namespace varnolt::base {

inline std::string ToLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace varnolt::base
