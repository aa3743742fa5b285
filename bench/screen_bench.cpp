// The screen encoder's cost per frame on a 1920x1080 desktop: a text view of 800x600 scrolling by
// 3 pixels a frame and a 300x200 window moving across it (a busy frame of live support), an idle
// frame (nothing changed: what every frame costs at least) and a whole frame (the first one, or a
// key frame). Each reports the time per frame, and bytes and tiles per frame as counters: the wire
// form's size, what the viewer receives. The busy frame runs with and without move detection, with
// palettes for tiles of up to 0 (none: JPEG only), 16, 64 or 256 colours, and at two zlib levels for
// the palettes' indices; a frame whose every pixel changed shows what detection costs when it finds
// nothing.
//   build/screen_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "src/screen/batch.h"
#include "src/screen/tile_encoder.h"

namespace {

using varnolt::screen::Batch;
using varnolt::screen::EncoderSettings;
using varnolt::screen::FrameView;
using varnolt::screen::TileEncoder;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr std::size_t kStride = kWidth * 4;

struct Rect {
  int x, y, w, h;
};
constexpr Rect kTextView{200, 150, 800, 600};
constexpr int kWindowWidth = 300;
constexpr int kWindowHeight = 200;

// Glyph rows of a made-up 8x16 font: a fixed pseudo-random bitmap per character, ink on about a
// third of the cell, blank cells for spaces; as dense and sharp-edged as real text for JPEG.
bool Ink(int column, int row_in_line, int line, int x_in_cell) {
  const unsigned character = static_cast<unsigned>(column * 7919 + line * 104729) % 97;
  if (character < 18 || row_in_line < 3 || row_in_line > 12 || x_in_cell == 7) {
    return false;  // space, line gap, letter gap
  }
  unsigned h = character * 2654435761U + static_cast<unsigned>(row_in_line * 31 + x_in_cell) * 40503U;
  h ^= h >> 13;
  return (h % 3) == 0;
}

class Desktop {
 public:
  Desktop() : background_(kStride * kHeight), frame_(kStride * kHeight) {
    // A smooth wallpaper.
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        std::uint8_t* p = &background_[static_cast<std::size_t>(y) * kStride + static_cast<std::size_t>(x) * 4];
        p[0] = static_cast<std::uint8_t>(120 + x / 16);
        p[1] = static_cast<std::uint8_t>(60 + y / 10);
        p[2] = static_cast<std::uint8_t>(40 + (x + y) / 30);
        p[3] = 0;
      }
    }
    Draw(0);
  }

  // Frame t: the text view scrolled by 3t pixels, the window moved by (7t, 3t), bouncing.
  void Draw(int t) {
    std::memcpy(frame_.data(), background_.data(), frame_.size());
    const int scroll = 3 * t;
    for (int y = 0; y < kTextView.h; ++y) {
      const int doc_y = y + scroll;
      for (int x = 0; x < kTextView.w; ++x) {
        const bool ink = x >= 8 && Ink(x / 8, doc_y % 16, doc_y / 16, x % 8);
        Put(kTextView.x + x, kTextView.y + y, ink ? 20 : 250, ink ? 20 : 250, ink ? 30 : 250);
      }
    }
    const int wx = Bounce(7 * t, kWidth - kWindowWidth);
    const int wy = Bounce(3 * t + 300, kHeight - kWindowHeight);
    for (int y = 0; y < kWindowHeight; ++y) {
      for (int x = 0; x < kWindowWidth; ++x) {
        if (y < 24) {
          Put(wx + x, wy + y, 30, 90, 200);  // title bar
        } else {
          const bool ink = x >= 8 && Ink(x / 8 + 500, y % 16, y / 16, x % 8);
          Put(wx + x, wy + y, ink ? 0 : 240, ink ? 0 : 240, ink ? 0 : 235);
        }
      }
    }
  }

  // Every colour byte inverted.
  void Invert() {
    for (std::size_t i = 0; i < frame_.size(); i += 4) {
      frame_[i] ^= 0xff;
      frame_[i + 1] ^= 0xff;
      frame_[i + 2] ^= 0xff;
    }
  }

  FrameView View() const { return {frame_.data(), kWidth, kHeight, kStride}; }

 private:
  static int Bounce(int position, int range) {
    const int period = 2 * range;
    const int p = position % period;
    return p < range ? p : period - p;
  }

  void Put(int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::uint8_t* p = &frame_[static_cast<std::size_t>(y) * kStride + static_cast<std::size_t>(x) * 4];
    p[0] = b;
    p[1] = g;
    p[2] = r;
  }

  std::vector<std::uint8_t> background_;
  std::vector<std::uint8_t> frame_;
};

EncoderSettings Settings(const benchmark::State& state) {
  EncoderSettings settings;
  settings.merge_runs = state.range(0) != 0;
  settings.detect_moves = state.range(1) != 0;
  settings.max_palette_colours = static_cast<int>(state.range(2));
  return settings;
}

