// How many lines from the local network reach the log: its messages, and the host service's
// refusals. Any host on the network can send message lines (or be refused) as fast as it can
// connect, and each logged line costs disk; so lines are admitted against a budget per sender and
// a budget for all senders together, and what is turned away is only counted, then reported in one
// line per interval.
//
// Pure bookkeeping: the caller passes the time, so the limits can be tested without waiting.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace varnolt::lan {

// One sender (one address, whatever its source port): a short burst, then a few lines a second.
// An agent that talks to another sends a line now and then; this leaves room for a short exchange.
inline constexpr double kSenderLineBurst = 5;
inline constexpr double kSenderLinesPerSecond = 2;
// All senders together: some tens of lines a second is more than every agent of an office sends.
inline constexpr double kTotalLineBurst = 40;
inline constexpr double kTotalLinesPerSecond = 20;
// All senders together, in bytes of log text: a line may be 64 KiB (or several times that once its
// control characters are escaped), so counting lines alone would still let a flood write about
// 1 MiB a second. 16 KiB a second is over a hundred lines of ordinary length; the burst holds two
// lines of the longest kind. A line longer than the burst needs a full budget and leaves a debt.
inline constexpr double kTotalByteBurst = 128 * 1024;
inline constexpr double kTotalBytesPerSecond = 16 * 1024;
// Senders whose budgets are tracked at once. Addresses are the flooder's to choose, so the table is
// bounded: at the cap, senders whose budget is back to full (they carry no history) are forgotten,
// at most once a second; if none is, the newcomers share one budget (and count as one sender in
// the report).
inline constexpr std::size_t kMaxTrackedSenders = 1024;
// Drops are reported at most once per interval: in a flood, one log line a minute.
inline constexpr std::chrono::seconds kDropReportInterval{60};

class MessageLogLimit {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // what names the lines in the report ("message(s)", "refusal(s)").
  explicit MessageLogLimit(std::string what = "message(s)") : what_(std::move(what)) {}

  // Whether the message from remote ("a.b.c.d:port"; the port is not part of the sender) whose
  // log text is bytes long may be logged at now. A message turned away is counted for the report
  // and charged to no budget.
  bool Admit(std::string_view remote, std::size_t bytes, Time now);

  // "lan: N <what> from M sender(s) not logged (rate limit)" for the lines turned away since
  // the last report, once kDropReportInterval has passed since the first of them (or at once when
  // final, for the way out); none when nothing was turned away.
  std::optional<std::string> TakeReport(Time now, bool final = false);

  // Senders tracked now (at most kMaxTrackedSenders, plus the shared budget).
  std::size_t TrackedSenders() const;

 private:
  // A token bucket: full at first, refilled at a steady rate up to its burst.
  struct Bucket {
    Bucket(double full, double rate) : burst(full), per_second(rate), tokens(full) {}
    void Refill(Time now);
    double burst, per_second, tokens;
    std::optional<Time> at;  // of the last refill
  };
  struct Sender {
    Bucket lines{kSenderLineBurst, kSenderLinesPerSecond};
    std::uint64_t dropped_in = 0;  // the report (by number) in which it last had a message turned away
  };

  Sender& SenderFor(std::string_view address, Time now);
  void ForgetIdle(Time now);

  const std::string what_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Sender> senders_;
  Sender overflow_;  // the newcomers' shared budget while the table is full of active senders
  std::optional<Time> last_forget_;
  Bucket total_lines_{kTotalLineBurst, kTotalLinesPerSecond};
  Bucket total_bytes_{kTotalByteBurst, kTotalBytesPerSecond};
  std::uint64_t report_ = 1;  // number of the report being counted
  std::uint64_t dropped_ = 0, dropping_senders_ = 0;
  Time first_drop_{};
};

}  // namespace varnolt::lan
