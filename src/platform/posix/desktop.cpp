/*
 * Answers kFreedesktop on POSIX as a constant, checking nothing at run time.
 */
#include "src/platform/desktop.h"

namespace varnolt::platform {

Desktop NativeDesktop() { return Desktop::kFreedesktop; }

}  // namespace varnolt::platform
