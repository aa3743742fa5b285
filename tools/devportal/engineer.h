// The engineer's side of the agent's local network, for demos and tests: send a message line to an
// agent's node, and present a role token to an agent's host service.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/live/channel.h"
#include "src/live/engineer_key.h"
#include "src/live/message.h"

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

// Presents the token as PresentToken does and hands the reply line to on_reply; after an "ok" opens
// the live channel as the engineer (keys: the pair the token's scope names; nonce: the token's).
// After a refusal there is the reply and no channel.
struct LiveOpening {
  std::string reply;
  std::optional<live::SecureChannel> channel;
};
Result<LiveOpening> OpenLive(const Peer& to, std::string_view auth_line, const live::EngineerKeyPair& keys,
                             std::string_view nonce, const std::function<void(std::string_view reply)>& on_reply);

// Presents the token as PresentToken does and hands the reply line to on_reply; after an "ok" opens
// the live channel as the engineer (keys: the pair the token's scope names; nonce: the token's),
// hands on_message each message received for watch (the agent's end stops it sooner), then ends
// the channel. Returns the reply line; after a refusal there is no channel.
Result<std::string> ConnectLive(const Peer& to, std::string_view auth_line, const live::EngineerKeyPair& keys,
                                std::string_view nonce, std::chrono::milliseconds watch,
                                const std::function<void(std::string_view reply)>& on_reply,
                                const std::function<void(const live::Message&)>& on_message);

}  // namespace varnolt::devportal
