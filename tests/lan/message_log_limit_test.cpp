#include "src/lan/message_log_limit.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace varnolt::lan {
namespace {

using namespace std::chrono_literals;
using Time = MessageLogLimit::Time;

const Time kT0 = std::chrono::steady_clock::time_point{} + 1000h;

// A distinct address for each number.
std::string From(int n, int port = 40000) {
  return fmt::format("10.{}.{}.{}:{}", (n >> 16) & 255, (n >> 8) & 255, n & 255, port);
}

// How many of n messages of the given length from remote at now are admitted.
int Admitted(MessageLogLimit& limit, const std::string& remote, int n, Time now, std::size_t bytes = 100) {
  int admitted = 0;
  for (int i = 0; i < n; ++i) admitted += limit.Admit(remote, bytes, now) ? 1 : 0;
  return admitted;
}

TEST(MessageLogLimit, EachSenderHasABurstThenAFewLinesASecond) {
  MessageLogLimit limit;
  // The port changes with every connection; the address is the sender.
  EXPECT_EQ(Admitted(limit, From(1, 40000), 3, kT0), 3);
  EXPECT_EQ(Admitted(limit, From(1, 40001), 3, kT0), 2);
  EXPECT_EQ(Admitted(limit, From(1, 40002), 1, kT0 + 499ms), 0);
  EXPECT_EQ(Admitted(limit, From(1, 40003), 2, kT0 + 500ms), 1);
  EXPECT_EQ(Admitted(limit, From(1), 10, kT0 + 2500ms), 4);
  // A long quiet time gives back the burst, not more.
  EXPECT_EQ(Admitted(limit, From(1), 10, kT0 + 1h), 5);
  // Another sender is not held back by the first.
  EXPECT_EQ(Admitted(limit, From(2), 10, kT0 + 1h), 5);
}

TEST(MessageLogLimit, AllSendersTogetherAreBoundedInLinesAndBytes) {
  struct Case {
    const char* name;
    std::size_t bytes;  // of each message
    int senders;        // each sends its burst at the start, then again after `later`
    int at_start;       // admitted at the start
    std::chrono::milliseconds later;
    int after;  // admitted after `later`
  };
  const Case cases[] = {
      // 10 senders want 50 lines: the total burst is 40, then 20 a second.
      {"short lines", 100, 10, 40, 500ms, 10},
      // 64 KiB lines: the byte burst holds two; then one every 4 s.
      {"longest lines", 64 * 1024, 10, 2, 4000ms, 1},
      // A line longer than the byte burst passes on a full budget and leaves a debt of 72 KiB.
      {"line past the byte burst", 200 * 1024, 3, 1, 12'500ms, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageLogLimit limit;
    int at_start = 0, after = 0;
    for (int s = 0; s < c.senders; ++s) at_start += Admitted(limit, From(s), 5, kT0, c.bytes);
    EXPECT_EQ(at_start, c.at_start);
    for (int s = 0; s < c.senders; ++s) after += Admitted(limit, From(s), 5, kT0 + c.later, c.bytes);
    EXPECT_EQ(after, c.after);
  }
  // After a 200 KiB line, a short one waits for the debt to be paid: 72 KiB at 16 KiB a second.
  MessageLogLimit limit;
  ASSERT_TRUE(limit.Admit(From(1), 200 * 1024, kT0));
  EXPECT_FALSE(limit.Admit(From(2), 100, kT0 + 4500ms));
  EXPECT_TRUE(limit.Admit(From(2), 100, kT0 + 4600ms));
}

TEST(MessageLogLimit, WhatIsTurnedAwayIsReportedOnceAnInterval) {
  MessageLogLimit limit;
  EXPECT_EQ(limit.TakeReport(kT0, /*final=*/true), std::nullopt);  // nothing turned away
  Admitted(limit, From(1), 12, kT0 + 1s);                          // 7 turned away
  Admitted(limit, From(2), 8, kT0 + 2s);                           // 3 turned away
  EXPECT_EQ(limit.TakeReport(kT0 + 60s), std::nullopt);            // a minute after the first drop, not yet
  EXPECT_EQ(limit.TakeReport(kT0 + 61s), "lan: 10 message(s) from 2 sender(s) not logged (rate limit)");
  EXPECT_EQ(limit.TakeReport(kT0 + 200s), std::nullopt);  // counted once
  // A new interval starts at the next drop; the way out reports what is pending at once.
  Admitted(limit, From(1), 6, kT0 + 300s);
  EXPECT_EQ(limit.TakeReport(kT0 + 301s), std::nullopt);
  EXPECT_EQ(limit.TakeReport(kT0 + 301s, /*final=*/true), "lan: 1 message(s) from 1 sender(s) not logged (rate limit)");
}

TEST(MessageLogLimit, TheSenderTableStaysBoundedWhateverTheAddresses) {
  MessageLogLimit limit;
  // A full table: the first 40 get a line in (the total burst), everyone else is turned away, and
  // the 40 are turned away on a second try, so every sender is in the pending report.
  int admitted = 0;
  for (int s = 0; s < static_cast<int>(kMaxTrackedSenders); ++s) admitted += Admitted(limit, From(s), 1, kT0);
  for (int s = 0; s < 40; ++s) admitted += Admitted(limit, From(s), 1, kT0);
  EXPECT_EQ(admitted, 40);
  EXPECT_EQ(limit.TrackedSenders(), kMaxTrackedSenders);

  // Newcomers while no sender can be forgotten share one budget (a sender's burst) and take no place.
  admitted = 0;
  for (int s = 0; s < 10; ++s) admitted += Admitted(limit, From(5000 + s), 1, kT0 + 3s);
  EXPECT_EQ(admitted, 5);
  EXPECT_EQ(limit.TrackedSenders(), kMaxTrackedSenders);
  EXPECT_EQ(limit.TakeReport(kT0 + 3s, /*final=*/true),
            "lan: 1029 message(s) from 1025 sender(s) not logged (rate limit)");

  // Once reported, senders whose budgets are full again are forgotten for the next newcomer.
  EXPECT_TRUE(limit.Admit(From(9000), 100, kT0 + 5s));
  EXPECT_EQ(limit.TrackedSenders(), 1u);

  // A flood of made-up senders, a thousand a second for a minute.
  for (int s = 0; s < 60'000; ++s) {
    limit.Admit(From(10'000 + s), 100, kT0 + 10s + std::chrono::milliseconds(s));
    ASSERT_LE(limit.TrackedSenders(), kMaxTrackedSenders) << s;
  }
}

}  // namespace
}  // namespace varnolt::lan
