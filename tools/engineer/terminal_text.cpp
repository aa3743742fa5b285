#include "tools/engineer/terminal_text.h"

#include "src/lan/wire.h"

namespace varnolt::engineer {

std::string ForTerminal(std::string_view text) {
  // Cut at quotes and backslashes, which the log's escaping would escape too; neither can fall
  // inside a UTF-8 sequence, so each piece is escaped whole.
  std::string out;
  for (std::size_t at = 0;;) {
    const std::size_t mark = text.find_first_of("\"\\", at);
    out += lan::EscapeForLog(text.substr(at, mark == std::string_view::npos ? std::string_view::npos : mark - at));
    if (mark == std::string_view::npos) return out;
    out += text[mark];
    at = mark + 1;
  }
}

}  // namespace varnolt::engineer