// The wire form's writer at the zlib level of the fourth argument.
varnolt::screen::BatchWriter Writer(const benchmark::State& state) {
  return varnolt::screen::BatchWriter(static_cast<int>(state.range(3)));
}

void Report(benchmark::State& state, double bytes, double tiles, double copies = 0) {
  state.counters["bytes/frame"] = benchmark::Counter(bytes, benchmark::Counter::kAvgIterations);
  state.counters["tiles/frame"] = benchmark::Counter(tiles, benchmark::Counter::kAvgIterations);
  state.counters["copies/frame"] = benchmark::Counter(copies, benchmark::Counter::kAvgIterations);
}

// A scrolling text view and a moving window: the busy frame of live support.
void BM_ScreenEncodeBusy(benchmark::State& state) {
  auto encoder = TileEncoder::Create(Settings(state));
  auto writer = Writer(state);
  Desktop desktop;
  Batch batch;
  std::vector<std::uint8_t> wire;
  (void)(*encoder)->Encode(desktop.View(), batch);
  double bytes = 0;
  double tiles = 0;
  double copies = 0;
  int t = 0;
  for (auto _ : state) {
    state.PauseTiming();
    desktop.Draw(++t);
    state.ResumeTiming();
    if (!(*encoder)->Encode(desktop.View(), batch)) {
      state.SkipWithError("encode failed");
      return;
    }
    writer.Write(batch, wire);
    bytes += static_cast<double>(wire.size());
    tiles += static_cast<double>(batch.tiles.size());
    copies += static_cast<double>(batch.copies.size());
  }
  Report(state, bytes, tiles, copies);
}
BENCHMARK(BM_ScreenEncodeBusy)
    ->ArgNames({"merge_runs", "moves", "palette", "zlib"})
    ->Args({1, 1, 64, 1})
    ->Args({1, 1, 64, 6})
    ->Args({1, 1, 256, 1})
    ->Args({1, 1, 16, 1})
    ->Args({1, 1, 0, 1})
    ->Args({1, 0, 64, 1})
    ->Args({0, 1, 64, 1})
    ->Unit(benchmark::kMillisecond);

// Every pixel changed from one frame to the next (the picture's colours inverted every other
// frame): what move detection costs when it finds nothing, on top of encoding everything.
void BM_ScreenEncodeAllChanged(benchmark::State& state) {
  auto encoder = TileEncoder::Create(Settings(state));
  Desktop desktop;
  Batch batch;
  (void)(*encoder)->Encode(desktop.View(), batch);
  int t = 0;
  for (auto _ : state) {
    state.PauseTiming();
    desktop.Draw(++t);
    if (t % 2 == 1) {
      desktop.Invert();
    }
    state.ResumeTiming();
    (void)(*encoder)->Encode(desktop.View(), batch);
  }
}
BENCHMARK(BM_ScreenEncodeAllChanged)
    ->ArgNames({"merge_runs", "moves", "palette", "zlib"})
    ->Args({1, 1, 64, 1})
    ->Args({1, 0, 64, 1})
    ->Unit(benchmark::kMillisecond);

// Nothing changed: the comparison alone, the least every captured frame costs.
void BM_ScreenEncodeIdle(benchmark::State& state) {
  auto encoder = TileEncoder::Create(Settings(state));
  Desktop desktop;
  Batch batch;
  (void)(*encoder)->Encode(desktop.View(), batch);
  double tiles = 0;
  for (auto _ : state) {
    (void)(*encoder)->Encode(desktop.View(), batch);
    tiles += static_cast<double>(batch.tiles.size());
  }
  Report(state, 0, tiles);
}
BENCHMARK(BM_ScreenEncodeIdle)
    ->ArgNames({"merge_runs", "moves", "palette", "zlib"})
    ->Args({1, 1, 64, 1})
    ->Unit(benchmark::kMillisecond);

// Every tile: the first frame, a new size, or a key frame.
void BM_ScreenEncodeWhole(benchmark::State& state) {
  auto encoder = TileEncoder::Create(Settings(state));
  auto writer = Writer(state);
  Desktop desktop;
  Batch batch;
  std::vector<std::uint8_t> wire;
  double bytes = 0;
  double tiles = 0;
  for (auto _ : state) {
    (*encoder)->RequestKeyFrame();
    (void)(*encoder)->Encode(desktop.View(), batch);
    writer.Write(batch, wire);
    bytes += static_cast<double>(wire.size());
    tiles += static_cast<double>(batch.tiles.size());
  }
  Report(state, bytes, tiles);
}
BENCHMARK(BM_ScreenEncodeWhole)
    ->ArgNames({"merge_runs", "moves", "palette", "zlib"})
    ->Args({1, 1, 64, 1})
    ->Args({1, 1, 64, 6})
    ->Args({1, 1, 0, 1})
    ->Args({0, 1, 64, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
