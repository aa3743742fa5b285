// The busy scene of the live-share benchmarks, drawn on an X display by a connection of its own: a
// smooth wallpaper, an 800x600 text view scrolling by 3 pixels a step (lines of 8x16 glyph blocks,
// dark on white, copied from a pixmap of the whole document), a 300x200 window with a title bar
// moving by (7, 3) pixels a step, bouncing; steps at a steady rate, each a function of its number
// only, so every sender shown it sees the same. The screen is 1920x1080.
#pragma once

#include <errno.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace busy_scene {

using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// Glyph rows of a made-up 8x16 font (as the encoder's benchmark draws them): ink on about a third of
// the cell, blank cells for spaces.
inline bool Ink(int column, int row_in_line, int line, int x_in_cell) {
  const unsigned character = static_cast<unsigned>(column * 7919 + line * 104729) % 97;
  if (character < 18 || row_in_line < 3 || row_in_line > 12 || x_in_cell == 7) return false;
  unsigned h = character * 2654435761U + static_cast<unsigned>(row_in_line * 31 + x_in_cell) * 40503U;
  h ^= h >> 13;
  return (h % 3) == 0;
}

inline std::uint32_t Rgb(int r, int g, int b) {
  return static_cast<std::uint32_t>((r & 255) << 16 | (g & 255) << 8 | (b & 255));
}

inline int Bounce(int position, int range) {
  const int period = 2 * range;
  const int p = position % period;
  return p < range ? p : period - p;
}

class XConnection {
 public:
  explicit XConnection(const std::string& display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c_)) {
      std::fprintf(stderr, "%s: cannot connect to %s\n", program_invocation_short_name, display.c_str());
      std::exit(1);
    }
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  }
  ~XConnection() { xcb_disconnect(c_); }
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  xcb_connection_t* C() const { return c_; }
  xcb_window_t Root() const { return screen_->root; }

  // Waits until the server has carried out every request sent so far.
  void Sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  // Uploads pixels (0x00RRGGBB, width x height) to a drawable, in strips the request size allows.
  void Put(xcb_drawable_t d, xcb_gcontext_t gc, int x, int y, int width, int height,
           const std::vector<std::uint32_t>& pixels) {
    const std::size_t max_bytes = static_cast<std::size_t>(xcb_get_maximum_request_length(c_)) * 4 - 64;
    const int rows = std::max<int>(1, static_cast<int>(max_bytes / (static_cast<std::size_t>(width) * 4)));
    for (int r = 0; r < height; r += rows) {
      const int n = std::min(rows, height - r);
      xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, d, gc, static_cast<std::uint16_t>(width),
                    static_cast<std::uint16_t>(n), static_cast<std::int16_t>(x), static_cast<std::int16_t>(y + r), 0,
                    24, static_cast<std::uint32_t>(width * n * 4),
                    reinterpret_cast<const std::uint8_t*>(&pixels[static_cast<std::size_t>(r) * width]));
    }
  }

 private:
  xcb_connection_t* c_;
  xcb_screen_t* screen_;
};

class Scene {
 public:
  static constexpr int kTextX = 200, kTextY = 150, kTextW = 800, kTextH = 600;
  static constexpr int kScrollStep = 3;
  static constexpr int kDocPeriod = 1200;  // the document repeats every this many rows
  static constexpr int kWinW = 300, kWinH = 200;
  // The window stays left of the latency marker's corner.
  static constexpr int kWinRangeX = 1600 - kWinW, kWinRangeY = kHeight - kWinH;

