#include "src/base/text.h"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>

#include "src/base/utf8.h"

namespace varnolt::base {
namespace {

// Characters that a terminal or viewer may act on or draw invisibly.
bool IsHiddenOrControl(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) ||                    // C1 controls (a terminal may take U+009B as CSI)
         cp == 0x2028 || cp == 0x2029 ||                  // line and paragraph separators
         cp == 0x061C || cp == 0x200E || cp == 0x200F ||  // bidirectional marks
         (cp >= 0x202A && cp <= 0x202E) ||                // bidirectional embeddings and overrides
         (cp >= 0x2066 && cp <= 0x2069) ||                // bidirectional isolates
         cp == 0xFEFF;                                    // byte order mark / zero-width no-break space
}

// The length of the white-space character that starts at text[i], or 0.
std::size_t SpaceAt(std::string_view text, std::size_t i) {
  char32_t cp = 0;
  const std::size_t length = DecodeUtf8(text, i, cp);
  return length != 0 && IsWhiteSpace(cp) ? length : 0;
}

// The length of the white-space character that ends text, or 0. A lead byte is never a
// continuation byte, so a well-formed sequence of n bytes that ends the text starts n bytes before.
std::size_t SpaceAtEnd(std::string_view text) {
  for (std::size_t n = 1; n <= 4 && n <= text.size(); ++n) {
    if (SpaceAt(text, text.size() - n) == n) return n;
  }
  return 0;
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
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\r':
          out += "\\r";
          break;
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
    char32_t cp = 0;
    const std::size_t length = DecodeUtf8(text, i, cp);
    if (length == 0) {
      out += fmt::format("\\x{:02x}", u);
      ++i;
    } else if (IsHiddenOrControl(cp)) {
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(cp));
      i += length;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  out += '"';
  return out;
}

std::string_view TrimSpace(std::string_view text) {
  while (const std::size_t n = SpaceAt(text, 0)) text.remove_prefix(n);
  while (const std::size_t n = SpaceAtEnd(text)) text.remove_suffix(n);
  return text;
}

}  // namespace varnolt::base
