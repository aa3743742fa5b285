/*
 * Checks the RFC 3339 parser and the two formatters against instants computed by other means.
 * Accepted texts are compared by nanosecond count, while rejected ones must give one of two
 * errors: unparseable for bad syntax or calendar values, out of range for valid dates the
 * nanosecond clock cannot hold. The last test closes the loop by feeding formatted text back to
 * the parser.
 */
#include "src/base/rfc3339.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

namespace varnolt::base {
namespace {

using namespace std::chrono;
using namespace std::string_view_literals;

// The expected instant built from calendar parts, independently of the parser.
SysNanos At(int y, unsigned mo, unsigned d, int h, int mi, int s, long ns = 0) {
  // The date turns into nanoseconds before the time of day is added, so it must itself lie within
  // the clock's range, roughly the years 1677 to 2262.
  return SysNanos{sys_days{year{y} / month{mo} / day{d}}} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{ns};
}

TEST(Rfc3339Test, ParsesToTheUtcInstant) {
  struct Case {
    std::string_view text;
    SysNanos want;
  };
  // In the +23:59 case, taking 23 h 59 min from 00:10 on January 1 lands on 00:11 of December 31,
  // so the year changes too.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", SysNanos{}},
      {"2026-12-15T05:30:13Z", At(2026, 12, 15, 5, 30, 13)},
      // An offset names local time: local minus offset is UTC.
      {"2026-12-15T07:30:13+02:00", At(2026, 12, 15, 5, 30, 13)},
      {"2026-12-15T00:00:13-05:30", At(2026, 12, 15, 5, 30, 13)},
      {"2026-12-15T05:30:13-00:00", At(2026, 12, 15, 5, 30, 13)},
      {"2026-12-31T23:30:00-01:00", At(2027, 1, 1, 0, 30, 0)},  // into the next year
      {"2026-01-01T00:10:00+23:59", At(2025, 12, 31, 0, 11, 0)},
      // The fraction counts to the nanosecond; later digits are dropped, not rounded.
      {"2026-12-15T05:30:13.5Z", At(2026, 12, 15, 5, 30, 13, 500'000'000)},
      {"2026-12-15T05:30:13.000000001Z", At(2026, 12, 15, 5, 30, 13, 1)},
      {"2026-12-15T05:30:13.123456789Z", At(2026, 12, 15, 5, 30, 13, 123'456'789)},
      {"2026-12-15T05:30:13.1234567891Z", At(2026, 12, 15, 5, 30, 13, 123'456'789)},
      {"2026-12-15T05:30:13.99999999999999999999Z", At(2026, 12, 15, 5, 30, 13, 999'999'999)},
      {"2026-12-15T07:30:13.25+02:00", At(2026, 12, 15, 5, 30, 13, 250'000'000)},
      {"1969-12-31T23:59:59.5Z", SysNanos{milliseconds{-500}}},
      // February 29 in leap years, including the 400-year rule.
      {"2024-02-29T12:00:00Z", At(2024, 2, 29, 12, 0, 0)},
      {"2000-02-29T12:00:00Z", At(2000, 2, 29, 12, 0, 0)},
      {"2026-12-31T23:59:59Z", At(2026, 12, 31, 23, 59, 59)},
      // The ends of the nanosecond clock.
      {"2262-04-11T23:47:16.854775807Z", SysNanos::max()},
      {"1677-09-21T00:12:43.145224192Z", SysNanos::min()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = ParseRfc3339(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    // Raw counts make a failure print two integers whose difference is the error in nanoseconds.
    EXPECT_EQ(got->time_since_epoch().count(), c.want.time_since_epoch().count());
  }
}

TEST(Rfc3339Test, RejectsEverythingElse) {
  const std::string_view cases[] = {
      "",
      "2026-12-15T05:30:13",   // no zone
      "2026-12-15t05:30:13Z",  // lower-case t
      "2026-12-15T05:30:13z",  // lower-case z
      "2026-12-15 05:30:13Z",
      "2026-12-15T05:30:13.Z",  // point without digits
      "2026-12-15T05:30:13,5Z", "2026-12-15T05:30Z",
      "2026-12-15T05:30:13Z ",  // anything after the zone
      "2026-12-15T05:30:13Zx", "2026-12-15T05:30:13+02:00Z", " 2026-12-15T05:30:13Z", "2026-12-15T05:30:13Z\0"sv,
      // Field widths and digits.
      "12026-12-15T05:30:13Z", "226-12-15T05:30:13Z", "2026-1-15T05:30:13Z", "2026-12-5T05:30:13Z",
      "2026-12-15T5:30:13Z", "2026-12-15T05:30:1aZ", "2026-+1-15T05:30:13Z", "-026-12-15T05:30:13Z",
      // Offsets.
      "2026-12-15T05:30:13+0200", "2026-12-15T05:30:13+2:00", "2026-12-15T05:30:13 02:00", "2026-12-15T05:30:13+02",
      "2026-12-15T05:30:13+24:00", "2026-12-15T05:30:13+02:60",
      // Ranges.
      "2026-00-15T05:30:13Z", "2026-13-15T05:30:13Z", "2026-12-00T05:30:13Z", "2026-12-32T05:30:13Z",
      "2026-04-31T05:30:13Z",
      "2023-02-29T05:30:13Z",  // not a leap year
      "1900-02-29T05:30:13Z",  // divisible by 100, not by 400
      "2026-12-15T24:00:00Z", "2026-12-15T05:60:13Z",
      "2026-12-15T05:30:60Z",  // no leap seconds
  };
  for (const auto text : cases) {
    // The text goes through a std::string and PrintToString because one case ends in a NUL byte,
    // which has to show up in the trace.
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    const auto got = ParseRfc3339(text);
    ASSERT_FALSE(got.has_value()) << got->time_since_epoch().count();
    // Impossible dates such as April 31 must land here as well, not in the out-of-range error,
    // which has a different wording.
    EXPECT_TRUE(got.error().Text().starts_with("time: unparseable timestamp \"")) << got.error().Text();
  }
}

TEST(Rfc3339Test, ErrorQuotesTheTextWithEscapes) {
  // The parser receives real quotes, a backslash, a line feed and the byte 01; the raw string
  // below spells out their escaped forms.
  const auto got = ParseRfc3339("bad \"time\"\\\n\x01");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), R"(time: unparseable timestamp "bad \"time\"\\\n\x01")");
}

TEST(Rfc3339Test, RejectsInstantsOutsideTheClock) {
  // The first two lie one nanosecond beyond SysNanos::max() and SysNanos::min(). The last has a
  // local time inside the range, but its offset of -01:00 moves it to midnight UTC on April 12,
  // past the end.
  for (const auto text : {"2262-04-11T23:47:16.854775808Z", "1677-09-21T00:12:43.145224191Z", "9999-12-31T23:59:59Z",
                          "0000-01-01T00:00:00Z", "2262-04-11T23:00:00-01:00"}) {
    SCOPED_TRACE(text);
    const auto got = ParseRfc3339(text);
    ASSERT_FALSE(got.has_value()) << got->time_since_epoch().count();
    EXPECT_EQ(got.error().Text(), fmt::format("time: timestamp \"{}\" is out of range", text));
  }
}

TEST(Rfc3339Test, Formats) {
  EXPECT_EQ(FormatRfc3339(sys_seconds{}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatRfc3339(time_point_cast<seconds>(At(2026, 12, 15, 5, 30, 13))), "2026-12-15T05:30:13Z");
  // The fraction is cut, not rounded: rounding 59.999999999 up would carry into March 1.
  EXPECT_EQ(FormatRfc3339(At(2024, 2, 29, 23, 59, 59, 999'999'999)), "2024-02-29T23:59:59Z");
  // Before 1970 the fraction is cut towards the past, not towards the epoch.
  EXPECT_EQ(FormatRfc3339(SysNanos{milliseconds{-500}}), "1969-12-31T23:59:59Z");

  EXPECT_EQ(FormatRfc3339Nano(At(2026, 12, 15, 5, 30, 13)), "2026-12-15T05:30:13Z");
  // Trailing zeros are dropped and leading ones kept: 250,000,000 ns prints as .25 and 1 ns as
  // .000000001. With no fraction the point goes too.
  EXPECT_EQ(FormatRfc3339Nano(At(2026, 12, 15, 5, 30, 13, 250'000'000)), "2026-12-15T05:30:13.25Z");
  EXPECT_EQ(FormatRfc3339Nano(At(2026, 12, 15, 5, 30, 13, 1)), "2026-12-15T05:30:13.000000001Z");
  EXPECT_EQ(FormatRfc3339Nano(At(2026, 12, 15, 5, 30, 13, 123'456'780)), "2026-12-15T05:30:13.12345678Z");
  EXPECT_EQ(FormatRfc3339Nano(SysNanos{milliseconds{-500}}), "1969-12-31T23:59:59.5Z");
}

TEST(Rfc3339Test, FormattedTextParsesBack) {
  // One nanosecond before the epoch has to borrow from the whole second and print as
  // 23:59:59.999999999 of the day before. The two ends of the clock leave no room for overflow in
  // either direction.
  for (const SysNanos t :
       {SysNanos{}, At(2026, 12, 15, 5, 30, 13, 10), SysNanos{nanoseconds{-1}}, SysNanos::min(), SysNanos::max()}) {
    const std::string text = FormatRfc3339Nano(t);
    const auto back = ParseRfc3339(text);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(*back, t) << text;
  }
}

}  // namespace
}  // namespace varnolt::base