  explicit Scene(const std::string& display) : x_(display) {
    auto* c = x_.C();
    const xcb_window_t root = x_.Root();
    gc_ = xcb_generate_id(c);
    xcb_create_gc(c, gc_, root, 0, nullptr);

    // The wallpaper, as the root window's background.
    const xcb_pixmap_t wallpaper = xcb_generate_id(c);
    xcb_create_pixmap(c, 24, wallpaper, root, kWidth, kHeight);
    std::vector<std::uint32_t> px(static_cast<std::size_t>(kWidth) * kHeight);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x)
        px[static_cast<std::size_t>(y) * kWidth + x] = Rgb(40 + (x + y) / 30, 60 + y / 10, 120 + x / 16);
    }
    x_.Put(wallpaper, gc_, 0, 0, kWidth, kHeight, px);
    const std::uint32_t back[] = {wallpaper};
    xcb_change_window_attributes(c, root, XCB_CW_BACK_PIXMAP, back);
    xcb_clear_area(c, 0, root, 0, 0, 0, 0);
    xcb_free_pixmap(c, wallpaper);

    // The document: kDocPeriod + kTextH rows, periodic, so any scroll offset mod the period is one copy.
    document_ = xcb_generate_id(c);
    const int doc_h = kDocPeriod + kTextH;
    xcb_create_pixmap(c, 24, document_, root, kTextW, static_cast<std::uint16_t>(doc_h));
    px.assign(static_cast<std::size_t>(kTextW) * doc_h, 0);
    for (int y = 0; y < doc_h; ++y) {
      const int dy = y % kDocPeriod;
      for (int x = 0; x < kTextW; ++x) {
        const bool ink = x >= 8 && Ink(x / 8, dy % 16, dy / 16, x % 8);
        px[static_cast<std::size_t>(y) * kTextW + x] = ink ? Rgb(20, 20, 30) : Rgb(250, 250, 250);
      }
    }
    x_.Put(document_, gc_, 0, 0, kTextW, doc_h, px);

    text_ = MakeWindow(kTextX, kTextY, kTextW, kTextH);
    window_ = MakeWindow(0, 0, kWinW, kWinH);
    window_pixmap_ = xcb_generate_id(c);
    xcb_create_pixmap(c, 24, window_pixmap_, root, kWinW, kWinH);
    px.assign(static_cast<std::size_t>(kWinW) * kWinH, 0);
    for (int y = 0; y < kWinH; ++y) {
      for (int x = 0; x < kWinW; ++x) {
        const bool ink = y >= 24 && x >= 8 && Ink(x / 8 + 500, y % 16, y / 16, x % 8);
        px[static_cast<std::size_t>(y) * kWinW + x] = y < 24 ? Rgb(200, 90, 30)
                                                      : ink  ? Rgb(0, 0, 0)
                                                             : Rgb(235, 240, 240);
      }
    }
    x_.Put(window_pixmap_, gc_, 0, 0, kWinW, kWinH, px);
    // The window's content is its background: the server repaints it wherever it shows.
    const std::uint32_t wback[] = {window_pixmap_};
    xcb_change_window_attributes(c, window_, XCB_CW_BACK_PIXMAP, wback);
    xcb_map_window(c, text_);
    xcb_map_window(c, window_);
    Step(0);
  }

  // Step k of the script: the document scrolled by 3k rows, the window at (7k, 3k + 300) bouncing.
  void Step(long k) {
    auto* c = x_.C();
    const int offset = static_cast<int>((k * kScrollStep) % kDocPeriod);
    xcb_copy_area(c, document_, text_, gc_, 0, static_cast<std::int16_t>(offset), 0, 0, kTextW, kTextH);
    const std::uint32_t pos[] = {static_cast<std::uint32_t>(Bounce(static_cast<int>(7 * k), kWinRangeX)),
                                 static_cast<std::uint32_t>(Bounce(static_cast<int>(3 * k + 300), kWinRangeY)),
                                 XCB_STACK_MODE_ABOVE};
    xcb_configure_window(c, window_, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_STACK_MODE, pos);
    // The text view's area the window just uncovered is blank until the next copy: redraw it now.
    xcb_copy_area(c, document_, text_, gc_, 0, static_cast<std::int16_t>(offset), 0, 0, kTextW, kTextH);
    xcb_flush(c);
  }

  void Sync() { x_.Sync(); }

  // Plays the script from step 0 for the given time at rate steps a second, each step on its tick.
  long Play(std::chrono::milliseconds duration, int rate, const std::atomic<bool>* stop = nullptr) {
    const auto start = Clock::now();
    played_.store(0);
    long k = 0;
    for (;; ++k) {
      const auto at = start + std::chrono::microseconds(k * 1'000'000 / rate);
      if (at - start >= duration || (stop && stop->load())) break;
      std::this_thread::sleep_until(at);
      Step(k);
      drawn_[static_cast<std::size_t>(k) % kDrawnRing].store(Clock::now().time_since_epoch().count());
      played_.store(k + 1);
      if (k % 8 == 0) Sync();  // never run ahead of the server
    }
    Sync();
    return k;
  }

  // The steps the current play has drawn, and when step k was drawn (of the last kDrawnRing steps).
  long Played() const { return played_.load(); }
  void Rewind() { played_.store(0); }
  Clock::time_point Drawn(long k) const {
    return Clock::time_point(Clock::duration(drawn_[static_cast<std::size_t>(k) % kDrawnRing].load()));
  }
  static constexpr long kDrawnRing = 4096;

 private:
  xcb_window_t MakeWindow(int x, int y, int w, int h) {
    auto* c = x_.C();
    const xcb_window_t id = xcb_generate_id(c);
    const std::uint32_t values[] = {1};  // override-redirect: no window manager, no decoration
    xcb_create_window(c, 24, id, x_.Root(), static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                      static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT, values);
    return id;
  }

  XConnection x_;
  xcb_gcontext_t gc_ = 0;
  xcb_pixmap_t document_ = 0, window_pixmap_ = 0;
  xcb_window_t text_ = 0, window_ = 0;
  std::atomic<long> played_{0};
  std::array<std::atomic<Clock::rep>, kDrawnRing> drawn_{};
};

}  // namespace busy_scene
