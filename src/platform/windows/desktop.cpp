#include "src/platform/desktop.h"

namespace varnolt::platform {

Desktop NativeDesktop() { return Desktop::kWindows; }

}  // namespace varnolt::platform
