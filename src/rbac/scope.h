// The scope of a role token names what the grant is for, as words separated by one or more spaces
// (U+0020). A word "<prefix><value>" names one thing: "key:<base64>" the engineer's key that alone
// can open the live channel, "device:<device code>" the one computer the token may be used on.
// Other words are left to other uses.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/base/error.h"

namespace varnolt::rbac {

inline constexpr std::string_view kScopeKeyPrefix = "key:";
inline constexpr std::string_view kScopeDevicePrefix = "device:";

// The value of the one word that begins with prefix. Errors: "rbac: the token's scope names no
// <what>", "rbac: the token's scope names more than one <what>".
Result<std::string> ScopeValue(std::string_view scope, std::string_view prefix, std::string_view what);

// The engineer key the scope names: exactly one "key:" word whose value is the standard padded
// base64 of 32 bytes, written the one way the encoder writes it. Errors: "rbac: the token's scope
// names no engineer key", "... names more than one engineer key", "rbac: the token's scope has a
// malformed engineer key".
Result<std::array<std::uint8_t, 32>> ScopeEngineerKey(std::string_view scope);

// "device:<device code>".
std::string ScopeDeviceWord(std::string_view device_code);

// Whether the scope names exactly this device; the error says why not ("... names no device",
// "... more than one device", "rbac: the token is for another device").
Result<void> CheckScopeDevice(std::string_view scope, std::string_view device_code);

}  // namespace varnolt::rbac
