// The WinHTTP forms of a proxy list and a bypass list.
#include "src/relay/proxy_text.h"

#include <charconv>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "src/base/ascii.h"

namespace varnolt::relay {
namespace {

// The entries of a list, split at any of separators.
std::vector<std::string_view> Entries(std::string_view list, std::string_view separators) {
  std::vector<std::string_view> out;
  while (!list.empty()) {
    const auto end = list.find_first_of(separators);
    if (end != 0) out.push_back(list.substr(0, end));
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return out;
}

// A '*' pattern over the whole text, letter case aside.
bool Matches(std::string_view pattern, std::string_view text) {
  // Greedy with one backtrack point: the last '*' seen.
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool Bypassed(std::string_view bypass, std::string_view relay_host) {
  const std::string host = base::ToLowerAscii(relay_host);
  for (std::string_view raw : Entries(bypass, "; \t\r\n,")) {
    const std::string entry = base::ToLowerAscii(raw);
    if (entry == "<local>") {
      if (host.find('.') == std::string::npos) return true;
    } else if (Matches(entry, host)) {
      return true;
    }
  }
  return false;
}

Result<Proxy> ParseEntry(std::string_view entry) {
  const auto bad = [&](std::string_view why) {
    return Fail(fmt::format("relay: the system's proxy {:?} {}", entry, why));
  };
  std::string_view rest = entry;
  if (const auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    if (base::ToLowerAscii(rest.substr(0, scheme_end)) != "http") return bad("is not spoken to over plain HTTP");
    rest.remove_prefix(scheme_end + 3);
  }
  if (rest.ends_with('/')) rest.remove_suffix(1);
  std::string_view host = rest;
  std::string_view port;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return bad("is not host:port");
    host = rest.substr(1, close - 1);
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("is not host:port");
      port = after.substr(1);
      if (port.empty()) return bad("is not host:port");
    }
  } else if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (port.empty()) return bad("is not host:port");
  }
  // A name or an address, nothing that would change the request (credentials, paths).
  if (host.empty() || host.find_first_of("@/?#") != std::string_view::npos) return bad("is not host:port");
  unsigned value = 80;  // WinHTTP's port for a proxy named without one
  if (!port.empty()) {
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return bad("has no port from 1 to 65535");
    }
  }
  return Proxy{std::string(host), static_cast<std::uint16_t>(value)};
}

}  // namespace

Result<std::optional<Proxy>> ProxyFromLists(std::string_view proxies, std::string_view bypass,
                                            std::string_view relay_host) {
  std::optional<std::string_view> for_https, for_all;
  for (std::string_view entry : Entries(proxies, "; \t\r\n")) {
    const auto equals = entry.find('=');
    if (equals == std::string_view::npos) {
      if (!for_all) for_all = entry;
    } else if (base::ToLowerAscii(entry.substr(0, equals)) == "https") {
      if (!for_https) for_https = entry.substr(equals + 1);
    }
  }
  const std::optional<std::string_view> chosen = for_https ? for_https : for_all;
  if (!chosen || Bypassed(bypass, relay_host)) return std::nullopt;
  auto proxy = ParseEntry(*chosen);
  if (!proxy) return Fail(proxy.error());
  return std::optional<Proxy>(std::move(*proxy));
}

}  // namespace varnolt::relay
