#include "src/base/base64.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cstddef>

namespace varnolt::base {
namespace {

constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;

std::unexpected<Error> IllegalAt(std::size_t offset) {
  return Fail(fmt::format("base64: illegal base64 data at input byte {}", offset));
}

// The characters libsodium is given: the alphabet, padding and the skipped line breaks.
bool Permitted(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=' || c == '\r' || c == '\n';
}

}  // namespace

std::string Base64Encode(std::span<const std::uint8_t> data) {
  // The encoded length libsodium reports counts a terminating NUL.
  std::string out(sodium_base64_ENCODED_LEN(data.size(), kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), data.data(), data.size(), kVariant);
  out.pop_back();
  return out;
}

std::string Base64Encode(std::string_view data) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  return Base64Encode(std::span<const std::uint8_t>(bytes, data.size()));
}

Result<std::vector<std::uint8_t>> Base64Decode(std::string_view text) {
  // libsodium 1.0.18 cannot be given other bytes: its table lookup reads a signed char, so every
  // byte from 0x80 up decodes as '/', and its ignore-set lookup (strchr) also matches NUL, which
  // it then skips like a line break. Decoding therefore stops at the first byte outside the
  // permitted set: the text before it must decode completely, and that byte is the error.
  const std::size_t bad =
      static_cast<std::size_t>(std::find_if_not(text.begin(), text.end(), Permitted) - text.begin());
  const std::string_view head = text.substr(0, bad);

  // Skipped line breaks only ever shorten the output, so this bounds it.
  std::vector<std::uint8_t> out(head.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = head.data();
  const int rc = sodium_base642bin(out.data(), out.size(), head.data(), head.size(), "\r\n", &length, &end, kVariant);
  const auto stopped = static_cast<std::size_t>(end - head.data());
  if (rc != 0) return IllegalAt(stopped);
  // Given an end pointer, libsodium reports success for a valid prefix and leaves the rest to
  // the caller; anything left over (a second padded group, stray "=") is an error here.
  if (stopped != head.size()) return IllegalAt(stopped);
  if (bad != text.size()) return IllegalAt(bad);
  out.resize(length);
  return out;
}

}  // namespace varnolt::base
