// Text from a peer made safe to print on the engineer's terminal.
#pragma once

#include <string>
#include <string_view>

namespace varnolt::engineer {

// text as a terminal may show it: control characters (escape sequences among them), the characters
// that reorder or hide text and bytes that are not UTF-8 are escaped as the log escapes them
// (lan::EscapeForLog), so nothing in it acts on the terminal; quotes and backslashes stay as they
// are, so a JSON line reads as it was sent.
std::string ForTerminal(std::string_view text);

}  // namespace varnolt::engineer
