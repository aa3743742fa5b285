#include "src/platform/open_files.h"

namespace varnolt::platform {

// Windows has no per-process limit on sockets to raise; the C runtime's own table of file
// descriptors is not used by the agent's sockets.
std::error_code RaiseOpenFileLimit() { return {}; }

}  // namespace varnolt::platform
