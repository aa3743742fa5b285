// The console of interactive runs (the console, version and help options).
#pragma once

#include <string_view>

namespace varnolt::console {

// Gives the process a console when it has none and the system can make one (see
// platform::EnsureConsole). Runs before the log exists, so the log writes to the new console.
void EnsureConsole();

// Whether this process alone owns its console (see platform::OwnsConsole).
bool OwnsItsWindow();

// When this process owns its console, writes message (when not empty) and a prompt to standard
// error and waits for Enter, so the output can be read before the window goes. A shared console
// gets neither prompt nor wait.
void HoldOpen(std::string_view message);

}  // namespace varnolt::console
