// Values fixed when the program is built (see the top-level CMakeLists.txt).
#pragma once

#include <string_view>

namespace varnolt {

inline constexpr std::string_view kProductName = VARNOLT_PRODUCT_NAME;
inline constexpr std::string_view kAgentVersion = VARNOLT_AGENT_VERSION;
inline constexpr std::string_view kDefaultMode = VARNOLT_DEFAULT_MODE;
inline constexpr std::string_view kTermsVersion = VARNOLT_TERMS_VERSION;

}  // namespace varnolt
