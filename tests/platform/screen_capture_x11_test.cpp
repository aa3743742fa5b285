// The X11 screen capture against a real X server: an Xvfb started for this suite on a free display,
// a known picture drawn into its root window through a second connection, and the capture compared
// pixel by pixel, through shared memory and through GetImage.
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/platform/screen_capture.h"
#include "tests/platform/xvfb.h"

namespace varnolt::platform {
namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;

// The test picture: every pixel differs from its neighbours in some channel, so a shifted row or
// column, a wrong stride or swapped channels all show.
struct Rgb {
  std::uint8_t r, g, b;
};
Rgb Pattern(int x, int y, int seed) {
  return {static_cast<std::uint8_t>(x * 3 + y * 5 + seed), static_cast<std::uint8_t>(y + seed * 7),
          static_cast<std::uint8_t>(x ^ seed)};
}

// Draws into the root window with PutImage through a connection of its own, and waits until the
// server has done it.
void DrawPicture(const std::string& display, int left, int top, int width, int height, int seed) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, screen->root, 0, nullptr);
  constexpr int kRowsPerRequest = 32;  // well under the core protocol's request size limit
  std::vector<std::uint8_t> data;
  for (int y0 = 0; y0 < height; y0 += kRowsPerRequest) {
    const int rows = std::min(kRowsPerRequest, height - y0);
    data.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(rows) * 4, 0);
    for (int y = 0; y < rows; ++y) {
      for (int x = 0; x < width; ++x) {
        const Rgb p = Pattern(left + x, top + y0 + y, seed);
        std::uint8_t* px =
            &data[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4];
        px[0] = p.b;
        px[1] = p.g;
        px[2] = p.r;
      }
    }
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, gc, static_cast<std::uint16_t>(width),
                  static_cast<std::uint16_t>(rows), static_cast<std::int16_t>(left),
                  static_cast<std::int16_t>(top + y0), 0, screen->root_depth, static_cast<std::uint32_t>(data.size()),
                  data.data());
  }
  // A round trip: every request before it has been carried out.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);
}

class X11CaptureTest : public testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() { server = new std::optional<x11_test::Xvfb>(x11_test::Xvfb::Start(kWidth, kHeight)); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server->has_value()) << "Xvfb did not start (scripts/setup installs it)"; }

  static const std::string& Display() { return (*server)->Display(); }

  // Checks that the captured frame shows the pattern with seed inside the rectangle and
  // outside_seed elsewhere.
  static void ExpectPicture(std::span<const std::uint8_t> frame, std::size_t stride, int seed, int outside_seed,
                            int left, int top, int width, int height) {
    int wrong = 0;
    for (int y = 0; y < kHeight && wrong < 5; ++y) {
      for (int x = 0; x < kWidth && wrong < 5; ++x) {
        const bool inside = x >= left && x < left + width && y >= top && y < top + height;
        const Rgb want = Pattern(x, y, inside ? seed : outside_seed);
        const std::uint8_t* got = &frame[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4];
        if (got[0] != want.b || got[1] != want.g || got[2] != want.r) {
          ADD_FAILURE() << "pixel (" << x << ", " << y << ") is BGR " << int{got[0]} << "," << int{got[1]} << ","
                        << int{got[2]} << ", want " << int{want.b} << "," << int{want.g} << "," << int{want.r};
          ++wrong;
        }
      }
    }
  }

  static inline std::optional<x11_test::Xvfb>* server = nullptr;
};

