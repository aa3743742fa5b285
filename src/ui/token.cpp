/*
 * Turns secure random bytes into unpadded base64 text and compares such texts in constant time.
 */
#include "src/ui/token.h"

#include <cstdint>
#include <vector>

#include "src/base/crypto.h"

namespace varnolt::ui {

Result<std::string> RandomToken(std::size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::vector<std::uint8_t> bytes(n);
  if (auto r = base::RandomBytes(bytes); !r) return Fail(Error::Wrap("random", r.error()));
  std::string out;
  // Rounds up: 16 bytes give (64 + 2) / 3 = 22 characters.
  out.reserve((n * 4 + 2) / 3);
  for (std::size_t i = 0; i < n; i += 3) {
    std::uint32_t v = static_cast<std::uint32_t>(bytes[i]) << 16;
    if (i + 1 < n) v |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
    if (i + 2 < n) v |= bytes[i + 2];
    // A last group of one byte needs 2 characters and one of two bytes needs 3, so 16 bytes make 5
    // * 4 + 2.
    const std::size_t chars = i + 2 < n ? 4 : i + 1 < n ? 3 : 2;
    for (std::size_t k = 0; k < chars; ++k) out += kAlphabet[(v >> (18 - 6 * k)) & 0x3F];
  }
  return out;
}

bool TokenMatches(std::string_view token, std::string_view candidate) {
  return base::ConstantTimeEqual(token, candidate);
}

}  // namespace varnolt::ui
