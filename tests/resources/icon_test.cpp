// The committed icon file: six images, 16 to 256 pixels square, each a 32-bit PNG.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/support/temp_dir.h"

namespace varnolt {
namespace {

// The macro has to be a string naming the test data directory; the icon is found two levels above
// it.
const std::string kIcon = std::string(VARNOLT_TESTDATA_DIR) + "/../../resources/windows/zorv-varnolt.ico";

// Reads up to four bytes, lowest first, by starting at the last one: 20 00 in hex gives 32.
// Reading past the end throws through at() instead of returning garbage.
uint32_t Le(const std::string& b, std::size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b.at(at + static_cast<std::size_t>(i)));
  return v;
}
// PNG stores its numbers highest byte first, unlike the icon directory around it.
uint32_t Be32(const std::string& b, std::size_t at) {
  uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(b.at(at + i));
  return v;
}

TEST(WindowsIcon, SixSquarePngImagesOf32BitsFrom16To256) {
  const std::string ico = testing::ReadText(kIcon);
  ASSERT_GE(ico.size(), 6u);
  EXPECT_EQ(Le(ico, 0, 2), 0u);  // reserved
  EXPECT_EQ(Le(ico, 2, 2), 1u);  // an icon, not a cursor
  ASSERT_EQ(Le(ico, 4, 2), 6u);
  const uint32_t sizes[] = {16, 32, 48, 64, 128, 256};
  for (std::size_t i = 0; i < 6; ++i) {
    // The header takes 6 bytes and each directory entry 16, so image 2 has its entry at 38.
    const std::size_t entry = 6 + 16 * i;
    const uint32_t width = Le(ico, entry, 1) == 0 ? 256 : Le(ico, entry, 1);  // 0 stands for 256
    const uint32_t height = Le(ico, entry + 1, 1) == 0 ? 256 : Le(ico, entry + 1, 1);
    EXPECT_EQ(width, sizes[i]);
    EXPECT_EQ(height, sizes[i]);
    EXPECT_EQ(Le(ico, entry + 6, 2), 32u) << "bits per pixel of image " << i;
    const uint32_t length = Le(ico, entry + 8, 4), offset = Le(ico, entry + 12, 4);
    // Added in 64 bits, as the sum of two 32-bit values could wrap and seem to fit.
    ASSERT_LE(uint64_t{offset} + length, ico.size());
    const std::string png = ico.substr(offset, length);
    ASSERT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n") << "image " << i << " is stored as PNG";
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    // The signature takes 8 bytes and the chunk's length and type 4 each, so the width is at 16
    // and the height at 20.
    EXPECT_EQ(Be32(png, 16), sizes[i]);
    EXPECT_EQ(Be32(png, 20), sizes[i]);
    EXPECT_EQ(static_cast<unsigned char>(png.at(24)), 8) << "bits per channel";
    EXPECT_EQ(static_cast<unsigned char>(png.at(25)), 6) << "colour type RGBA";
  }
}

}  // namespace
}  // namespace varnolt
