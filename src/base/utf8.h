// UTF-8 as every reader of outside text in the agent decodes it: one rule for what is well-formed,
// one notion of white space.
#pragma once

#include <cstddef>
#include <string_view>

namespace varnolt::base {

// The length (1 to 4) of the well-formed UTF-8 sequence at p and its code point, or 0 when the byte
// at p starts none (or p == end). Overlong forms, encoded surrogates (ED A0..BF) and code points
// above U+10FFFF are not well-formed. Callers that repair replace one byte at a time.
inline std::size_t DecodeUtf8(const unsigned char* p, const unsigned char* end, char32_t& cp) {
  auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  const std::size_t left = static_cast<std::size_t>(end - p);
  if (left == 0) return 0;
  const unsigned c0 = p[0];
  if (c0 < 0x80) {
    cp = c0;
    return 1;
  }
  if (c0 < 0xC2) return 0;  // a continuation byte, or the lead of an overlong 2-byte form
  if (c0 < 0xE0) {
    if (left < 2 || !cont(p[1])) return 0;
    cp = ((c0 & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    return 2;
  }
  if (c0 < 0xF0) {
    if (left < 3 || !cont(p[1]) || !cont(p[2])) return 0;
    if (c0 == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (c0 == 0xED && p[1] >= 0xA0) return 0;  // a surrogate
    cp = ((c0 & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    return 3;
  }
  if (c0 < 0xF5) {
    if (left < 4 || !cont(p[1]) || !cont(p[2]) || !cont(p[3])) return 0;
    if (c0 == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (c0 == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
    cp = ((c0 & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
    return 4;
  }
  return 0;
}

// The same for the sequence at text[i] (i <= text.size()).
inline std::size_t DecodeUtf8(std::string_view text, std::size_t i, char32_t& cp) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  return DecodeUtf8(p + i, p + text.size(), cp);
}

// Unicode's White_Space property: \t..\r, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F and U+3000.
constexpr bool IsWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace varnolt::base
