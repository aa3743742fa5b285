// The run's secret and the page nonces: random bytes in the URL-safe base64 alphabet.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "src/base/error.h"

namespace varnolt::ui {

// Bytes in the token (32 characters) and in a page nonce (22 characters).
inline constexpr std::size_t kTokenBytes = 24;
inline constexpr std::size_t kNonceBytes = 16;

// n bytes from the system's secure random source, URL-safe base64 (RFC 4648 section 5), no "=".
Result<std::string> RandomToken(std::size_t n);

// Equal length and equal bytes; the time taken does not depend on where the texts differ.
bool TokenMatches(std::string_view token, std::string_view candidate);

}  // namespace varnolt::ui
