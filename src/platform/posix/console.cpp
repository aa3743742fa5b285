#include "src/platform/console.h"

#include <termios.h>
#include <unistd.h>

namespace varnolt::platform {

// A terminal cannot be conjured up for a process; it has one or it has none.
void EnsureConsole() {}

// A shell's child shares the shell's terminal session; a program that a terminal window was opened
// for leads that window's session, and the window closes when it ends.
bool OwnsConsole() { return ::isatty(STDERR_FILENO) == 1 && ::tcgetsid(STDERR_FILENO) == ::getpid(); }

}  // namespace varnolt::platform
