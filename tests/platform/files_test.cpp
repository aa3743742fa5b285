#include "src/platform/files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "src/platform/paths.h"
#include "tests/support/temp_dir.h"

namespace varnolt::platform {
namespace {

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(Files, AtomicWriteReplacesWholeWithTheModeAndLeavesNoTemporary) {
  testing::TempDir dir;
  const std::string path = dir / "state";
  ASSERT_FALSE(WriteFileAtomic(path, "first, a longer text", kPrivateFileMode));
  ASSERT_FALSE(WriteFileAtomic(path, "second", kPrivateFileMode));
  EXPECT_EQ(testing::ReadText(path), "second");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);
}

// A writer killed between creating its temporary file and the rename leaves the file behind; the
// next write of the same target removes it once it is clearly stale, and touches nothing else.
TEST(Files, AtomicWriteSweepsStaleTemporariesOfItsTarget) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  const struct {
    const char* name;
    bool old;
    bool stays;
  } files[] = {
      {".lang.tmp-AbC123", true, false},  // left by a killed writer of lang
      {".lang.tmp-XyZ789", false, true},  // a writer of lang may be busy with it right now
      {".terms.tmp-AbC123", true, true},  // another target's
      {".lang.tmp-AbC1234", true, true},  // not a name this code makes
      {"lang.tmp-AbC123", true, true},
  };
  for (const auto& f : files) {
    testing::WriteText(dir / f.name, "x");
    if (f.old) fs::last_write_time(dir / f.name, old_time);
  }
  ASSERT_FALSE(WriteFileAtomic(dir / "lang", "hi\n", kPrivateFileMode));
  EXPECT_EQ(testing::ReadText(dir / "lang"), "hi\n");
  for (const auto& f : files) EXPECT_EQ(fs::exists(dir / f.name), f.stays) << f.name;
}

TEST(Files, AtomicWriteIntoAMissingFolderFailsAndLeavesNothing) {
  testing::TempDir dir;
  EXPECT_TRUE(WriteFileAtomic(dir / "missing/state", "x", kPrivateFileMode));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 0);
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

// A disk that fills up part way through a line: the line is cut, and the next one must still
// start on a line of its own. A file size limit plays the full disk (a write past it stops short).
TEST(Files, AppendAfterAFailedWriteStartsANewLine) {
  testing::TempDir dir;
  const std::string path = dir / "log";
  auto f = AppendFile::Open(path, kPrivateFileMode);
  ASSERT_TRUE(f);
  ASSERT_FALSE((*f)->Write("first line\n"));

  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 16;  // "first line\n" and five bytes more
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool failed = static_cast<bool>((*f)->Write("second line\n"));
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &previous, nullptr), 0);
  EXPECT_TRUE(failed);

  ASSERT_FALSE((*f)->Write("third line\n"));
  ASSERT_FALSE((*f)->Write("fourth line\n"));
  EXPECT_EQ(testing::ReadText(path), "first line\nsecon\nthird line\nfourth line\n");
}

}  // namespace
}  // namespace varnolt::platform
