#include "src/lan/replay.h"

#include <map>

namespace varnolt::lan {

NonceLedger::TimePoint NonceLedger::Now() const { return now_ ? now_() : std::chrono::system_clock::now(); }

bool NonceLedger::Admit(const std::string& nonce, TimePoint expiry) {
  if (nonce.empty()) return false;
  std::lock_guard lock(mu_);
  const TimePoint now = Now();
  std::erase_if(seen_, [now](const auto& entry) { return entry.second < now; });
  // Checked and recorded under one lock: two connections with one token admit it at most once.
  if (seen_.contains(nonce)) return false;
  const TimePoint until = expiry + std::chrono::minutes(5);
  seen_.emplace(nonce, until > now ? until : now + std::chrono::minutes(30));
  return true;
}

std::size_t NonceLedger::Size() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

}  // namespace varnolt::lan
