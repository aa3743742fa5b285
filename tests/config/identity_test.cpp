/*
 * Checks the identity a machine keeps between starts and the device code derived from it.
 * LoadOrCreateMachineID returns the stored text if there is any, and otherwise makes a random
 * identity and tries to save it in the state folder. The tests give it a temporary state folder
 * and a capturing logger, then look at the result, the file and the log together. A failed save is
 * logged but still yields a usable identity.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "src/config/device_code.h"
#include "src/config/machine_id.h"
#include "tests/support/capture_logger.h"
#include "tests/support/temp_dir.h"

namespace varnolt::config {
namespace {

Config ConfigIn(const std::string& state_dir) {
  Config cfg = DefaultConfig();
  cfg.state_dir = state_dir;
  return cfg;
}

TEST(MachineID, MadeOnceStoredPrivatelyAndReused) {
  testing::TempDir dir;
  testing::CaptureLogger log;
  Config cfg = ConfigIn(dir.Path());

  std::string first = LoadOrCreateMachineID(log, cfg);
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{32}"))) << first;
  EXPECT_EQ(testing::ReadText(cfg.MachineIDPath()), first);  // no line feed
  struct stat st {};
  ASSERT_EQ(::stat(cfg.MachineIDPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1) << "a temporary file was left";

  EXPECT_EQ(LoadOrCreateMachineID(log, cfg), first);
  // Neither creating nor reusing the identity logs anything; only a failed save does.
  EXPECT_TRUE(log.Lines().empty());
}

TEST(MachineID, StoredTextIsTrimmedAndOtherwiseUsedUnchanged) {
  struct Case {
    std::string file;
    std::string want;
  };
  const Case cases[] = {
      {"0123456789abcdef0123456789abcdef\n", "0123456789abcdef0123456789abcdef"},
      {"  \tabc \r\n", "abc"},
      {"not hex at all, still mine", "not hex at all, still mine"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    testing::CaptureLogger log;
    Config cfg = ConfigIn(dir.Path());
    testing::WriteText(cfg.MachineIDPath(), c.file);
    EXPECT_EQ(LoadOrCreateMachineID(log, cfg), c.want);
    // Trimming applies to the returned value alone, so the line feed and spaces stay in the file.
    EXPECT_EQ(testing::ReadText(cfg.MachineIDPath()), c.file) << "a readable identity is never rewritten";
  }
}

TEST(MachineID, BlankFileIsReplaced) {
  testing::TempDir dir;
  testing::CaptureLogger log;
  Config cfg = ConfigIn(dir.Path());
  testing::WriteText(cfg.MachineIDPath(), " \n\t ");
  std::string id = LoadOrCreateMachineID(log, cfg);
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(testing::ReadText(cfg.MachineIDPath()), id);
}

TEST(MachineID, UnwritableFolderLogsAndGivesANewIdentityEachStart) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes through permission bits";
  testing::TempDir dir;
  testing::CaptureLogger log;
  Config cfg = ConfigIn(dir.Path());
  // Mode 0500 allows entering and listing the folder but not adding entries, so the lookup finds
  // no identity and the save fails.
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0500), 0);
  std::string a = LoadOrCreateMachineID(log, cfg);
  std::string b = LoadOrCreateMachineID(log, cfg);
  EXPECT_NE(a, b);
  EXPECT_NE(DeviceCode(a), DeviceCode(b));
  // One line for each of the two calls, since both tried to save.
  ASSERT_EQ(log.Lines().size(), 2u);
  EXPECT_THAT(log.Lines()[0], ::testing::StartsWith("main: could not persist machine id: "));
}

TEST(MachineID, MissingFolderCannotBeWrittenEitherWay) {
  // Works as root too: a state "folder" that is a file cannot hold the identity.
  testing::TempDir dir;
  testing::CaptureLogger log;
  testing::WriteText(dir / "blocker", "");
  Config cfg = ConfigIn(dir / "blocker");
  std::string id = LoadOrCreateMachineID(log, cfg);
  EXPECT_EQ(id.size(), 32u);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_THAT(log.Lines()[0], ::testing::StartsWith("main: could not persist machine id: "));
}

TEST(MachineID, FailingRandomSourceGivesUnknownMachineAndWritesNothing) {
  testing::TempDir dir;
  testing::CaptureLogger log;
  Config cfg = ConfigIn(dir.Path());
  // The fallback must not be saved. Stored text is used unchanged, so a file holding
  // "unknown-machine" would keep that shared name, and its device code, after the random source
  // works again.
  std::string id =
      LoadOrCreateMachineID(log, cfg, [](std::span<std::uint8_t>) -> Result<void> { return Fail("no randomness"); });
  EXPECT_EQ(id, "unknown-machine");
  EXPECT_FALSE(std::filesystem::exists(cfg.MachineIDPath()));
  EXPECT_TRUE(log.Lines().empty());
}

TEST(DeviceCode, KnownValuesAndShape) {
  // Fixed pairs pin the derivation: changing it would give a machine with a stored identity a
  // different code.
  EXPECT_EQ(DeviceCode("abc"), "ZORV-7CDB-6994-ACAF");
  EXPECT_EQ(DeviceCode("unknown-machine"), "ZORV-7439-FA2F-2D39");
  const std::regex shape("ZORV-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}");
  // The identity is treated as plain bytes, so an empty one, a line feed and invalid UTF-8 still
  // give a well-formed code.
  for (std::string id : {"", "0123456789abcdef0123456789abcdef", "x\ny", "\xff\xfe"}) {
    EXPECT_TRUE(std::regex_match(DeviceCode(id), shape)) << id;
  }
  EXPECT_NE(DeviceCode("abc"), DeviceCode("abd"));
}

}  // namespace
}  // namespace varnolt::config
