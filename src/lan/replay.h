// The host service's memory of admitted nonces, so that one role token opens at most one session.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace varnolt::lan {

class NonceLedger {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  using Clock = std::function<TimePoint()>;

  // now: the wall clock (UTC) to use; absent, the system's.
  explicit NonceLedger(Clock now = {}) : now_(std::move(now)) {}

  // True when nonce is new, and records it: until expiry + 5 minutes when that is still ahead,
  // else for 30 minutes from now. An empty nonce is always refused. Before the check, entries
  // whose time has passed are forgotten (the only pruning, so the ledger stays bounded by the
  // tokens admitted within their lifetimes).
  bool Admit(const std::string& nonce, TimePoint expiry);

  TimePoint Now() const;
  std::size_t Size() const;

 private:
  Clock now_;
  mutable std::mutex mu_;
  std::map<std::string, TimePoint> seen_;
};

}  // namespace varnolt::lan
