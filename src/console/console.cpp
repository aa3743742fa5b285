#include "src/console/console.h"

#include <cstdio>
#include <string>

#include "src/platform/console.h"
#include "src/platform/files.h"

namespace varnolt::console {

void EnsureConsole() { platform::EnsureConsole(); }

bool OwnsItsWindow() { return platform::OwnsConsole(); }

void HoldOpen(std::string_view message) {
  if (!OwnsItsWindow()) return;
  if (!message.empty()) platform::WriteStderr(std::string(message) + "\n");
  platform::WriteStderr("\nPress Enter to close this window. ");
  // Up to and including the line feed, or to the end of input, or to a read error.
  for (int c = std::fgetc(stdin); c != EOF && c != '\n'; c = std::fgetc(stdin)) {
  }
}

}  // namespace varnolt::console
