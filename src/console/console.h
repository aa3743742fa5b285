// The console of interactive runs (the console, version and help options).
#pragma once

#include <string_view>

namespace varnolt::console {

// Gives the process a console when it has none. On POSIX a process has one exactly when its standard
// error is a terminal, and none can be created.
void EnsureConsole();

// Keeps the console open until Enter is pressed, when this process owns it.
void HoldOpen(std::string_view message);

}  // namespace varnolt::console
