#include "src/rbac/scope.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "src/base/base64.h"

namespace varnolt::rbac {

Result<std::string> ScopeValue(std::string_view scope, std::string_view prefix, std::string_view what) {
  std::optional<std::string_view> found;
  while (!scope.empty()) {
    const std::size_t start = scope.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    scope.remove_prefix(start);
    const std::string_view word = scope.substr(0, scope.find(' '));
    scope.remove_prefix(word.size());
    if (!word.starts_with(prefix)) continue;
    if (found) return Fail(fmt::format("rbac: the token's scope names more than one {}", what));
    found = word.substr(prefix.size());
  }
  if (!found) return Fail(fmt::format("rbac: the token's scope names no {}", what));
  return std::string(*found);
}

Result<std::array<std::uint8_t, 32>> ScopeEngineerKey(std::string_view scope) {
  auto text = ScopeValue(scope, kScopeKeyPrefix, "engineer key");
  if (!text) return Fail(text.error());
  auto bytes = base::Base64Decode(*text);
  // The decoder skips line breaks; re-encoding holds the key to its one written form.
  if (!bytes || bytes->size() != 32 || base::Base64Encode(*bytes) != *text) {
    return Fail("rbac: the token's scope has a malformed engineer key");
  }
  std::array<std::uint8_t, 32> key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

std::string ScopeDeviceWord(std::string_view device_code) {
  return std::string(kScopeDevicePrefix) + std::string(device_code);
}

Result<void> CheckScopeDevice(std::string_view scope, std::string_view device_code) {
  auto named = ScopeValue(scope, kScopeDevicePrefix, "device");
  if (!named) return Fail(named.error());
  // Exact: device codes are written one way, upper-case hex digits.
  if (device_code.empty() || *named != device_code) return Fail("rbac: the token is for another device");
  return {};
}

}  // namespace varnolt::rbac
