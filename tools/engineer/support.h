// The support-code road: the engineer opens a session at the portal, which places it on a relay and
// hands out a support code; the engineer waits on that relay, the customer types the code, the
// portal offers the agent the relay and a role token for this engineer's key and that computer, and
// once the customer allows it the agent connects through the relay to the engineer's allocation.
// From the agent's "ok" line on, the live channel runs as on the local network.
//
//   1. POST /api/v1/engineer {"action":"open",...}: the session, its code, the relay, a credential.
//   2. An allocation on that relay, the relay's own address permitted (the agent's allocation is on
//      the same node), POST {"action":"ready","relayed_address":...}.
//   3. The code is printed for the engineer to read out.
//   4. The agent's ConnectionAttempt is awaited until the code's expiry plus the customer's time to
//      answer; status polls tell when the customer's computer joined.
//   5. The agent's "ok" line, the device code and role token from status, the live channel.
// POST {"action":"close"} ends the session at the portal whatever happened after step 1.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/base/json.h"
#include "src/live/engineer_key.h"
#include "tools/engineer/engineer.h"

namespace varnolt::engineer {

// What the engineer asks the portal for.
struct SupportRequest {
  std::string subject;  // who the engineer is
  std::string role = "md";
  std::string case_id;
  std::string company;
  std::string capability = "view";  // "view" or "control"
};

struct SupportOptions {
  std::string portal_url;         // https://host:port, trailing slashes ignored
  std::string portal_public_key;  // standard base64: every answer and the agent's statement verify with it
  std::string secret;             // the engineer's bearer at the portal; never printed
  std::string ca_file;            // trusted for the relay's certificate besides the system's store
  live::EngineerKeyPair keys;     // the pair the role token will name
  SupportRequest request;
  // Without view: each message received within watch is described, one line each (as connect
  // does); with view: the screen in the viewer page until the session ends.
  bool view = false;
  std::string url_file;
  std::chrono::milliseconds watch{10'000};
  // The customer's time to answer after typing the code, on top of the code's own lifetime.
  std::chrono::milliseconds answer_wait = kConsentWait;
  // How often the portal is asked whether the customer's computer joined.
  std::chrono::milliseconds poll_interval{1'000};
  // Each portal request, each relay step, the agent's "ok" line and the channel's handshake.
  std::chrono::milliseconds step_timeout{10'000};
  // Receives each line the engineer reads, without a line feed; called from the caller's thread.
  std::function<void(std::string_view line)> print;
};

// The agent's "ok" line is one line of at most this many bytes, line feed included.
inline constexpr std::size_t kMaxOkLineBytes = 4096;

// Runs the whole road until the session ends: the agent's end, the watch's end, the relay lost, or
// stop (the engineer's Ctrl-C). Errors begin "engineer: " (or carry the relay's or the channel's
// text); the customer not letting the engineer in within the wait is
// "engineer: the customer did not let you in: no answer within 60 s, or they declined".
Result<void> RunSupport(const SupportOptions& options, std::stop_token stop);

// The code in three groups as the customer's window shows it: "123 456 789".
std::string GroupedCode(std::string_view code);

}  // namespace varnolt::engineer
