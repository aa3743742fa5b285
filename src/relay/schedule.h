// When the client renews what the relay grants: the allocation at half its granted lifetime (so a
// lost or slow answer still leaves the other half), permissions well inside their fixed 300 s.
#pragma once

#include <algorithm>
#include <chrono>

namespace varnolt::relay {

// A permission lives 300 s on the relay and cannot be asked for longer; renewed after 240 s.
inline constexpr std::chrono::seconds kPermissionRefresh{240};

// The wait before refreshing an allocation the relay granted for `granted`: half of it, at least a
// second (a relay granting less would otherwise be asked in a busy loop).
constexpr std::chrono::milliseconds RefreshAfter(std::chrono::seconds granted) {
  return std::max<std::chrono::milliseconds>(std::chrono::seconds(1), std::chrono::milliseconds(granted) / 2);
}

}  // namespace varnolt::relay
