/*
 * Asks for a console mode, which files and pipes do not have.
 */
#include "src/platform/terminal.h"

#include <windows.h>

namespace varnolt::platform {

bool StderrIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

}  // namespace varnolt::platform
