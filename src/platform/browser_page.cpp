// The parts of opening the browser that are the same everywhere: the forwarding page and file
// addresses.
#include <string>

#include "src/platform/browser.h"

namespace varnolt::platform {

std::string ForwardingPage(std::string_view url) {
  // A plain web address holds no quote, backslash, < or >, so it stands as it is inside the
  // script's double-quoted string and the attributes; & is the one character HTML reads.
  std::string attribute;
  for (char c : url) attribute += c == '&' ? std::string("&amp;") : std::string(1, c);
  return "<!doctype html>\n"
         "<html lang=\"en\">\n"
         "<head>\n"
         "<meta charset=\"utf-8\">\n"
         "<meta name=\"referrer\" content=\"no-referrer\">\n"
         "<meta http-equiv=\"refresh\" content=\"0;url=" +
         attribute +
         "\">\n"
         "<title>ZORV Varnolt Remote</title>\n"
         "<script>location.replace(\"" +
         std::string(url) +
         "\");</script>\n"
         "</head>\n"
         "<body><p><a href=\"" +
         attribute +
         "\">Open the ZORV Varnolt Remote window</a></p></body>\n"
         "</html>\n";
}

std::string FileAddress(std::string_view absolute_path) {
  std::string out = "file://";
  for (char c : absolute_path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += c;
      continue;
    }
    constexpr char kHex[] = "0123456789ABCDEF";
    const auto byte = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
  }
  return out;
}

}  // namespace varnolt::platform
