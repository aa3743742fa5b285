/*
 * Checks the parsers on fixed text in the layout of Linux's /proc files, then ReadUsage on real
 * processes: this one, and a child that has already ended.
 */
#include "tools/soak/probe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace varnolt::soak {
namespace {

TEST(ParseCpuTicks, AddsUserAndSystemTimeCountedFromTheLastParenthesis) {
  struct Case {
    const char* stat;
    std::int64_t ticks;
  };
  // Counted from the state letter after the last parenthesis, user and system time are the 12th
  // and 13th fields: 150 + 37 = 187 in the first case, 5 + 6 = 11 in the second.
  const Case cases[] = {
      {"4242 (zorv-varnolt) S 1 4242 4242 0 -1 4194560 900 0 0 0 150 37 0 0 20 0 9 0 100 1 2\n", 187},
      // A command name with blanks and parentheses must not shift the fields.
      {"7 (a) b (c) 1) R 1 7 7 0 -1 0 1 2 3 4 5 6 7 8\n", 11},
      {"7 (x) R 1 7 7 0 -1 0 1 2 3 4 0 0", 0},
  };
  for (const Case& c : cases) {
    auto ticks = ParseCpuTicks(c.stat);
    ASSERT_TRUE(ticks) << c.stat;
    EXPECT_EQ(*ticks, c.ticks) << c.stat;
  }
  for (const char* bad :
       {"7 (x) R 1 7 7 0 -1 0 1 2 3 4 5", "7 x R 1 7 7 0 -1 0 1 2 3 4 5 6", "7 (x) R 1 7 7 0 -1 0 1 2 3 4 x 6"}) {
    EXPECT_FALSE(ParseCpuTicks(bad)) << bad;
  }
}

TEST(ParseVmRssKiB, ReadsTheVmRssLineOnly) {
  auto rss = ParseVmRssKiB("Name:\tzorv\nVmHWM:\t   99999 kB\nVmRSS:\t   12345 kB\nRssAnon:\t 1 kB\n");
  ASSERT_TRUE(rss);
  EXPECT_EQ(*rss, 12345);
  EXPECT_FALSE(ParseVmRssKiB("Name:\tzorv\nVmHWM:\t   99999 kB\n"));  // a kernel thread has none
  EXPECT_FALSE(ParseVmRssKiB("VmRSS:\t   12345 MB\n"));
}

TEST(ReadUsage, SeesThisProcessAndEachDescriptorItOpens) {
  auto before = ReadUsage(static_cast<int>(::getpid()));
  ASSERT_TRUE(before) << before.error().Text();
  EXPECT_GT(before->rss_kib, 0);
  EXPECT_GE(before->cpu_ms, 0);
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Taken while fd is still open; the close comes before the assertions because a failed ASSERT
  // returns at once and would leak it.
  auto after = ReadUsage(static_cast<int>(::getpid()));
  ::close(fd);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->fds, before->fds + 1);
}

TEST(ReadUsage, FailsForAProcessThatIsGone) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  // Until it is reaped, an ended child keeps its /proc entry as a zombie, so the wait must come
  // before the reading.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(ReadUsage(static_cast<int>(child)));
}

}  // namespace
}  // namespace varnolt::soak
