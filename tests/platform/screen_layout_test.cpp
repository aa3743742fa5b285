// The placing of monitors into the virtual screen's frame, the copy of one monitor's pixels into it
// (the Windows Desktop Duplication capture's arithmetic) and the pointer drawn over it, on every system.
#include "src/platform/screen_layout.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <vector>

namespace varnolt::platform {
namespace {

TEST(ScreenLayoutTest, BoundingRectHoldsEveryMonitor) {
  struct Case {
    const char* name;
    std::vector<ScreenRect> rects;
    ScreenRect bounds;
  };
  for (const Case& c : {
           Case{"none", {}, {}},
           Case{"one", {{0, 0, 1920, 1080}}, {0, 0, 1920, 1080}},
           // The primary monitor is at (0,0); one to its left has negative coordinates.
           Case{"left of primary", {{0, 0, 1920, 1080}, {-1280, 200, 1280, 1024}}, {-1280, 0, 3200, 1224}},
           Case{"above and right", {{0, 0, 1920, 1080}, {1920, -600, 800, 600}}, {0, -600, 2720, 1680}},
           Case{"mirrored", {{0, 0, 1024, 768}, {0, 0, 1024, 768}}, {0, 0, 1024, 768}},
           Case{"empty ones ignored", {{-5000, -5000, 0, 10}, {10, 20, 30, 40}, {900, 900, 5, -1}}, {10, 20, 30, 40}},
           Case{"wider than an int", {{INT_MIN, 0, 10, 10}, {INT_MAX - 10, 0, 10, 10}}, {}},
       }) {
    EXPECT_EQ(BoundingRect(c.rects), c.bounds) << c.name;
  }
}

TEST(ScreenLayoutTest, PlaceInFrameIsRelativeToTheVirtualScreensTopLeft) {
  const ScreenRect virtual_screen{-1280, -200, 3200, 1280};
  EXPECT_EQ(PlaceInFrame({0, 0, 1920, 1080}, virtual_screen), (ScreenRect{1280, 200, 1920, 1080}));
  EXPECT_EQ(PlaceInFrame({-1280, -200, 1280, 1024}, virtual_screen), (ScreenRect{0, 0, 1280, 1024}));
}

TEST(ScreenLayoutTest, CoversWithoutGapsFindsAreasNoMonitorShows) {
  struct Case {
    const char* name;
    std::vector<ScreenRect> rects;
    bool covered;
  };
  for (const Case& c : {
           Case{"one monitor", {{0, 0, 100, 50}}, true},
           Case{"side by side", {{0, 0, 60, 50}, {60, 0, 40, 50}}, true},
           Case{"different heights", {{0, 0, 60, 50}, {60, 0, 40, 30}}, false},
           Case{"a pixel apart", {{0, 0, 59, 50}, {60, 0, 40, 50}}, false},
           Case{"overlapping", {{0, 0, 70, 50}, {30, 0, 70, 50}}, true},
           Case{"four quadrants", {{0, 0, 50, 25}, {50, 0, 50, 25}, {0, 25, 50, 25}, {50, 25, 50, 25}}, true},
           Case{"three quadrants", {{0, 0, 50, 25}, {50, 0, 50, 25}, {0, 25, 50, 25}}, false},
           Case{"none", {}, false},
       }) {
    EXPECT_EQ(CoversWithoutGaps(c.rects, {0, 0, 100, 50}), c.covered) << c.name;
  }
  EXPECT_TRUE(CoversWithoutGaps({}, {}));  // an empty screen has no gaps
}

// A frame whose every byte is `fill`, of size pixels with stride bytes a row.
std::vector<std::uint8_t> Frame(ScreenSize size, std::size_t stride, std::uint8_t fill) {
  return std::vector<std::uint8_t>(stride * static_cast<std::size_t>(size.height), fill);
}

const std::uint8_t* Pixel(const std::vector<std::uint8_t>& frame, std::size_t stride, int x, int y) {
  return &frame[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4];
}

TEST(ScreenLayoutTest, CopyIntoFramePlacesPixelsWithTheFourthByteCleared) {
  // A 3x2 source whose rows are 16 bytes apart (4 bytes of pitch padding, as a mapped texture has),
  // pixel (x, y) = {x, y, 7, 0xff}, padding 0xee.
  constexpr std::size_t kPitch = 16;
  std::vector<std::uint8_t> source(kPitch * 2, 0xee);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) {
      std::uint8_t* p = &source[static_cast<std::size_t>(y) * kPitch + static_cast<std::size_t>(x) * 4];
      p[0] = static_cast<std::uint8_t>(x), p[1] = static_cast<std::uint8_t>(y), p[2] = 7, p[3] = 0xff;
    }
  }
  const ScreenSize size{5, 4};
  constexpr std::size_t kStride = 5 * 4 + 8;
  struct Case {
    const char* name;
    ScreenRect at;
  };
  for (const Case& c : {
           Case{"inside", {1, 1, 3, 2}},
           Case{"at the top-left corner", {0, 0, 3, 2}},
           Case{"past the right edge", {3, 2, 3, 2}},
           Case{"past the top-left", {-2, -1, 3, 2}},
           Case{"wholly outside", {5, 0, 3, 2}},
       }) {
    auto frame = Frame(size, kStride, 0xab);
    CopyIntoFrame(source.data(), kPitch, c.at, frame, kStride, size);
    for (int y = 0; y < size.height; ++y) {
      for (int x = 0; x < size.width; ++x) {
        const std::uint8_t* p = Pixel(frame, kStride, x, y);
        const int sx = x - c.at.left;
        const int sy = y - c.at.top;
        if (sx >= 0 && sx < 3 && sy >= 0 && sy < 2) {
          EXPECT_EQ(p[0], sx) << c.name << " at " << x << "," << y;
          EXPECT_EQ(p[1], sy) << c.name << " at " << x << "," << y;
          EXPECT_EQ(p[2], 7) << c.name << " at " << x << "," << y;
          EXPECT_EQ(p[3], 0) << c.name << " at " << x << "," << y;
        } else {
          EXPECT_EQ(p[0] & p[1] & p[2] & p[3], 0xab) << c.name << ": not copied to " << x << "," << y;
        }
      }
      // The row's padding is not the copy's to write.
      for (std::size_t i = 20; i < kStride; ++i) {
        EXPECT_EQ(frame[static_cast<std::size_t>(y) * kStride + i], 0xab) << c.name << " row " << y;
      }
    }
  }
}

