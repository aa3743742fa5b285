/*
 * Splits a URL into the host, port and path that the WinHTTP calls take. ParseTarget has SchemeOf
 * judge the scheme first, so that its errors keep their fixed wording, and leaves the rest to
 * WinHttpCrackUrl.
 */
#include "src/portal/winhttp_target.h"

#include <fmt/format.h>

#include <cctype>

#include "src/base/text.h"
#include "src/platform/windows/wide.h"

namespace varnolt::portal {
namespace {

// The scheme is the text before the first ":" when it is a letter followed by letters, digits, "+",
// "-" or "."; schemes compare without regard to case.
std::string SchemeOf(std::string_view url) {
  auto colon = url.find(':');
  // An empty result stands for a missing or malformed scheme.
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    bool fits = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!fits) return {};
    scheme += static_cast<char>(std::tolower(c));
  }
  return scheme;
}

}  // namespace

Result<WinHttpTarget> ParseTarget(const std::string& url) {
  auto bad = [&](std::string_view why) { return Fail(fmt::format("parse {}: {}", base::QuoteString(url), why)); };
  std::string scheme = SchemeOf(url);
  if (scheme.empty()) return bad("missing or malformed scheme");
  // A URL without a scheme can end here as well: in "host:8080/x" the text before the colon reads
  // as the scheme "host".
  if (scheme != "http" && scheme != "https")
    return Fail(fmt::format("unsupported protocol scheme {}", base::QuoteString(scheme)));

  std::wstring wide = platform::windows::Widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // Lengths of -1 ask for pointers into the text instead of copies.
  parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) return bad("malformed URL");
  if (parts.dwHostNameLength == 0) return bad("no host");

  WinHttpTarget target;
  target.secure = scheme == "https";
  // The pointers lead into wide and the pieces are not null-terminated, so each is copied by its
  // length while wide is still alive.
  target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  target.port = parts.nPort;
  if (parts.dwUrlPathLength > 0) target.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (parts.dwExtraInfoLength > 0) target.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (target.path.empty() || target.path.front() != L'/') target.path.insert(0, L"/");
  return target;
}

}  // namespace varnolt::portal
