// The screen capture's portable rules on every system, and on Windows the capture Open picks and the
// GDI one (run under Wine by scripts/test --windows). The X11 capture has its own suite against Xvfb.
#include "src/platform/screen_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace varnolt::platform {
namespace {

TEST(ScreenCaptureTest, FitsFrameNeedsRoomForEveryRowAndAWideEnoughStride) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  struct Case {
    ScreenSize size;
    std::size_t bytes;
    std::size_t stride;
    bool fits;
  };
  for (const Case c : {
           Case{{4, 3}, 48, 16, true},                                // tight
           Case{{4, 3}, 47, 16, false},                               // one byte short
           Case{{4, 3}, 56, 20, true},                                // padded rows; the last needs no padding
           Case{{4, 3}, 55, 20, false}, Case{{4, 3}, 48, 12, false},  // stride shorter than a row
           Case{{4, 1}, 16, 1000, true},  // one row: the stride does not matter beyond the row
           Case{{0, 3}, 48, 16, false},   // empty image
           Case{{4, -1}, 48, 16, false}, Case{{4, 3}, kMax, kMax, false},  // stride * rows overflows
           Case{{4, 3}, 15, 16, false},                                    // smaller than a row
       }) {
    EXPECT_EQ(FitsFrame(c.size, c.bytes, c.stride), c.fits)
        << c.size.width << "x" << c.size.height << " in " << c.bytes << " bytes, stride " << c.stride;
  }
}

#ifdef _WIN32
bool UnderWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// Needs a desktop with a picture: on Windows the signed-in user's; under Wine one on an X display
// (scripts/test --windows gives these cases a prefix of their own on a private Xvfb). Wine without
// a display (its null driver) has a 1024x768 screen whose device context GetDC hands out but
// BitBlt cannot read: every capture fails there.
//
// Open with the default options takes Desktop Duplication where it can be had and GDI elsewhere:
// Wine's DXGI makes no duplication, so there it must be GDI, as it must be with duplication off.
TEST(GdiCaptureTest, CapturesTheVirtualScreen) {
  struct Case {
    const char* name;
    ScreenCaptureOptions options;
    std::vector<ScreenCapture::Method> methods;  // what Open may choose
    COLORREF colour;  // drawn on the screen: one per case, so that no case sees the last one's
  };
  const std::vector<ScreenCapture::Method> by_default =
      UnderWine() ? std::vector{ScreenCapture::Method::kGdi}
                  : std::vector{ScreenCapture::Method::kDxgi, ScreenCapture::Method::kGdi};
  for (const Case& c : {
           Case{"default options", {}, by_default, RGB(255, 0, 0)},
           Case{"desktop duplication off",
                {.display = {}, .allow_shared_memory = true, .allow_desktop_duplication = false},
                {ScreenCapture::Method::kGdi},
                RGB(0, 0, 255)},
       }) {
    SCOPED_TRACE(c.name);
    auto capture = ScreenCapture::Open(c.options);
    ASSERT_TRUE(capture.has_value()) << capture.error().text;
    const ScreenSize size = (*capture)->Size();
    EXPECT_EQ(size, (ScreenSize{GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)}));
    EXPECT_GT(size.width, 0);
    EXPECT_GT(size.height, 0);
    const ScreenCapture::Method method = (*capture)->CaptureMethod();
    EXPECT_NE(std::find(c.methods.begin(), c.methods.end(), method), c.methods.end()) << MethodName(method);
    std::printf("%s: %s capture of %dx%d\n", c.name, MethodName(method), size.width, size.height);

    const std::size_t stride = static_cast<std::size_t>(size.width) * 4 + 8;
    std::vector<std::uint8_t> frame(stride * static_cast<std::size_t>(size.height), 0xab);
    auto captured = (*capture)->Capture(frame, stride);
    ASSERT_TRUE(captured.has_value()) << captured.error().text;
    // The padding after each row is not the capture's to write, and every pixel's 4th byte is 0.
    for (int y = 0; y < size.height; ++y) {
      const auto* row = &frame[static_cast<std::size_t>(y) * stride];
      const auto* pad = row + static_cast<std::size_t>(size.width) * 4;
      ASSERT_TRUE(std::all_of(pad, pad + 8, [](std::uint8_t b) { return b == 0xab; })) << "row " << y;
      for (int x = 0; x < size.width; ++x) ASSERT_EQ(row[x * 4 + 3], 0) << "pixel " << x << "," << y;
    }

    // What is painted on the screen is what the capture shows: a square drawn into the screen's
    // device context at the virtual screen's top-left corner.
    const COLORREF colour = c.colour;
    HDC screen = GetDC(nullptr);
    ASSERT_NE(screen, nullptr);
    HBRUSH brush = CreateSolidBrush(colour);
    const RECT square{GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
                      GetSystemMetrics(SM_XVIRTUALSCREEN) + 16, GetSystemMetrics(SM_YVIRTUALSCREEN) + 16};
    FillRect(screen, &square, brush);
    DeleteObject(brush);
    ReleaseDC(nullptr, screen);
    // A duplication hands the change over once the compositor has shown it: a few frames later at
    // most. GDI reads it at once.
    const std::uint8_t* pixel = &frame[8 * stride + 8 * 4];
    for (int attempt = 0; attempt < 40; ++attempt) {
      ASSERT_TRUE((*capture)->Capture(frame, stride).has_value());
      if (pixel[0] == GetBValue(colour) && pixel[1] == GetGValue(colour) && pixel[2] == GetRValue(colour)) break;
      if (method == ScreenCapture::Method::kGdi) break;
      Sleep(50);
    }
    EXPECT_EQ(pixel[0], GetBValue(colour));  // blue
    EXPECT_EQ(pixel[1], GetGValue(colour));  // green
    EXPECT_EQ(pixel[2], GetRValue(colour));  // red
    EXPECT_EQ(pixel[3], 0);

    std::vector<std::uint8_t> small(16);
    auto refused = (*capture)->Capture(small, 4);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, CaptureError::Kind::kBadBuffer);
  }
}

