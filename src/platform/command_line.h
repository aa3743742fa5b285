// Command lines of Windows programs as plain text rules. They touch nothing, so they are compiled
// and tested on every platform, and the Windows layer builds its command lines with them.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace varnolt::platform {

// One argument in the standard Windows quoting, the one CommandLineToArgvW and the C runtime undo:
// left as it is unless it is empty or holds a blank, tab, line feed, vertical tab or double quote;
// otherwise put in double quotes, where a double quote gets a backslash and the backslashes right
// before a double quote (or before the closing quote) are doubled.
std::string QuoteWindowsArg(std::string_view arg);

// The arguments, each quoted as above, joined with single blanks; nothing at all for no arguments.
// What a program started with this text splits it into is args again, each argument whole.
std::optional<std::string> WindowsArguments(std::span<const std::string> args);

// A whole command line: the program in double quotes (the program name is read without backslash
// escapes, and a path holds no double quote), then the arguments as above.
std::string WindowsCommandLine(std::string_view program, std::span<const std::string> args);

}  // namespace varnolt::platform
