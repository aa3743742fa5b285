// The proxy the environment names for https, as command-line tools read it: https_proxy, then
// HTTPS_PROXY; no_proxy (then NO_PROXY) lists hosts reached directly.
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "src/base/ascii.h"
#include "src/relay/client.h"

namespace varnolt::relay {
namespace {

std::string_view Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string_view{} : std::string_view(value);
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Whether a no_proxy list leaves host out of the proxy: "*", the host itself, or a domain it is in
// (".example.com" and "example.com" both cover "relay.example.com").
bool Bypassed(std::string_view list, std::string_view relay_host) {
  const std::string host = base::ToLowerAscii(relay_host);
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string entry = base::ToLowerAscii(Trim(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.front() == '.') entry.erase(0, 1);
    if (host == entry) return true;
    if (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.') return true;
  }
  return false;
}

Result<Proxy> ParseProxy(std::string_view text) {
  const auto bad = [&] { return Fail(fmt::format("relay: the https proxy {:?} is not http://host:port", text)); };
  std::string_view rest = Trim(text);
  if (base::ToLowerAscii(rest.substr(0, 7)) == "http://") rest.remove_prefix(7);
  if (rest.ends_with('/')) rest.remove_suffix(1);
  std::string_view host;
  std::string_view port;
  if (rest.starts_with('[')) {
    const auto close = rest.find("]:");
    if (close == std::string_view::npos) return bad();
    host = rest.substr(1, close - 1);
    port = rest.substr(close + 2);
  } else {
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) return bad();
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  // A name or an address, nothing that would change the request (credentials, paths, spaces).
  if (host.empty() || host.find_first_of("@/?# \t") != std::string_view::npos) return bad();
  if (!rest.starts_with('[') && host.find(':') != std::string_view::npos) return bad();
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
    return bad();
  }
  return Proxy{std::string(host), static_cast<std::uint16_t>(value)};
}

}  // namespace

Result<std::optional<Proxy>> SystemProxy(std::string_view relay_host) {
  std::string_view value = Env("https_proxy");
  if (value.empty()) value = Env("HTTPS_PROXY");
  if (Trim(value).empty()) return std::nullopt;
  std::string_view no_proxy = Env("no_proxy");
  if (no_proxy.empty()) no_proxy = Env("NO_PROXY");
  if (Bypassed(no_proxy, relay_host)) return std::nullopt;
  auto proxy = ParseProxy(value);
  if (!proxy) return Fail(proxy.error());
  return std::optional<Proxy>(std::move(*proxy));
}

}  // namespace varnolt::relay
