/*
 * Converts between RFC 3339 text and UTC time points. Parsing has two stages: Scan walks the text
 * once through a Scanner, checks the fields and yields an Instant, whose separate seconds and
 * nanoseconds can hold any four-digit year. ParseRfc3339 then lets Representable refuse what a
 * 64-bit nanosecond count cannot hold, and only after that multiplies the two parts into one
 * count. Formatting works down from whole seconds, and FormatRfc3339Nano puts the fraction into
 * that text just before the Z.
 */
#include "src/base/rfc3339.h"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#include "src/base/text.h"

namespace varnolt::base {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// A parsed timestamp before range checks against the clock: seconds since the epoch (UTC) and
// the nanoseconds after them.
struct Instant {
  std::int64_t seconds;
  std::int64_t nanos;  // 0 .. 999'999'999
};

// A forward-only cursor. Digits and Take leave pos_ unmoved when they fail, and pos_ must never
// pass the end, or the subtraction in Digits would wrap around.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  // Exactly n decimal digits.
  std::optional<int> Digits(std::size_t n) {
    if (text_.size() - pos_ < n) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    pos_ += n;
    return value;
  }

  bool Take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  bool AtDigit() const { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; }
  // Has no bounds check of its own, so call it only after AtDigit has returned true.
  char Next() { return text_[pos_++]; }
  bool Done() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

std::optional<Instant> Scan(std::string_view text) {
  Scanner s(text);
  const auto year = s.Digits(4);
  if (!year || !s.Take('-')) return std::nullopt;
  const auto month = s.Digits(2);
  if (!month || !s.Take('-')) return std::nullopt;
  const auto day = s.Digits(2);
  if (!day || !s.Take('T')) return std::nullopt;
  const auto hour = s.Digits(2);
  if (!hour || !s.Take(':')) return std::nullopt;
  const auto minute = s.Digits(2);
  if (!minute || !s.Take(':')) return std::nullopt;
  const auto second = s.Digits(2);
  if (!second) return std::nullopt;

  std::int64_t nanos = 0;
  if (s.Take('.')) {
    if (!s.AtDigit()) return std::nullopt;
    // The scale shrinks before each digit is added, so ".25" gives 2 * 100'000'000 + 5 *
    // 10'000'000 = 250'000'000.
    std::int64_t scale = kNanosPerSecond;
    while (s.AtDigit()) {
      const int digit = s.Next() - '0';
      if (scale > 1) {  // digits past the ninth are dropped, not rounded
        scale /= 10;
        nanos += digit * scale;
      }
    }
  }

  int offset_seconds = 0;
  if (!s.Take('Z')) {
    int sign = 0;
    if (s.Take('+')) {
      sign = 1;
    } else if (s.Take('-')) {
      sign = -1;
    } else {
      return std::nullopt;
    }
    const auto offset_hour = s.Digits(2);
    if (!offset_hour || !s.Take(':')) return std::nullopt;
    const auto offset_minute = s.Digits(2);
    if (!offset_minute) return std::nullopt;
    if (*offset_hour > 23 || *offset_minute > 59) return std::nullopt;
    // The sign covers the minutes as well: "-03:30" gives -(10800 + 1800) = -12600.
    offset_seconds = sign * (*offset_hour * 3600 + *offset_minute * 60);
  }
  if (!s.Done()) return std::nullopt;

  const std::chrono::year_month_day date{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                                         std::chrono::day{static_cast<unsigned>(*day)}};
  // ok() checks the month and the day against the month's length in that year.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;

  const std::int64_t day_count = std::chrono::sys_days{date}.time_since_epoch().count();
  // Local time minus the offset gives UTC: 07:30+02:00 is 05:30Z.
  const std::int64_t secs = day_count * 86400 + *hour * 3600 + *minute * 60 + *second - offset_seconds;
  return Instant{secs, nanos};
}

// Whether secs * 10^9 + nanos fits the signed 64-bit count of SysNanos.
bool Representable(const Instant& t) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // The last instant that fits is 9'223'372'036 s plus 854'775'807 ns.
  constexpr std::int64_t kMaxSeconds = kMax / kNanosPerSecond;
  constexpr std::int64_t kMaxNanos = kMax % kNanosPerSecond;
  // Floor division for the negative end, so that its remainder is in 0 .. 10^9 - 1 like nanos.
  constexpr std::int64_t kMinSeconds = kMin / kNanosPerSecond - 1;
  // C++ division truncates towards zero, leaving a remainder of -854'775'808 here; adding a second
  // makes it 145'224'192, paired with -9'223'372'037 s.
  constexpr std::int64_t kMinNanos = kMin % kNanosPerSecond + kNanosPerSecond;
  if (t.seconds > kMaxSeconds || (t.seconds == kMaxSeconds && t.nanos > kMaxNanos)) return false;
  if (t.seconds < kMinSeconds || (t.seconds == kMinSeconds && t.nanos < kMinNanos)) return false;
  return true;
}

}  // namespace

Result<SysNanos> ParseRfc3339(std::string_view text) {
  const auto instant = Scan(text);
  if (!instant) return Fail(fmt::format("time: unparseable timestamp {}", QuoteString(text)));
  if (!Representable(*instant)) {
    return Fail(fmt::format("time: timestamp {} is out of range", QuoteString(text)));
  }
  // Near the lower end secs * 10^9 alone would overflow; adding nanos first keeps it in range.
  const auto [secs, nanos] = *instant;
  // For negative times one second moves from the first term to the second, so neither is positive:
  // -1 s with 250'000'000 ns becomes 0 - 750'000'000.
  const std::int64_t count =
      secs < 0 ? (secs + 1) * kNanosPerSecond + (nanos - kNanosPerSecond) : secs * kNanosPerSecond + nanos;
  return SysNanos{nanoseconds{count}};
}

std::string FormatRfc3339(std::chrono::sys_seconds t) {
  // Rounding down keeps the time of day non-negative before 1970: -1 s falls on 1969-12-31 with
  // 86399 s left, which is 23:59:59.
  const auto day = std::chrono::floor<days>(t);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time{t - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count());
}

std::string FormatRfc3339Nano(SysNanos t) {
  // The whole-second text is already rounded down, so the fraction added below must count upwards
  // from that second.
  std::string out = FormatRfc3339(t);
  auto fraction = (t.time_since_epoch() % seconds{1}).count();
  if (fraction == 0) return out;
  if (fraction < 0) fraction += kNanosPerSecond;  // before 1970 the fraction counts from below
  // The width keeps the leading zeros that the number loses: 5'000'000 shrinks to 5 with width 3
  // and prints as ".005". The loop ends because zero has already returned.
  int width = 9;
  while (fraction % 10 == 0) {
    fraction /= 10;
    --width;
  }
  out.pop_back();  // the Z
  out += fmt::format(".{:0{}}Z", fraction, width);
  return out;
}

}  // namespace varnolt::base
