#include "src/platform/terminal.h"

#include <unistd.h>

namespace varnolt::platform {

bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace varnolt::platform
