#include "src/platform/log_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace varnolt::platform {
namespace {

#ifndef _WIN32
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}
#endif

// "line 07 xxxxxxxxxxxxxxxxxxxxx\n": 30 bytes.
std::string Line(int n) {
  return "line " + std::string(n < 10 ? "0" : "") + std::to_string(n) + " " + std::string(21, 'x') + "\n";
}

std::string Lines(int from, int to) {
  std::string out;
  for (int n = from; n <= to; ++n) out += Line(n);
  return out;
}

TEST(LogFile, ALineThatWouldPassTheBoundMovesTheFileAsideFirst) {
  testing::TempDir dir;
  const std::string path = dir / "varnolt.log";
  auto log = LogFile::Open(path, kPrivateFileMode, 100);
  ASSERT_TRUE(log);
  for (int n = 1; n <= 3; ++n) ASSERT_FALSE((*log)->Write(Line(n)));
  EXPECT_EQ(testing::ReadText(path), Lines(1, 3));  // 90 bytes: a fourth line would pass 100
  EXPECT_FALSE(std::filesystem::exists(path + ".1"));

  ASSERT_FALSE((*log)->Write(Line(4)));
  EXPECT_EQ(testing::ReadText(path + ".1"), Lines(1, 3));
  EXPECT_EQ(testing::ReadText(path), Line(4));
  // The next move replaces the file moved before: one predecessor is kept.
  for (int n = 5; n <= 7; ++n) ASSERT_FALSE((*log)->Write(Line(n)));
  EXPECT_EQ(testing::ReadText(path + ".1"), Lines(4, 6));
  EXPECT_EQ(testing::ReadText(path), Line(7));
#ifndef _WIN32  // Windows has no modes: the state folder's access list guards the log
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(path + ".1"), 0600u);
#endif
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 2);
}

TEST(LogFile, AFileLeftPastTheBoundAndALineLongerThanItAreHandled) {
  testing::TempDir dir;
  const std::string path = dir / "varnolt.log";
  const std::string earlier = std::string(150, 'e') + "\n";
  testing::WriteText(path, earlier);
  auto log = LogFile::Open(path, kPrivateFileMode, 100);
  ASSERT_TRUE(log);
  ASSERT_FALSE((*log)->Write(Line(1)));
  EXPECT_EQ(testing::ReadText(path + ".1"), earlier);
  EXPECT_EQ(testing::ReadText(path), Line(1));

  // A line longer than the bound goes whole into a file of its own.
  const std::string longest = std::string(250, 'l') + "\n";
  ASSERT_FALSE((*log)->Write(longest));
  EXPECT_EQ(testing::ReadText(path), longest);
  ASSERT_FALSE((*log)->Write(Line(2)));
  EXPECT_EQ(testing::ReadText(path + ".1"), longest);
  EXPECT_EQ(testing::ReadText(path), Line(2));
}

TEST(LogFile, WhenTheFileCannotBeMovedAsideNoLineIsLostAndTheNextLineTriesAgain) {
  testing::TempDir dir;
  const std::string path = dir / "varnolt.log";
  // A folder that is not empty cannot be replaced by a file.
  std::filesystem::create_directories(path + ".1/in-the-way");
  auto log = LogFile::Open(path, kPrivateFileMode, 100);
  ASSERT_TRUE(log);
  for (int n = 1; n <= 5; ++n) ASSERT_FALSE((*log)->Write(Line(n)));
  EXPECT_EQ(testing::ReadText(path), Lines(1, 5));

  std::filesystem::remove_all(path + ".1");
  ASSERT_FALSE((*log)->Write(Line(6)));
  EXPECT_EQ(testing::ReadText(path + ".1"), Lines(1, 5));
  EXPECT_EQ(testing::ReadText(path), Line(6));
}

}  // namespace
}  // namespace varnolt::platform
