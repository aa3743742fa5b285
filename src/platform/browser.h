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

// The page the browser is handed on POSIX in place of the window's address: it forwards at once to
// url (a script that replaces itself in the tab's history, a refresh where scripts are off, and a
// link), so the address and its token stay inside a file only the user can read. url must be one
// IsPlainWebAddress accepts.
std::string ForwardingPage(std::string_view url);

// The file:// address of an absolute path, each byte outside letters, digits and - . _ ~ /
// percent-encoded.
std::string FileAddress(std::string_view absolute_path);

// Starts the program that shows url and returns once it is started; the program is reaped in the
// background and its exit status ignored.
// POSIX: the address, token and all, never goes on a command line, which every local user can read
// (/proc/<pid>/cmdline) while the program runs. ForwardingPage(url) is written to forward_page
// (mode 0600, atomically, replacing what is there, such as the page of an earlier run), and
// $BROWSER when set and not empty, else xdg-open, gets that file's file:// address as its only
// argument, started directly (never through a shell). The caller removes the page when its run ends.
// Windows: forward_page is not used; rundll32 url.dll,FileProtocolHandler gets url, else cmd /c
// start, both from the system folder, windows hidden (a process's command line there is not open to
// other users who are not administrators).
// When forward_page cannot be written (a read-only or full state folder), the page goes into a fresh
// folder only the user can enter ("zorv-varnolt-XXXXXX", 0700) in $XDG_RUNTIME_DIR, else $TMPDIR,
// else /tmp, so the window still opens and the token still stays off the command line. written,
// when given, is told the page's path (empty on Windows and on failure): the caller removes that.
// Errors: invalid_argument for an address IsPlainWebAddress refuses or, on POSIX, an empty
// forward_page; the system's error when the page cannot be written or no program could be started.
std::error_code OpenBrowser(const std::string& url, const std::string& forward_page, std::string* written = nullptr);

// Removes a page OpenBrowser wrote, and the private folder it made for it, if it made one.
void RemoveForwardingPage(const std::string& written);

}  // namespace varnolt::platform