// With the pointer asked for, the picture differs from a plain one only where the pointer is, and
// every pixel's 4th byte stays 0. (Whether a pointer shows at all is the system's: Wine on a bare X
// server may show none, so that a drawn pointer is reported, not required.)
TEST(GdiCaptureTest, DrawsThePointerOnlyWhereItIs) {
  auto plain = ScreenCapture::Open({.display = {}, .allow_shared_memory = true, .allow_desktop_duplication = false});
  auto with_pointer = ScreenCapture::Open({.display = {},
                                           .allow_shared_memory = true,
                                           .allow_desktop_duplication = false,
                                           .cursor = ScreenCaptureOptions::Cursor::kDrawn});
  ASSERT_TRUE(plain.has_value() && with_pointer.has_value());
  const ScreenSize size = (*plain)->Size();
  const int left = GetSystemMetrics(SM_XVIRTUALSCREEN);
  const int top = GetSystemMetrics(SM_YVIRTUALSCREEN);
  SetCursorPos(left + size.width / 2, top + size.height / 2);
  POINT at{};
  ASSERT_NE(GetCursorPos(&at), 0);
  const std::size_t stride = static_cast<std::size_t>(size.width) * 4;
  std::vector<std::uint8_t> a(stride * static_cast<std::size_t>(size.height));
  std::vector<std::uint8_t> b(a.size());
  ASSERT_TRUE((*plain)->Capture(a, stride).has_value());
  ASSERT_TRUE((*with_pointer)->Capture(b, stride).has_value());
  int drawn = 0;
  for (int y = 0; y < size.height; ++y) {
    for (int x = 0; x < size.width; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4;
      ASSERT_EQ(b[i + 3], 0) << "pixel " << x << "," << y;
      if (std::memcmp(&a[i], &b[i], 3) == 0) continue;
      const bool close = std::abs(x + left - at.x) <= 256 && std::abs(y + top - at.y) <= 256;
      ASSERT_TRUE(close) << "pixel " << x << "," << y << " changed away from the pointer at " << at.x << "," << at.y;
      ++drawn;
    }
  }
  std::printf("pointer at %ld,%ld: %d pixels drawn\n", at.x, at.y, drawn);
}
#endif

}  // namespace
}  // namespace varnolt::platform