TEST(ScreenLayoutTest, ClearFramePaintsEveryPixelBlackAndLeavesThePadding) {
  const ScreenSize size{3, 2};
  constexpr std::size_t kStride = 3 * 4 + 4;
  auto frame = Frame(size, kStride, 0xab);
  ClearFrame(frame, kStride, size);
  for (std::size_t i = 0; i < frame.size(); ++i) {
    EXPECT_EQ(frame[i], i % kStride < 12 ? 0 : 0xab) << "byte " << i;
  }
}

}  // namespace
}  // namespace varnolt::platform

namespace varnolt::platform {
namespace {

TEST(ScreenLayoutTest, DrawCursorBlendsTheImageOverTheFrameWithinItsBounds) {
  // An 8x6 frame of grey 100 with a 4th byte of 7 and 4 bytes of padding per row.
  constexpr ScreenSize kSize{8, 6};
  constexpr std::size_t kStride = 8 * 4 + 4;
  std::vector<std::uint8_t> frame(kStride * 6);
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 8; ++x) {
      std::uint8_t* p = &frame[static_cast<std::size_t>(y) * kStride + static_cast<std::size_t>(x) * 4];
      p[0] = p[1] = p[2] = 100;
      p[3] = 7;
    }
    for (std::size_t i = 32; i < kStride; ++i) frame[static_cast<std::size_t>(y) * kStride + i] = 0xee;
  }
  const auto pixel = [&](int x, int y) {
    const std::uint8_t* p = &frame[static_cast<std::size_t>(y) * kStride + static_cast<std::size_t>(x) * 4];
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  // 3x3 at (-1, 4): its left column and bottom row fall outside the frame. Opaque red, white at
  // half alpha (premultiplied), and clear pixels.
  const std::vector<std::uint32_t> image = {
      0xffff0000, 0xffff0000, 0x80808080,  //
      0xffff0000, 0x00000000, 0x80808080,  //
      0xffff0000, 0xffff0000, 0xffff0000,  //
  };
  DrawCursor({-1, 4, 3, 3, image}, frame, kStride, kSize);
  EXPECT_EQ(pixel(0, 4), (std::vector<int>{0, 0, 255, 7}));      // opaque red, 4th byte kept
  EXPECT_EQ(pixel(1, 4), (std::vector<int>{178, 178, 178, 7}));  // 128 + 100 * 127 / 255
  EXPECT_EQ(pixel(0, 5), (std::vector<int>{100, 100, 100, 7}));  // clear
  EXPECT_EQ(pixel(1, 5), (std::vector<int>{178, 178, 178, 7}));
  EXPECT_EQ(pixel(2, 4), (std::vector<int>{100, 100, 100, 7}));  // beyond the cursor
  EXPECT_EQ(pixel(0, 3), (std::vector<int>{100, 100, 100, 7}));
  for (int y = 0; y < 6; ++y) {
    for (std::size_t i = 32; i < kStride; ++i) ASSERT_EQ(frame[static_cast<std::size_t>(y) * kStride + i], 0xee);
  }

  // Nowhere near the frame, or an image shorter than its size: nothing drawn.
  const std::vector<std::uint8_t> before = frame;
  DrawCursor({INT_MAX - 1, INT_MAX - 1, 3, 3, image}, frame, kStride, kSize);
  DrawCursor({INT_MIN, 0, 3, 3, image}, frame, kStride, kSize);
  DrawCursor({2, 2, 4, 4, image}, frame, kStride, kSize);
  EXPECT_EQ(frame, before);
}

}  // namespace
}  // namespace varnolt::platform
