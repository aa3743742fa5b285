// Live support across the internet for the session a support code opened: the portal's join answer
// offers a relay, a credential for it, where the engineer waits on it, and a role token naming the
// engineer's key and this computer. The offer is checked like a token on the local network, the
// customer is asked in the window as for an engineer there (what the code granted caps the
// answer), and only after Allow does anything reach the relay: an allocation, a connection to the
// engineer's relayed address, the host service's "ok" line, then the live channel, served by live
// support exactly as on the local network. Everything runs on a thread of its own; a newer offer,
// Stop or the program's end ends the one before.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "src/base/error.h"
#include "src/base/logger.h"
#include "src/portal/join.h"
#include "src/relay/client.h"
#include "src/sharing/live_support.h"
#include "src/ui/consent.h"
#include "src/ui/state.h"

namespace varnolt::app {

class AgentVoucher;

// Why the window says a relayed session did not happen or stopped (the page's reason words).
inline constexpr std::string_view kReasonRelay = "relay";        // the relay or the engineer could not be reached
inline constexpr std::string_view kReasonDeclined = "declined";  // the customer said no, or nothing in time
inline constexpr std::string_view kReasonLost = "lost";          // the relay went away during the session

struct RelayedSupportOptions {
  Logger* log = nullptr;  // required
  ui::State* state = nullptr;
  ui::Consent* consent = nullptr;
  sharing::LiveSupport* live = nullptr;
  // This computer's key and the portal's statement for it; started when an offer comes.
  AgentVoucher* voucher = nullptr;
  std::string portal_public_key;
  std::string device_code;
  std::string host_name;
  std::string ca_file;  // trusted besides the system store for the relay's certificate (Linux)
  // How long to wait for the portal's statement when the first offer comes before it.
  std::chrono::milliseconds identity_wait{20'000};
  // The relay client; tests put their own in. Absent: relay::Allocation::Open.
  std::function<Result<std::unique_ptr<relay::Allocation>>(relay::ClientOptions)> open_allocation;
  std::chrono::milliseconds step_timeout{10'000};
};

class RelayedSupport {
 public:
  explicit RelayedSupport(RelayedSupportOptions options);
  ~RelayedSupport();  // Stop
  RelayedSupport(const RelayedSupport&) = delete;
  RelayedSupport& operator=(const RelayedSupport&) = delete;

  // A join answer with a live offer (or one the portal sent malformed): handled on the offer's own
  // thread. An offer still being handled is ended first.
  void Offer(const portal::Outcome& outcome);

  // Ends the offer being handled: the customer's question leaves the window, a session in progress
  // ends. Waits for its thread. Safe more than once.
  void Stop();

 private:
  void Run(std::stop_token stop, portal::Outcome outcome);
  void Fail(std::string_view reason, const std::string& log_line);

  RelayedSupportOptions options_;
  std::mutex mu_;  // guards thread_
  std::jthread thread_;
};

// The environment's CA bundle for outside certificates (CURL_CA_BUNDLE, then SSL_CERT_FILE), as the
// portal client takes it; empty when neither is set.
std::string ExtraCaBundle();

}  // namespace varnolt::app
