// What agents exchange on the local network: the beacon datagram, the message line, and the host
// service's request and reply lines. Pure functions, so that they can be tested and fuzzed without
// sockets.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/rbac/token.h"

namespace varnolt::lan {

inline constexpr std::string_view kBeaconMagic = "ZORV-VARNOLT-LAN/1";

// A beacon longer than this is not ours (and is dropped unread).
inline constexpr std::size_t kMaxBeaconBytes = 2048;
// Bound of one message line or host-service request line, line feed included. A peer that sends
// more has its connection closed: without a bound, one connection could hold any amount of memory
// for the whole read deadline.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

// One agent on the network, and also this computer's own identity.
struct Peer {
  std::string name;                                   // "name"
  std::string user;                                   // "user"
  std::string role;                                   // "role"
  std::string device_code;                            // "device_code"
  std::int64_t service_port = 0;                      // "service_port"
  std::string ip;                                     // not on the wire: the sender's address, set on receipt
  std::chrono::steady_clock::time_point last_seen{};  // not on the wire

  // Heard from within the last 15 seconds (the reaper's limit).
  bool Online(std::chrono::steady_clock::time_point now) const;
};

struct Message {
  std::string from;  // "from": the sender's own description, passed on as received
  std::string text;  // "text"
  std::string at;    // "at": the sender's time stamp, not parsed
};

// {"name":…,"user":…,"role":…,"device_code":…,"service_port":N,"magic":"ZORV-VARNOLT-LAN/1"}, with
// <, > and & escaped in strings.
std::string EncodeBeacon(const Peer& self);
// The peer a beacon describes (ip and last_seen left empty). Errors: not JSON, not an object of
// the beacon form, a "service_port" that is not an integer, or a magic other than ours
// ("lan: not a beacon").
Result<Peer> DecodeBeacon(std::string_view datagram);

// One message line (its line feed may be included). Errors: not JSON, or not of the message form.
Result<Message> DecodeMessage(std::string_view line);
// The line a sender writes, line feed included.
std::string EncodeMessage(const Message& message);

// The host service's request: the token when the line is {"type":"auth","token":{…}}; an error
// ("lan: no auth token") for anything else, a null or missing token included.
Result<rbac::SignedToken> DecodeAuthRequest(std::string_view line);
std::string EncodeAuthRequest(const rbac::SignedToken& token);

// {"type":"ok","device":…} ("device" left out when empty) and {"type":"denied"}, each with its
// line feed.
std::string OkReply(std::string_view device);
std::string DeniedReply();

// Log text of what a peer controls: control characters (and the characters that reorder or hide
// text) escaped, so that one message is always one log line.
std::string EscapeForLog(std::string_view text);

}  // namespace varnolt::lan
