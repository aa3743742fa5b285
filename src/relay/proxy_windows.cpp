// The system proxy on Windows: the user's Internet settings (what the browser and most programs
// use), else WinHTTP's own machine-wide setting (netsh winhttp set proxy). A proxy given only by
// automatic detection or a configuration script is not looked for: the relay is then reached
// directly.
#include <windows.h>

#include <winhttp.h>

#include <cstdio>
#include <string>

#include "src/relay/client.h"
#include "src/relay/proxy_text.h"

namespace varnolt::relay {
namespace {

std::string Failed(const char* call, DWORD code) {
  char text[16];
  std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(code));
  return std::string("relay: ") + call + " failed (" + text + ")";
}

std::string Narrow(const wchar_t* wide) {
  if (wide == nullptr || *wide == L'\0') return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), n, nullptr, nullptr);
  out.pop_back();  // the terminating NUL
  return out;
}

// Takes a string WinHTTP allocated for the caller, freeing it.
std::string Take(LPWSTR& wide) {
  std::string out = Narrow(wide);
  if (wide != nullptr) GlobalFree(wide);
  wide = nullptr;
  return out;
}

}  // namespace

Result<std::optional<Proxy>> SystemProxy(std::string_view relay_host) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user{};
  if (WinHttpGetIEProxyConfigForCurrentUser(&user)) {
    Take(user.lpszAutoConfigUrl);
    const std::string proxies = Take(user.lpszProxy);
    const std::string bypass = Take(user.lpszProxyBypass);
    if (!proxies.empty()) return ProxyFromLists(proxies, bypass, relay_host);
  } else if (const DWORD code = GetLastError(); code != ERROR_FILE_NOT_FOUND) {
    // ERROR_FILE_NOT_FOUND: this account has no Internet settings (a service's, say).
    return Fail(Failed("WinHttpGetIEProxyConfigForCurrentUser", code));
  }
  WINHTTP_PROXY_INFO machine{};
  if (!WinHttpGetDefaultProxyConfiguration(&machine)) {
    return Fail(Failed("WinHttpGetDefaultProxyConfiguration", GetLastError()));
  }
  const std::string proxies = Take(machine.lpszProxy);
  const std::string bypass = Take(machine.lpszProxyBypass);
  if (machine.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || proxies.empty()) return std::nullopt;
  return ProxyFromLists(proxies, bypass, relay_host);
}

}  // namespace varnolt::relay
