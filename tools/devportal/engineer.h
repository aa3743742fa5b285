// The engineer's side of the agent's local network, for demos and tests: send a message line to an
// agent's node, and present a role token to an agent's host service.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/base/error.h"

namespace varnolt::devportal {

// host is an IPv4 address literal (no name lookup). Every exchange ends within the deadline.
struct Peer {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::chrono::milliseconds deadline{10'000};
};

// Writes one message line {"from","text","at"} and closes.
Result<void> SendLanMessage(const Peer& to, std::string_view from, std::string_view text);

// Writes the auth line and returns the service's reply line (line feed removed).
Result<std::string> PresentToken(const Peer& to, std::string_view auth_line);

}  // namespace varnolt::devportal