TEST_P(X11CaptureTest, CapturesWhatTheRootWindowShows) {
  const bool shared_memory = GetParam();
  auto capture = ScreenCapture::Open({.display = Display(), .allow_shared_memory = shared_memory});
  ASSERT_TRUE(capture.has_value()) << capture.error().text;
  EXPECT_EQ((*capture)->Size(), (ScreenSize{kWidth, kHeight}));
  EXPECT_EQ((*capture)->CaptureMethod(),
            shared_memory ? ScreenCapture::Method::kX11SharedMemory : ScreenCapture::Method::kX11GetImage);

  // Rows wider than the image, with a guard pattern that must stay as it is.
  const std::size_t stride = kWidth * 4 + 36;
  std::vector<std::uint8_t> frame(stride * kHeight, 0xab);
  DrawPicture(Display(), 0, 0, kWidth, kHeight, 1);
  ASSERT_TRUE((*capture)->Capture(frame, stride).has_value());
  ExpectPicture(frame, stride, 1, 1, 0, 0, kWidth, kHeight);
  for (int y = 0; y < kHeight; ++y) {
    for (std::size_t i = kWidth * 4; i < stride; ++i) {
      ASSERT_EQ(frame[static_cast<std::size_t>(y) * stride + i], 0xab) << "row " << y << " wrote past its end";
    }
  }

  // Each capture is taken afresh: a window-sized change shows in the next one.
  DrawPicture(Display(), 100, 50, 300, 200, 2);
  ASSERT_TRUE((*capture)->Capture(frame, stride).has_value());
  ExpectPicture(frame, stride, 2, 1, 100, 50, 300, 200);

  // A tight buffer (stride = row) works too.
  std::vector<std::uint8_t> tight(static_cast<std::size_t>(kWidth) * kHeight * 4);
  ASSERT_TRUE((*capture)->Capture(tight, kWidth * 4).has_value());
  ExpectPicture(tight, kWidth * 4, 2, 1, 100, 50, 300, 200);

  // A view of the capture's own memory shows the same, taken afresh each time.
  auto view = (*capture)->CaptureView();
  ASSERT_TRUE(view.has_value()) << view.error().text;
  ASSERT_GE(view->stride, std::size_t{kWidth} * 4);
  std::span<const std::uint8_t> viewed(view->pixels, view->stride * (kHeight - 1) + kWidth * 4);
  ExpectPicture(viewed, view->stride, 2, 1, 100, 50, 300, 200);
  DrawPicture(Display(), 0, 0, kWidth, kHeight, 3);
  view = (*capture)->CaptureView();
  ASSERT_TRUE(view.has_value()) << view.error().text;
  viewed = {view->pixels, view->stride * (kHeight - 1) + kWidth * 4};
  ExpectPicture(viewed, view->stride, 3, 3, 0, 0, kWidth, kHeight);
}

TEST_P(X11CaptureTest, RefusesBuffersThatCannotHoldTheImage) {
  auto capture = ScreenCapture::Open({.display = Display(), .allow_shared_memory = GetParam()});
  ASSERT_TRUE(capture.has_value()) << capture.error().text;
  const std::size_t row = kWidth * 4;
  struct Case {
    std::size_t bytes;
    std::size_t stride;
  };
  for (const Case c :
       {Case{row * kHeight - 1, row}, Case{row * kHeight, row - 4}, Case{row * kHeight, row + 4}, Case{0, row}}) {
    std::vector<std::uint8_t> frame(c.bytes, 0x5a);
    auto result = (*capture)->Capture(frame, c.stride);
    ASSERT_FALSE(result.has_value()) << c.bytes << " bytes, stride " << c.stride;
    EXPECT_EQ(result.error().kind, CaptureError::Kind::kBadBuffer);
    EXPECT_EQ(std::count(frame.begin(), frame.end(), 0x5a), static_cast<std::ptrdiff_t>(c.bytes)) << "wrote anyway";
  }
}

