// Small text helpers shared by the base package.
#pragma once

#include <string>
#include <string_view>

namespace varnolt::base {

// Writes text in double quotes so that outside input shows up in a log line or an error text as
// exactly one visible token: quotation marks and backslashes get a backslash; \n, \t and \r stay
// readable; other ASCII control bytes, DEL and bytes that are not valid UTF-8 become \xNN.
// Valid UTF-8 passes through, except the characters that can hide or reorder what a reader sees
// (C1 controls, line and paragraph separators, bidirectional controls, the BOM), which become
// \uNNNN.
std::string QuoteString(std::string_view text);

// Strips white space from both ends: the characters with Unicode's White_Space property (ASCII
// \t..\r and space, U+0085, U+00A0, U+2000..U+200A, U+3000 and the rest; see IsWhiteSpace). Bytes
// that are not well-formed UTF-8 are not white space.
std::string_view TrimSpace(std::string_view text);

}  // namespace varnolt::base
