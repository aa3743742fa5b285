// The console of interactive runs.
#pragma once

namespace varnolt::platform {

// Gives the process a console when it has none and the system can make one. Windows: a new console
// window whose output device becomes standard output and error and whose input device becomes
// standard input (a device that cannot be opened leaves its streams as they were). POSIX: a process
// has a console when its standard error is a terminal, and none can be created.
void EnsureConsole();

// Whether this process alone owns its console, so that holding it open at the end serves the user.
// Windows: it is the only process attached to the console. POSIX: it leads the session of the
// terminal on its standard error, as a program that a terminal window was opened for does.
bool OwnsConsole();

}  // namespace varnolt::platform
