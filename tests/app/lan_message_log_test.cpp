/*
 * Sends messages through one LanMessageLog whose clock is a local variable, so the rate limit and
 * its report are tested without waiting.
 */
#include "src/app/lan_message_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/capture_logger.h"

namespace varnolt::app {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

TEST(LanMessageLog, LogsWithinTheLimitsAndReportsTheRestOnceAnInterval) {
  testing::CaptureLogger log;
  auto now = std::chrono::steady_clock::time_point{} + 1000h;
  LanMessageLog messages(log, [&] { return now; });
  const lan::Message hi{"boss", "hi\n2026/01/01 00:00:00 main: forged", "now"};
  // Eight ports of one host share one allowance: 50000 to 50004 are logged, and the last three are
  // held back and counted as one sender. The other host still gets its line, which makes 5 + 1 =
  // 6.
  for (int port = 50000; port < 50008; ++port) messages.Write("10.0.0.7:" + std::to_string(port), hi);
  messages.Write("10.0.0.8:40000", {"", "other", ""});
  ASSERT_EQ(log.Lines().size(), 6u);
  EXPECT_EQ(log.Lines()[0], "lan message from 10.0.0.7:50000: hi\\n2026/01/01 00:00:00 main: forged");
  EXPECT_EQ(log.Lines()[4], "lan message from 10.0.0.7:50004: hi\\n2026/01/01 00:00:00 main: forged");
  EXPECT_EQ(log.Lines()[5], "lan message from 10.0.0.8:40000: other");

  // The report comes with the first message after its interval, before that message's own line.
  now += 61s;
  messages.Write("10.0.0.7:50100", {"", "later", ""});
  ASSERT_EQ(log.Lines().size(), 8u);
  EXPECT_EQ(log.Lines()[6], "lan: 3 message(s) from 1 sender(s) not logged (rate limit)");
  EXPECT_EQ(log.Lines()[7], "lan message from 10.0.0.7:50100: later");

  // The way out writes what is pending, once.
  for (int i = 0; i < 6; ++i) messages.Write("10.0.0.9:1", {"", "x", ""});
  messages.Close();
  messages.Close();
  const auto lines = log.Lines();
  EXPECT_THAT(
      std::vector(lines.end() - 2, lines.end()),
      ElementsAre("lan message from 10.0.0.9:1: x", "lan: 1 message(s) from 1 sender(s) not logged (rate limit)"));
  EXPECT_EQ(lines.size(), 14u);
}

}  // namespace
}  // namespace varnolt::app
