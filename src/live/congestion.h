// Pacing of the agent's picture by latency, not by loss: the channel runs over a reliable stream,
// so a path that is too slow for the picture never drops it; it queues it (in the sender's socket,
// in a relay, in a router's buffer) and the engineer's picture falls seconds behind the screen. The
// agent therefore bounds the bytes it has in flight by a window that follows the round trip of
// pings through the stream, in the manner of TCP Vegas: the lowest round trip seen lately is the
// path's own (the base); whatever a round trip takes beyond it is time spent in queues.
//
//   - Slow start: the window starts at kInitialWindow and doubles each round trip while the extra
//     delay stays below kLowDelay; the first round trip above it ends slow start.
//   - Then each round trip: below kLowDelay the window grows by kGrowStep, above kHighDelay it
//     shrinks to what the path drained in the round trip plus kHighDelay's worth (window * (base +
//     kHighDelay) / round trip), by kShrinkStep at least; in between it holds. A window the sender
//     did not fill to half does not grow: a still screen must not leave a window the path never took.
//   - The window stays within kMinimumWindow and kMaximumWindow. In flight are the bytes up to the
//     last ping not yet answered; while they are below the window the next update may go, however
//     large it is, so one update always goes once the earlier ones are answered.
//   - After kIdleReset with nothing in flight, the window starts again from at most kInitialWindow
//     in slow start: what the path took a while ago says little about it now.
//
// On a fast local network every answer comes back within a millisecond or two: the window stays in
// slow start up to its maximum, and in flight stays far below it.
//
// Times are given by the caller (the channel takes them from the steady clock), so the whole rule is
// a function of the calls it sees. Thread-safe: the channel's sending side reports pings, its
// receiving side their answers, and the screen share waits for room, each on its own thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stop_token>

namespace varnolt::live {

using CongestionClock = std::chrono::steady_clock;

// Enough for a few frames of a busy screen on a broadband path before the first answer.
inline constexpr std::uint64_t kInitialWindow = 16 * 1024;
// Small updates (a pointer, a caret) always fit; larger ones go one at a time.
inline constexpr std::uint64_t kMinimumWindow = 4 * 1024;
// Far above what a local network ever needs in flight between two frames.
inline constexpr std::uint64_t kMaximumWindow = 4 * 1024 * 1024;
inline constexpr std::uint64_t kGrowStep = 8 * 1024;
inline constexpr std::uint64_t kShrinkStep = 4 * 1024;
// Queueing below this is noise (a busy receiver, the scheduler); above kHighDelay the picture is
// visibly late, and the queue is drained back towards it.
inline constexpr std::chrono::milliseconds kLowDelay{25};
inline constexpr std::chrono::milliseconds kHighDelay{75};
inline constexpr std::chrono::milliseconds kIdleReset{1'000};
// The base is the lowest round trip of the current and the previous period of this length, so a
// path that became longer (a new route) stops counting as a queue within two periods.
inline constexpr std::chrono::seconds kBaseRttPeriod{30};

class Congestion {
 public:
  struct Figures {
    std::uint64_t window = kInitialWindow;
    std::uint64_t in_flight = 0;
    CongestionClock::duration base_rtt{};  // zero until the first answer
    CongestionClock::duration smoothed_rtt{};
    bool slow_start = true;
    std::uint64_t answered = 0;  // pings answered so far
  };

  // A ping went out at `at`, the stream then `position` bytes long (the ping's own record included).
  void Pinged(std::uint64_t position, CongestionClock::time_point at);
  // The oldest ping still out was answered at `at`. False when none is out (nothing changes then).
  bool Answered(CongestionClock::time_point at);

  // Whether the next update may go: in flight is below the window.
  bool HasRoom() const;
  // Waits until HasRoom, or until stop is requested: false then.
  bool WaitForRoom(std::stop_token stop);

  Figures Now() const;

 private:
  struct Sent {
    std::uint64_t position;
    CongestionClock::time_point at;
  };

  bool RoomLocked() const { return InFlightLocked() < window_; }
  std::uint64_t InFlightLocked() const { return pending_.empty() ? 0 : pending_.back().position - acked_; }
  void EndRoundLocked(CongestionClock::time_point at);

  mutable std::mutex mu_;
  std::condition_variable_any room_;
  std::deque<Sent> pending_;  // pings not yet answered, oldest first
  std::uint64_t acked_ = 0;   // the stream's bytes up to the last answered ping
  std::uint64_t window_ = kInitialWindow;
  bool slow_start_ = true;
  std::uint64_t answered_ = 0;
  CongestionClock::time_point last_answer_{};
  // The base: the lowest round trip of this period and of the one before it.
  CongestionClock::duration base_now_ = CongestionClock::duration::max();
  CongestionClock::duration base_before_ = CongestionClock::duration::max();
  CongestionClock::time_point period_start_{};
  CongestionClock::duration smoothed_{};
  // This round trip: from round_start_ until a ping sent after it is answered.
  CongestionClock::time_point round_start_{};
  CongestionClock::duration round_min_ = CongestionClock::duration::max();
  std::uint64_t round_most_in_flight_ = 0;
  bool started_ = false;
};

}  // namespace varnolt::live
