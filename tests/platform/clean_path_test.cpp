// Absolute, lexically clean paths, and folders removed with what is in them, on either system.
#include <gtest/gtest.h>

#include <filesystem>

#include "src/platform/install_files.h"
#include "src/platform/paths.h"
#include "tests/support/temp_dir.h"

namespace varnolt::platform {
namespace {

namespace fs = std::filesystem;

TEST(AbsoluteCleanPath, ResolvesDotsSeparatorsAndTheCurrentFolder) {
  const std::string cwd = CurrentFolder().value();
  struct Case {
    std::string in, want;
  };
#ifdef _WIN32
  const Case cases[] = {
      {"C:\\a\\.\\b", "C:\\a\\b"},
      {"C:/a//b/", "C:\\a\\b"},
      {"C:\\a\\..\\b\\c\\..", "C:\\b"},
      {"C:\\", "C:\\"},
      {"C:/", "C:\\"},
      {"\\\\server\\share\\x\\\\y\\", "\\\\server\\share\\x\\y"},
      {"x\\y", cwd + "\\x\\y"},
      {"x/./y/", cwd + "\\x\\y"},
  };
#else
  const Case cases[] = {
      {"/a/./b", "/a/b"}, {"//a//b/", "/a/b"},   {"/a/../b/c/..", "/b"},
      {"/", "/"},         {"x/y", cwd + "/x/y"}, {"x/./y/", cwd + "/x/y"},
  };
#endif
  for (const auto& c : cases) EXPECT_EQ(AbsoluteCleanPath(c.in), c.want) << c.in;
}

TEST(RemoveTree, RemovesAFolderWithItsFilesAndFolders) {
  testing::TempDir dir;
  fs::create_directories(fs::path(dir / "tree/sub/deeper"));
  testing::WriteText(dir / "tree/top", "1");
  testing::WriteText(dir / "tree/sub/file", "2");
  testing::WriteText(dir / "tree/sub/deeper/file", "3");
  testing::WriteText(dir / "beside", "kept");
  EXPECT_FALSE(RemoveTree(dir / "tree"));
  EXPECT_FALSE(fs::exists(fs::path(dir / "tree")));
  EXPECT_EQ(testing::ReadText(dir / "beside"), "kept");
  EXPECT_FALSE(RemoveTree(dir / "tree"));  // already gone: no error
  // A single file goes too.
  EXPECT_FALSE(RemoveTree(dir / "beside"));
  EXPECT_FALSE(fs::exists(fs::path(dir / "beside")));
}

}  // namespace
}  // namespace varnolt::platform
