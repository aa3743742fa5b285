#include "src/lan/message_log_limit.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace varnolt::lan {

namespace {

// Forgetting idle senders walks the whole table, so a flood of newcomers at the cap does it at
// most this often.
constexpr std::chrono::seconds kForgetIdleEvery{1};

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

void MessageLogLimit::Bucket::Refill(Time now) {
  if (at && now > *at) tokens = std::min(burst, tokens + per_second * Seconds(now - *at));
  if (!at || now > *at) at = now;
}

bool MessageLogLimit::Admit(std::string_view remote, std::size_t bytes, Time now) {
  // "a.b.c.d:port": the sender is the address; every connection has a new port.
  const std::string_view address = remote.substr(0, remote.rfind(':'));
  std::lock_guard lock(mu_);
  Sender& sender = SenderFor(address, now);
  sender.lines.Refill(now);
  total_lines_.Refill(now);
  total_bytes_.Refill(now);
  const double cost = static_cast<double>(bytes);
  if (sender.lines.tokens >= 1 && total_lines_.tokens >= 1 && total_bytes_.tokens >= std::min(cost, kTotalByteBurst)) {
    sender.lines.tokens -= 1;
    total_lines_.tokens -= 1;
    total_bytes_.tokens -= cost;
    return true;
  }
  if (dropped_ == 0) first_drop_ = now;
  ++dropped_;
  if (sender.dropped_in != report_) {
    sender.dropped_in = report_;
    ++dropping_senders_;
  }
  return false;
}

std::optional<std::string> MessageLogLimit::TakeReport(Time now, bool final) {
  std::lock_guard lock(mu_);
  if (dropped_ == 0 || (!final && now - first_drop_ < kDropReportInterval)) return std::nullopt;
  std::string line =
      fmt::format("lan: {} {} from {} sender(s) not logged (rate limit)", dropped_, what_, dropping_senders_);
  dropped_ = 0;
  dropping_senders_ = 0;
  ++report_;
  return line;
}

std::size_t MessageLogLimit::TrackedSenders() const {
  std::lock_guard lock(mu_);
  return senders_.size();
}

MessageLogLimit::Sender& MessageLogLimit::SenderFor(std::string_view address, Time now) {
  std::string key(address);
  if (auto it = senders_.find(key); it != senders_.end()) return it->second;
  if (senders_.size() >= kMaxTrackedSenders) ForgetIdle(now);
  if (senders_.size() >= kMaxTrackedSenders) return overflow_;
  return senders_[std::move(key)];
}

void MessageLogLimit::ForgetIdle(Time now) {
  if (last_forget_ && now - *last_forget_ < kForgetIdleEvery) return;
  last_forget_ = now;
  // A sender whose budget is full again and that is not in the pending report is the same as one
  // never seen.
  for (auto it = senders_.begin(); it != senders_.end();) {
    Sender& s = it->second;
    s.lines.Refill(now);
    it = s.lines.tokens >= s.lines.burst && s.dropped_in != report_ ? senders_.erase(it) : std::next(it);
  }
}

}  // namespace varnolt::lan
