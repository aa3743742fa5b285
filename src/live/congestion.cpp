#include "src/live/congestion.h"

#include <algorithm>

namespace varnolt::live {

void Congestion::Pinged(std::uint64_t position, CongestionClock::time_point at) {
  std::lock_guard lock(mu_);
  if (!started_) {
    started_ = true;
    round_start_ = at;
    period_start_ = at;
  } else if (pending_.empty() && answered_ > 0 && at - last_answer_ >= kIdleReset) {
    window_ = std::min(window_, kInitialWindow);
    slow_start_ = true;
    round_start_ = at;
    round_min_ = CongestionClock::duration::max();
    round_most_in_flight_ = 0;
  }
  pending_.push_back({std::max(position, pending_.empty() ? acked_ : pending_.back().position), at});
  round_most_in_flight_ = std::max(round_most_in_flight_, InFlightLocked());
}

bool Congestion::Answered(CongestionClock::time_point at) {
  {
    std::lock_guard lock(mu_);
    if (pending_.empty()) return false;
    const Sent ping = pending_.front();
    pending_.pop_front();
    acked_ = ping.position;
    ++answered_;
    last_answer_ = at;
    const auto rtt = std::max(at - ping.at, CongestionClock::duration::zero());
    if (at - period_start_ >= kBaseRttPeriod) {
      base_before_ = base_now_;
      base_now_ = CongestionClock::duration::max();
      period_start_ = at;
    }
    base_now_ = std::min(base_now_, rtt);
    smoothed_ = answered_ == 1 ? rtt : smoothed_ + (rtt - smoothed_) / 8;
    round_min_ = std::min(round_min_, rtt);
    // A ping sent after the round began has made the whole trip within it: the round is over.
    if (ping.at >= round_start_) EndRoundLocked(at);
  }
  room_.notify_all();
  return true;
}

void Congestion::EndRoundLocked(CongestionClock::time_point at) {
  const auto base = std::min(base_now_, base_before_);
  const auto delay = round_min_ - base;
  const bool used = round_most_in_flight_ * 2 >= window_;
  if (slow_start_ && delay < kLowDelay) {
    if (used) window_ = std::min(kMaximumWindow, window_ * 2);
  } else {
    slow_start_ = false;
    if (delay < kLowDelay) {
      if (used) window_ = std::min(kMaximumWindow, window_ + kGrowStep);
    } else if (delay > kHighDelay) {
      // What the path drained in a round trip, and kHighDelay's worth of queue on top.
      const auto target = static_cast<std::uint64_t>(static_cast<double>(window_) *
                                                     std::chrono::duration<double>(base + kHighDelay).count() /
                                                     std::chrono::duration<double>(round_min_).count());
      const std::uint64_t stepped = window_ > kShrinkStep ? window_ - kShrinkStep : 0;
      window_ = std::max(kMinimumWindow, std::min(stepped, target));
    }
  }
  round_start_ = at;
  round_min_ = CongestionClock::duration::max();
  round_most_in_flight_ = InFlightLocked();
}

bool Congestion::HasRoom() const {
  std::lock_guard lock(mu_);
  return RoomLocked();
}

bool Congestion::WaitForRoom(std::stop_token stop) {
  std::unique_lock lock(mu_);
  return room_.wait(lock, stop, [this] { return RoomLocked(); });
}

Congestion::Figures Congestion::Now() const {
  std::lock_guard lock(mu_);
  Figures f;
  f.window = window_;
  f.in_flight = InFlightLocked();
  const auto base = std::min(base_now_, base_before_);
  f.base_rtt = base == CongestionClock::duration::max() ? CongestionClock::duration::zero() : base;
  f.smoothed_rtt = smoothed_;
  f.slow_start = slow_start_;
  f.answered = answered_;
  return f;
}

}  // namespace varnolt::live
