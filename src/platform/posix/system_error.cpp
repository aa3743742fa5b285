#include "src/platform/system_error.h"

namespace varnolt::platform {

std::error_code SystemError(int value) { return {value, std::system_category()}; }

}  // namespace varnolt::platform
