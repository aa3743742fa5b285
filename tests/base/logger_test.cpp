/*
 * Runs LineLogger with a frozen clock and sinks that append to strings, so the output can be
 * compared exactly. The first test covers the line format and delivery to two sinks. The second
 * lets four threads share one logger, joins them, and only then cuts the collected text back into
 * lines.
 */
#include "src/base/logger.h"

#include <gtest/gtest.h>

#include <thread>

namespace varnolt {
namespace {

LineLogger::Clock FixedClock() {
  return [] { return LocalTime{2026, 3, 7, 4, 5, 9}; };
}

TEST(LineLogger, StampsEachMessageAndEndsItWithOneLineFeed) {
  std::string a, b;
  LineLogger log(FixedClock(), {[&](std::string_view l) { a += l; }, [&](std::string_view l) { b += l; }});
  log.Printf("main: installed to {}", "/opt/x");
  // A message that already ends in a line feed gets no second one.
  log.Write("already ended\n");
  log.Write("");
  const std::string want =
      "2026/03/07 04:05:09 main: installed to /opt/x\n"
      "2026/03/07 04:05:09 already ended\n"
      "2026/03/07 04:05:09 \n";
  EXPECT_EQ(a, want);
  EXPECT_EQ(b, want);
}

TEST(LineLogger, LinesFromManyThreadsStayWhole) {
  // The sink deliberately writes a line in two halves: only the logger's lock keeps them together.
  std::string out;
  LineLogger log(FixedClock(), {[&](std::string_view l) {
                   out.append(l.substr(0, l.size() / 2));
                   std::this_thread::yield();
                   out.append(l.substr(l.size() / 2));
                 }});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) log.Printf("thread {} line {} {}", t, i, std::string(40, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  std::size_t lines = 0, pos = 0;
  while (pos < out.size()) {
    auto nl = out.find('\n', pos);
    std::string_view one(out.data() + pos, nl - pos);
    EXPECT_TRUE(one.starts_with("2026/03/07 04:05:09 thread ")) << one;
    EXPECT_TRUE(one.ends_with(std::string(40, 'x'))) << one;
    pos = nl + 1;
    ++lines;
  }
  // 4 threads times 200 messages: a lost line fails here even when the remaining ones are whole.
  EXPECT_EQ(lines, 800u);
}

}  // namespace
}  // namespace varnolt