// With the pointer asked for, it is drawn where it is, in both ways of reading the screen, and
// nothing else of the picture changes.
TEST_P(X11CaptureTest, DrawsThePointerWhereItIsWhenAsked) {
  auto plain = ScreenCapture::Open({.display = Display(), .allow_shared_memory = GetParam()});
  auto with_pointer = ScreenCapture::Open({.display = Display(),
                                           .allow_shared_memory = GetParam(),
                                           .allow_desktop_duplication = true,
                                           .cursor = ScreenCaptureOptions::Cursor::kDrawn});
  auto beside = ScreenCapture::Open({.display = Display(),
                                     .allow_shared_memory = GetParam(),
                                     .allow_desktop_duplication = true,
                                     .cursor = ScreenCaptureOptions::Cursor::kBeside});
  ASSERT_TRUE(beside.has_value());
  ASSERT_TRUE(plain.has_value() && with_pointer.has_value());
  DrawPicture(Display(), 0, 0, kWidth, kHeight, 4);
  for (const auto& [px, py] : {std::pair{200, 150}, std::pair{500, 333}}) {
    SCOPED_TRACE(std::to_string(px) + "," + std::to_string(py));
    xcb_connection_t* c = xcb_connect(Display().c_str(), nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_warp_pointer(c, XCB_NONE, root, 0, 0, 0, 0, static_cast<std::int16_t>(px), static_cast<std::int16_t>(py));
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);

    const std::size_t row = kWidth * 4;
    std::vector<std::uint8_t> without(row * kHeight);
    ASSERT_TRUE((*plain)->Capture(without, row).has_value());
    auto view = (*with_pointer)->CaptureView();
    ASSERT_TRUE(view.has_value());
    std::vector<std::uint8_t> copied(row * kHeight);
    ASSERT_TRUE((*with_pointer)->Capture(copied, row).has_value());
    for (const bool through_view : {true, false}) {
      int inside = 0;
      int outside = 0;
      for (int y = 0; y < kHeight; ++y) {
        const std::uint8_t* a = &without[static_cast<std::size_t>(y) * row];
        const std::uint8_t* b = through_view ? view->pixels + static_cast<std::size_t>(y) * view->stride
                                             : &copied[static_cast<std::size_t>(y) * row];
        for (int x = 0; x < kWidth; ++x) {
          if (std::memcmp(a + x * 4, b + x * 4, 3) != 0) {
            (std::abs(x - px) < 40 && std::abs(y - py) < 40 ? inside : outside) += 1;
          }
        }
      }
      EXPECT_GT(inside, 10) << (through_view ? "view" : "copy") << ": no pointer drawn";
      EXPECT_EQ(outside, 0) << (through_view ? "view" : "copy") << ": changes away from the pointer";
    }
    // Kept beside the picture: the picture is the plain one, the pointer where it was warped to,
    // with a shape whose pixels are some of those drawn above.
    auto beside_view = (*beside)->CaptureView();
    ASSERT_TRUE(beside_view.has_value());
    for (int y = 0; y < kHeight; ++y) {
      ASSERT_EQ(std::memcmp(&without[static_cast<std::size_t>(y) * row],
                            beside_view->pixels + static_cast<std::size_t>(y) * beside_view->stride, row),
                0)
          << "row " << y << " differs from the plain picture";
    }
    const PointerState* pointer = (*beside)->Pointer();
    ASSERT_NE(pointer, nullptr);
    EXPECT_TRUE(pointer->shown);
    EXPECT_EQ(pointer->x, px);
    EXPECT_EQ(pointer->y, py);
    EXPECT_NE(pointer->serial, 0u);
    ASSERT_GT(pointer->width, 0);
    ASSERT_GT(pointer->height, 0);
    EXPECT_EQ(pointer->argb.size(), static_cast<std::size_t>(pointer->width * pointer->height));
    EXPECT_TRUE(std::any_of(pointer->argb.begin(), pointer->argb.end(), [](std::uint32_t p) { return p >> 24 != 0; }));
    EXPECT_EQ((*plain)->Pointer(), nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, X11CaptureTest, testing::Bool(), [](const testing::TestParamInfo<bool>& param) {
  return param.param ? "SharedMemory" : "GetImage";
});

// A server without MIT-SHM (as a remote one is, in effect): the capture goes by GetImage by itself.
TEST(X11CaptureOpenTest, FallsBackToGetImageWhereTheServerHasNoSharedMemory) {
  auto server = x11_test::Xvfb::Start(kWidth, kHeight, {"-extension", "MIT-SHM"});
  ASSERT_TRUE(server.has_value()) << "Xvfb did not start";
  auto capture = ScreenCapture::Open({.display = server->Display()});
  ASSERT_TRUE(capture.has_value()) << capture.error().text;
  EXPECT_EQ((*capture)->CaptureMethod(), ScreenCapture::Method::kX11GetImage);
  DrawPicture(server->Display(), 0, 0, kWidth, kHeight, 3);
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(kWidth) * kHeight * 4);
  ASSERT_TRUE((*capture)->Capture(frame, kWidth * 4).has_value());
  const Rgb want = Pattern(321, 123, 3);
  const std::uint8_t* got = &frame[(123 * static_cast<std::size_t>(kWidth) + 321) * 4];
  EXPECT_EQ(got[0], want.b);
  EXPECT_EQ(got[1], want.g);
  EXPECT_EQ(got[2], want.r);
}

TEST(X11CaptureOpenTest, ReportsAMissingOrUnreachableDisplay) {
  const char* saved = std::getenv("DISPLAY");
  const std::string saved_display = saved != nullptr ? saved : "";
  unsetenv("DISPLAY");
  auto no_display = ScreenCapture::Open();
  if (saved != nullptr) {
    setenv("DISPLAY", saved_display.c_str(), 1);
  }
  ASSERT_FALSE(no_display.has_value());
  EXPECT_EQ(no_display.error().kind, CaptureError::Kind::kNoDisplay);

  // A display number no server listens on (X11 displays stop well before 60000).
  auto unreachable = ScreenCapture::Open({.display = ":59999"});
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error().kind, CaptureError::Kind::kConnect);
  EXPECT_NE(unreachable.error().text.find(":59999"), std::string::npos) << unreachable.error().text;
}

}  // namespace
}  // namespace varnolt::platform
