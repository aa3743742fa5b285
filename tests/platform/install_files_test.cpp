/*
 * Runs the helpers for copying, removing and holding files and for starting programs against real
 * files and real child processes, mostly inside a scratch folder that a test makes for itself. A
 * test sets up the files, makes the call and then reads contents, permission bits and directory
 * entries back, so what is left on disk counts as much as the returned value. The copy and the
 * removals return something only on failure, while creating a held file and running a program
 * return a value on success.
 */
#include "src/platform/install_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>

#include "src/platform/process.h"
#include "tests/support/agent_window.h"
#include "tests/support/process.h"
#include "tests/support/recording_program.h"
#include "tests/support/temp_dir.h"

namespace varnolt::platform {
namespace {

namespace fs = std::filesystem;

// Gives 0 when stat fails, so a missing file shows up as a wrong mode in the comparison. The mask
// drops the file type: 0100755 becomes 0755.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(CopyFileReplacing, ReplacesTheTargetWholeAndGivesItTheMode) {
  testing::TempDir dir;
  // 200,003 bytes against the target's 300,000: writing over the old file without shortening it
  // would leave 99,997 old bytes at the end.
  testing::WriteText(dir / "source", std::string(200000, 'x') + "end");
  testing::WriteText(dir / "target", std::string(300000, 'o'));  // longer: must be truncated
  ::chmod((dir / "target").c_str(), 0600);
  // The target starts at 0600, so 0755 afterwards cannot be left over from the old file.
  ASSERT_EQ(CopyFileReplacing(dir / "source", dir / "target", 0755), std::nullopt);
  EXPECT_EQ(testing::ReadText(dir / "target"), testing::ReadText(dir / "source"));
  EXPECT_EQ(ModeOf(dir / "target"), 0755u);
}

TEST(CopyFileReplacing, NamesTheStepThatFailed) {
  testing::TempDir dir;
  testing::WriteText(dir / "source", "data");
  fs::create_directory(dir / "folder");
  struct Case {
    std::string source, target;
    CopyFailure::Step step;
    std::errc code;
  };
  // On Linux a folder can be opened for reading and only the read fails, so the third row gets
  // past kOpenSource and stops at kCopy.
  const Case cases[] = {
      {dir / "missing", dir / "target", CopyFailure::Step::kOpenSource, std::errc::no_such_file_or_directory},
      {dir / "source", dir / "folder", CopyFailure::Step::kReplaceTarget, std::errc::is_a_directory},
      {dir / "folder", dir / "target", CopyFailure::Step::kCopy, std::errc::is_a_directory},  // unreadable midway
      {dir / "source", dir / "no/such/target", CopyFailure::Step::kOpenTarget, std::errc::no_such_file_or_directory},
  };
  for (const auto& c : cases) {
    auto failure = CopyFileReplacing(c.source, c.target, 0755);
    ASSERT_TRUE(failure) << c.target;
    EXPECT_EQ(failure->step, c.step) << c.target;
    EXPECT_EQ(failure->code, c.code) << c.target;
  }
  EXPECT_FALSE(fs::exists(dir / "target"));  // a failed copy creates no target
  // The two entries are source and folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 2)
      << "a temporary file was left";
}

TEST(CopyFileReplacing, ARunningProgramIsReplacedBesideItAndAFailedCopyLeavesTheOldOneWhole) {
  testing::TempDir dir;
  const std::string target = dir / "program";
  fs::copy_file("/bin/sleep", target);
  ::chmod(target.c_str(), 0755);
  testing::Child running(target, {"30"}, {}, dir.Path());
  // The kernel sets comm to the file's name at exec, so this waits until the target itself is
  // being executed.
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return testing::ReadText("/proc/" + std::to_string(running.Pid()) + "/comm") == "program\n"; }));
  testing::WriteText(dir / "new", "#!/bin/sh\nexit 0\n");
  // Linux refuses to open a running executable for writing, so the copy can only succeed by
  // putting a new file at the name.
  ASSERT_EQ(CopyFileReplacing(dir / "new", target, 0755), std::nullopt)
      << "a program running from the target blocks no copy";
  EXPECT_EQ(testing::ReadText(target), "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(ModeOf(target), 0755u);
  running.Signal(SIGKILL);
  running.Wait();

  // A source that cannot be read to its end: the old file stays as it was.
  fs::create_directory(dir / "unreadable");
  auto failure = CopyFileReplacing(dir / "unreadable", target, 0755);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->step, CopyFailure::Step::kCopy);
  // The old content is by now the script from the first copy, not the sleep binary.
  EXPECT_EQ(testing::ReadText(target), "#!/bin/sh\nexit 0\n");
}

TEST(RemoveTree, RemovesEverythingInsideButNothingALinkPointsTo) {
  testing::TempDir dir;
  fs::create_directories(dir / "tree/sub");
  fs::create_directory(dir / "outside");
  testing::WriteText(dir / "outside/keep", "kept");
  testing::WriteText(dir / "tree/sub/file", "gone");
  // A removal that followed this link would delete outside/keep.
  fs::create_directory_symlink(dir / "outside", dir / "tree/link");
  EXPECT_FALSE(RemoveTree(dir / "tree"));
  EXPECT_FALSE(Exists(dir / "tree"));
  EXPECT_EQ(testing::ReadText(dir / "outside/keep"), "kept");
  EXPECT_FALSE(RemoveTree(dir / "tree"));  // already gone: no error
  EXPECT_FALSE(RemoveFile(dir / "tree"));
}

TEST(HeldFile, WritesAFreshFileAndNeverWritesThroughALinkPutAtItsName) {
  testing::TempDir dir;
  testing::WriteText(dir / "victim", "untouched");
  fs::create_symlink(dir / "victim", dir / "script");
  // Opening the taken name for writing would follow the link and overwrite victim, so the link
  // itself has to give way.
  auto held = HeldFile::Create(dir / "script", "new text", 0644);
  ASSERT_TRUE(held);
  EXPECT_EQ((*held)->Path(), dir / "script");
  EXPECT_FALSE(fs::is_symlink(dir / "script"));
  EXPECT_EQ(testing::ReadText(dir / "script"), "new text");
  EXPECT_EQ(testing::ReadText(dir / "victim"), "untouched");
  // Destroying the held object deletes its file.
  held->reset();
  EXPECT_FALSE(fs::exists(dir / "script"));
  EXPECT_EQ(testing::ReadText(dir / "victim"), "untouched");
}

TEST(RunAndWait, PassesEachArgumentWholeAndGivesTheExitStatus) {
  testing::TempDir dir;
  for (int status : {0, 3}) {
    testing::RecordingProgram tool(dir.Path(), "tool" + std::to_string(status), status);
    // A shell would split the first, drop the second, expand the third and cut the last at its
    // semicolon and pipe.
    const std::vector<std::string> args = {"two words", "", "$HOME", "a\"b;c|d"};
    auto got = RunAndWait(tool.Path(), args);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, status);
    EXPECT_EQ(tool.Args(), args);
  }
}

TEST(RunAndWait, ReportsAProgramThatCannotStartAndOneEndedByASignal) {
  auto missing = RunAndWait("zorv-no-such-program", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

  // The shell signals itself, so it has no exit status of its own; with SIGTERM as 15 the result
  // is 143.
  const std::vector<std::string> args = {"-c", "kill -TERM $$"};
  auto killed = RunAndWait("sh", args);  // a bare name is looked up in PATH
  ASSERT_TRUE(killed);
  EXPECT_EQ(*killed, 128 + SIGTERM);
}

}  // namespace
}  // namespace varnolt::platform
