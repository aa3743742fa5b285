// A file for another program to read, on either system.
#include <gtest/gtest.h>

#include <filesystem>

#include "src/platform/install_files.h"
#include "tests/support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>

#include "src/platform/windows/wide.h"
#endif

namespace varnolt::platform {
namespace {

namespace fs = std::filesystem;

TEST(HeldFile, HoldsTheDataWhileItLivesAndLeavesNothingBehind) {
  testing::TempDir dir;
  auto held = HeldFile::Create(dir / "script.vbs", "text\r\n", 0644);
  ASSERT_TRUE(held) << held.error().message();
  const std::string path = (*held)->Path();
  EXPECT_EQ(fs::path(path).filename(), "script.vbs");
  EXPECT_EQ(testing::ReadText(path), "text\r\n");
#ifdef _WIN32
  // In a folder of its own, which can be neither renamed nor removed while held, and the file can be
  // opened by a reader that shares nothing (as Wine's script host opens its script).
  const std::string folder = fs::path(path).parent_path().string();
  EXPECT_NE(fs::path(folder), fs::path(dir.Path()));
  EXPECT_FALSE(MoveFileExW(windows::Widen(folder).c_str(), windows::Widen(dir / "moved").c_str(), 0));
  EXPECT_FALSE(RemoveDirectoryW(windows::Widen(folder).c_str()));
  HANDLE reader = CreateFileW(windows::Widen(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE) << GetLastError();
  if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);
#endif
  held->reset();
  EXPECT_TRUE(fs::is_empty(dir.Path()));
}

}  // namespace
}  // namespace varnolt::platform
