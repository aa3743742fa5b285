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

namespace varnolt::engineer {

// The customer has a minute to answer an engineer's request in the window; the reply waits that
// long and a little more, so an answer given at the last moment still reaches the engineer.
inline constexpr std::chrono::milliseconds kConsentWait{75'000};
// Past this without a reply, the customer is being asked: on_waiting says so once.
inline constexpr std::chrono::milliseconds kWaitingNote{1'000};

// host is an IPv4 address literal (no name lookup). Every exchange ends within the deadline, except
// the wait for the host service's reply line, which is bounded by consent_wait.
struct Peer {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::chrono::milliseconds deadline{10'000};
  std::chrono::milliseconds consent_wait = kConsentWait;
  std::function<void()> on_waiting;  // told once when the reply takes longer than kWaitingNote
};

// The computer the engineer asked for: the portal key its statement must verify against and its
// device code.
struct AgentWanted {
  std::string portal_public_key_b64;
  std::string device_code;
};

// Writes one message line {"from","text","at"} and closes.
Result<void> SendLanMessage(const Peer& to, std::string_view from, std::string_view text);

// Writes the auth line and returns the service's reply line (line feed removed).
Result<std::string> PresentToken(const Peer& to, std::string_view auth_line);
Result<std::string> PresentToken(const Peer& to, std::string_view auth_line, const std::function<void()>& on_waiting);

// Presents the token as PresentToken does and hands the reply line to on_reply; after an "ok" opens
// the live channel as the engineer (keys: the pair the token's scope names; nonce: the token's)
// with the agent the portal vouches for as wanted.device_code. After a refusal there is the reply
// and no channel; any other peer fails the opening ("live: handshake: this is not the computer
// asked for: ...") before anything but the engineer's hello is sent to it.
struct LiveOpening {
  std::string reply;
  std::optional<live::SecureChannel> channel;
};
Result<LiveOpening> OpenLive(const Peer& to, std::string_view auth_line, const live::EngineerKeyPair& keys,
                             std::string_view nonce, const AgentWanted& wanted,
                             const std::function<void(std::string_view reply)>& on_reply);

// Presents the token as PresentToken does and hands the reply line to on_reply; after an "ok" opens
// the live channel as the engineer (keys: the pair the token's scope names; nonce: the token's),
// hands on_message each message received for watch (the agent's end stops it sooner), then ends
// the channel. Returns the reply line; after a refusal there is no channel.
Result<std::string> ConnectLive(const Peer& to, std::string_view auth_line, const live::EngineerKeyPair& keys,
                                std::string_view nonce, const AgentWanted& wanted, std::chrono::milliseconds watch,
                                const std::function<void(std::string_view reply)>& on_reply,
                                const std::function<void(const live::Message&)>& on_message);

// Hands on_message each message received on an open channel for watch (the agent's end stops it
// sooner), then ends the channel. Fails when the channel broke before the watch was over.
Result<void> WatchChannel(live::SecureChannel& channel, std::chrono::milliseconds watch,
                          const std::function<void(const live::Message&)>& on_message);

// One line about a message the agent sent, without its content ("live: frame of 1234 bytes").
std::string DescribeMessage(const live::Message& m);

}  // namespace varnolt::engineer
