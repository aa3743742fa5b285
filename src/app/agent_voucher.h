// Keeps the portal's word for this agent current: the agent's key pair (made on first use), and the
// signed statement that vouches for its public half as this device, read back from the state folder
// when a stored one still holds, else asked of the portal on a thread of its own and asked again when
// half of its life has passed (or, after a failure, a while later). Live support shows it to every
// engineer it lets in; without it an engineer is refused before the customer is asked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "src/base/error.h"
#include "src/base/logger.h"
#include "src/config/config.h"
#include "src/live/channel.h"

namespace varnolt::app {

// A failed asking is tried again after this, doubling up to the longest wait.
inline constexpr std::chrono::seconds kVouchRetry{30};
inline constexpr std::chrono::seconds kVouchRetryLongest{15 * 60};

class AgentVoucher {
 public:
  // ask: the portal request (portal::RequestAgentStatement in the agent); given the device code and
  // the public key, the statement's text.
  using Ask = std::function<Result<std::string>(std::stop_token, const std::string& device_code,
                                                const live::PublicKey& agent_key)>;

  AgentVoucher(Logger& log, config::Config cfg, std::string device_code, Ask ask);
  ~AgentVoucher();  // stops
  AgentVoucher(const AgentVoucher&) = delete;
  AgentVoucher& operator=(const AgentVoucher&) = delete;

  // Loads or makes the key, takes a stored statement that still holds, and starts the thread that
  // asks the portal. Again while it runs: nothing more (the local network and a relayed session may
  // both want it). Fails only when no key can be had.
  Result<void> Start();
  void Stop();

  // The key, device code and a statement that has not expired; none before the portal vouched.
  std::optional<live::AgentIdentity> Identity() const;

 private:
  void Run(std::stop_token stop);
  // The statement when it verifies against the portal key and names this device and key.
  bool Accept(const std::string& statement, bool store);

  Logger& log_;
  const config::Config cfg_;
  const std::string device_code_;
  const Ask ask_;

  mutable std::mutex mu_;  // guards keys_, statement_, renew_at_
  std::optional<live::AgentKeyPair> keys_;
  std::string statement_;
  std::chrono::system_clock::time_point expires_at_{};
  std::chrono::system_clock::time_point renew_at_{};
  std::mutex start_mu_;  // guards thread_
  std::jthread thread_;
};

}  // namespace varnolt::app
