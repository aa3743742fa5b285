// Opening a web address in the user's default browser.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace varnolt::platform {

// An "http://" or "https://" address made only of printable ASCII that no command interpreter
// treats specially: letters, digits and - . _ ~ : / ? # [ ] @ $ & ' ( ) * + , ; =. Anything else
// (a blank, a quote, %, !, ^, <, >, |, a backslash, a control or non-ASCII byte) is refused, so
// the address can never become an option or a command of the program that opens it.
inline bool IsPlainWebAddress(std::string_view url) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) return false;
  constexpr std::string_view kMarks = "-._~:/?#[]@$&'()*+,;=";
  for (char c : url) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && kMarks.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Starts the program that shows url and returns once it is started; the program is reaped in the
// background and its exit status ignored. POSIX: $BROWSER when set and not empty, else xdg-open,
// with url as its only argument, started directly (never through a shell). Windows: rundll32
// url.dll,FileProtocolHandler, else cmd /c start, both from the system folder, windows hidden.
// Errors: invalid_argument for an address IsPlainWebAddress refuses; the system's error when no
// program could be started.
std::error_code OpenBrowser(const std::string& url);

}  // namespace varnolt::platform
