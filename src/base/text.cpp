#include "src/base/text.h"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>

namespace varnolt::base {
namespace {

// Length and code point of the well-formed UTF-8 sequence at text[i], or length 0 when the bytes
// there are not one (stray continuation, truncated, overlong, surrogate, above U+10FFFF).
struct Utf8Char {
  std::size_t length;
  char32_t code_point;
};

Utf8Char DecodeUtf8(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t lead = byte(i);
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1Fu, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0Fu, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07u, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (text.size() - i < length) return {0, 0};
  for (std::size_t k = 1; k < length; ++k) {
    const std::uint8_t b = byte(i + k);
    if ((b & 0xC0u) != 0x80u) return {0, 0};
    cp = (cp << 6) | (b & 0x3Fu);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {length, cp};
}

// Characters that a terminal or viewer may act on or draw invisibly.
bool IsHiddenOrControl(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) ||      // C1 controls (a terminal may take U+009B as CSI)
         cp == 0x2028 || cp == 0x2029 ||     // line and paragraph separators
         cp == 0x061C || cp == 0x200E || cp == 0x200F ||  // bidirectional marks
         (cp >= 0x202A && cp <= 0x202E) ||   // bidirectional embeddings and overrides
         (cp >= 0x2066 && cp <= 0x2069) ||   // bidirectional isolates
         cp == 0xFEFF;                       // byte order mark / zero-width no-break space
}

}  // namespace

std::string QuoteString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const auto u = static_cast<std::uint8_t>(c);
    if (u < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
          if (u < 0x20 || u == 0x7F) {
            out += fmt::format("\\x{:02x}", u);
          } else {
            out += c;
          }
      }
      ++i;
      continue;
    }
    const Utf8Char ch = DecodeUtf8(text, i);
    if (ch.length == 0) {
      out += fmt::format("\\x{:02x}", u);
      ++i;
    } else if (IsHiddenOrControl(ch.code_point)) {
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(ch.code_point));
      i += ch.length;
    } else {
      out.append(text.substr(i, ch.length));
      i += ch.length;
    }
  }
  out += '"';
  return out;
}

std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

}  // namespace varnolt::base
