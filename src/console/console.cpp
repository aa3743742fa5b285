#include "src/console/console.h"

namespace varnolt::console {

// Not yet wired: the console stage (creation and hold-open) comes with the elevation and console
// work. Until then a run with a console uses the terminal it was started from, if any.
void EnsureConsole() {}
void HoldOpen(std::string_view) {}

}  // namespace varnolt::console
