// Standard base64 (the "+/" alphabet, padded). Decoding is strict so that every byte string has
// one accepted text: no missing or stray padding, no non-zero bits left over in the last
// character, nothing outside the alphabet. Line breaks (CR and LF) are skipped anywhere, since
// keys and signatures arrive from files and wrapped text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"

namespace varnolt::base {

std::string Base64Encode(std::span<const std::uint8_t> data);
std::string Base64Encode(std::string_view data);

// Empty text (or text of line breaks only) decodes to no bytes. Errors read
// "base64: illegal base64 data at input byte N", N being the offset where decoding stopped.
Result<std::vector<std::uint8_t>> Base64Decode(std::string_view text);

}  // namespace varnolt::base
