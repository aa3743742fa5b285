#include "src/platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "src/platform/paths.h"
#include "tests/support/temp_dir.h"

namespace varnolt::platform {
namespace {

unsigned ModeOf(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(Files, AtomicWriteReplacesWholeWithTheModeAndLeavesNoTemporary) {
  testing::TempDir dir;
  const std::string path = dir / "state";
  ASSERT_FALSE(WriteFileAtomic(path, "first, a longer text", kPrivateFileMode));
  ASSERT_FALSE(WriteFileAtomic(path, "second", kPrivateFileMode));
  EXPECT_EQ(testing::ReadText(path), "second");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(Files, AtomicWriteIntoAMissingFolderFailsAndLeavesNothing) {
  testing::TempDir dir;
  EXPECT_TRUE(WriteFileAtomic(dir / "missing/state", "x", kPrivateFileMode));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0);
}

TEST(Files, AppendFileCreatesPrivatelyAndAppends) {
  testing::TempDir dir;
  const std::string path = dir / "log";
  for (const char* line : {"one\n", "two\n"}) {
    auto f = AppendFile::Open(path, kPrivateFileMode);
    ASSERT_TRUE(f);
    ASSERT_FALSE((*f)->Write(line));
  }
  EXPECT_EQ(testing::ReadText(path), "one\ntwo\n");
  EXPECT_EQ(ModeOf(path), 0600u);
}

TEST(Files, CreateFoldersMakesParentsWith0755AndRefusesAFile) {
  testing::TempDir dir;
  ::umask(022);
  ASSERT_FALSE(CreateFolders(dir / "a/b/c"));
  EXPECT_EQ(ModeOf(dir / "a"), 0755u);
  EXPECT_EQ(ModeOf(dir / "a/b/c"), 0755u);
  EXPECT_FALSE(CreateFolders(dir / "a/b/c"));  // already there
  testing::WriteText(dir / "f", "");
  EXPECT_EQ(CreateFolders(dir / "f/g"), std::errc::not_a_directory);
}

TEST(Files, ReadFileHonoursItsLimit) {
  testing::TempDir dir;
  testing::WriteText(dir / "f", std::string(100, 'a'));
  EXPECT_EQ(ReadFile(dir / "f", 100).value(), std::string(100, 'a'));
  EXPECT_EQ(ReadFile(dir / "f", 99).error(), std::errc::file_too_large);
  EXPECT_EQ(ReadFile(dir / "none").error(), std::errc::no_such_file_or_directory);
}

TEST(Paths, FolderAndJoin) {
  EXPECT_EQ(FolderOf("/a/b/c"), "/a/b");
  EXPECT_EQ(FolderOf("/c"), "/");
  EXPECT_EQ(FolderOf("c"), ".");
  EXPECT_EQ(JoinPath("/a", "b"), "/a/b");
  EXPECT_EQ(JoinPath("/a/", "b"), "/a/b");
  EXPECT_EQ(JoinPath("", "b"), "b");
}

}  // namespace
}  // namespace varnolt::platform
