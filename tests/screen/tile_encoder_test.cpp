#include "src/screen/tile_encoder.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/screen/frames.h"

namespace varnolt::screen {
namespace {

using testing::ExpectTileShows;
using testing::TestFrame;

struct Rect {
  int x, y, width, height;
  bool operator==(const Rect&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Rect& r) {
  return os << "(" << r.x << "," << r.y << " " << r.width << "x" << r.height << ")";
}

std::vector<Rect> Rects(const Batch& batch) {
  std::vector<Rect> rects;
  for (const Tile& t : batch.tiles) {
    rects.push_back({t.x, t.y, t.width, t.height});
  }
  return rects;
}

std::unique_ptr<TileEncoder> MakeEncoder(EncoderSettings settings = {}) {
  auto encoder = TileEncoder::Create(settings);
  EXPECT_TRUE(encoder.has_value()) << encoder.error().Text();
  return std::move(*encoder);
}

// Every pixel of the frame lies in exactly one tile.
void ExpectCoversFrameOnce(const Batch& batch) {
  std::vector<int> cover(static_cast<std::size_t>(batch.width) * static_cast<std::size_t>(batch.height), 0);
  for (const Tile& t : batch.tiles) {
    ASSERT_GE(t.x, 0);
    ASSERT_GE(t.y, 0);
    ASSERT_LE(t.x + t.width, batch.width);
    ASSERT_LE(t.y + t.height, batch.height);
    for (int y = t.y; y < t.y + t.height; ++y) {
      for (int x = t.x; x < t.x + t.width; ++x) {
        ++cover[static_cast<std::size_t>(y) * static_cast<std::size_t>(batch.width) + static_cast<std::size_t>(x)];
      }
    }
  }
  EXPECT_TRUE(std::all_of(cover.begin(), cover.end(), [](int n) { return n == 1; }));
}

// 200x130 with 64-pixel tiles: a column of 8-pixel-wide edge tiles and a row of 2-pixel-high ones.
constexpr int kWidth = 200;
constexpr int kHeight = 130;

TEST(TileEncoderTest, FirstFrameSendsEveryTileAndAnUnchangedFrameNothing) {
  for (const bool merge : {false, true}) {
    SCOPED_TRACE(merge ? "runs merged" : "one JPEG per tile");
    // Every tile as JPEG here (the last tile row, two pixels high, has few colours).
    auto encoder = MakeEncoder({.merge_runs = merge, .max_palette_colours = 0});
    TestFrame frame(kWidth, kHeight, 12);
    Batch batch;
    ASSERT_TRUE(encoder->Encode(frame.View(), batch).has_value());
    EXPECT_TRUE(batch.full);
    EXPECT_EQ(batch.width, kWidth);
    EXPECT_EQ(batch.height, kHeight);
    ExpectCoversFrameOnce(batch);
    if (merge) {
      // One run per tile row: the whole width.
      EXPECT_EQ(Rects(batch), (std::vector<Rect>{{0, 0, 200, 64}, {0, 64, 200, 64}, {0, 128, 200, 2}}));
    } else {
      EXPECT_EQ(batch.tiles.size(), 4u * 3u);
      EXPECT_EQ(Rects(batch).back(), (Rect{192, 128, 8, 2}));
    }
    for (const Tile& t : batch.tiles) {
      ExpectTileShows(batch, t, frame);
    }

    ASSERT_TRUE(encoder->Encode(frame.View(), batch).has_value());
    EXPECT_FALSE(batch.full);
    EXPECT_TRUE(batch.tiles.empty());
    EXPECT_TRUE(batch.data.empty());
    EXPECT_EQ(batch.width, kWidth);

    // Bytes after the end of each row are no part of the picture.
    frame.ScribbleOnPadding();
    ASSERT_TRUE(encoder->Encode(frame.View(), batch).has_value());
    EXPECT_TRUE(batch.tiles.empty());
  }
}

TEST(TileEncoderTest, OnePixelChangeSendsTheChangedRowOfTheTileHoldingIt) {
  struct Case {
    int x, y;
    Rect tile;
  };
  const Case cases[] = {
      {0, 0, {0, 0, 64, 1}},        {63, 63, {0, 63, 64, 1}},     {64, 0, {64, 0, 64, 1}},
      {130, 70, {128, 70, 64, 1}},  {195, 10, {192, 10, 8, 1}},   {10, 129, {0, 129, 64, 1}},
      {199, 129, {192, 129, 8, 1}}, {127, 127, {64, 127, 64, 1}},
  };
  auto encoder = MakeEncoder({.max_palette_colours = 0});
  TestFrame frame(kWidth, kHeight, 4);
  Batch batch;
  ASSERT_TRUE(encoder->Encode(frame.View(), batch).has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE("pixel " + std::to_string(c.x) + "," + std::to_string(c.y));
    std::uint8_t* p = frame.At(c.x, c.y);
    p[1] = static_cast<std::uint8_t>(p[1] + 9);  // a small change: JPEG keeps it within tolerance
    ASSERT_TRUE(encoder->Encode(frame.View(), batch).has_value());
    EXPECT_FALSE(batch.full);
    EXPECT_EQ(Rects(batch), std::vector<Rect>{c.tile});
    for (const Tile& t : batch.tiles) {
      ExpectTileShows(batch, t, frame);
    }
    // What was sent is the new reference: the same frame again sends nothing.
    ASSERT_TRUE(encoder->Encode(frame.View(), batch).has_value());
    EXPECT_TRUE(batch.tiles.empty());
  }
}

TEST(TileEncoderTest, ChangedTilesSideBySideGoAsOneRunWhenMerging) {
  struct Case {
    std::vector<std::pair<int, int>> pixels;
    std::vector<Rect> merged;
    std::vector<Rect> separate;
  };
  const Case cases[] = {
      // Two neighbours in one tile row: a run over the rows either changed.
      {{{70, 5}, {130, 60}}, {{64, 5, 128, 56}}, {{64, 5, 64, 1}, {128, 60, 64, 1}}},
      // A gap between them: two runs either way.
      {{{5, 70}, {140, 70}}, {{0, 70, 64, 1}, {128, 70, 64, 1}}, {{0, 70, 64, 1}, {128, 70, 64, 1}}},
      // One above the other: tile rows never merge.
      {{{70, 5}, {70, 100}}, {{64, 5, 64, 1}, {64, 100, 64, 1}}, {{64, 5, 64, 1}, {64, 100, 64, 1}}},
      // A run ending in the narrow edge column.
      {{{150, 129}, {199, 128}}, {{128, 128, 72, 2}}, {{128, 129, 64, 1}, {192, 128, 8, 1}}},
  };
  for (const bool merge : {true, false}) {
    auto encoder = MakeEncoder({.merge_runs = merge, .max_palette_colours = 0});
    TestFrame frame(kWidth, kHeight);
    Batch batch;
    ASSERT_TRUE(encoder->Encode(frame.View(), batch).has_value());
    for (const Case& c : cases) {
      for (const auto& [x, y] : c.pixels) {
        frame.At(x, y)[0] ^= 0x10;
      }
      ASSERT_TRUE(encoder->Encode(frame.View(), batch).has_value());
      EXPECT_EQ(Rects(batch), merge ? c.merged : c.separate);
      for (const Tile& t : batch.tiles) {
        ExpectTileShows(batch, t, frame);
      }
    }
  }
}

TEST(TileEncoderTest, ATileOfFewColoursGoesWithoutLossAndOneOfManyAsJpeg) {
  // The tile at 64,0 is repainted with n colours in a pattern (text-like: every colour on every
  // row); its encoding follows the limit of 64 colours.
  for (const int n : {1, 2, 3, 4, 5, 16, 17, 64, 65}) {
    SCOPED_TRACE(std::to_string(n) + " colours");
    auto encoder = MakeEncoder();
    TestFrame frame(kWidth, kHeight);
    Batch batch;
    ASSERT_TRUE(encoder->Encode(frame.View(), batch).has_value());
    for (int y = 0; y < 64; ++y) {
      for (int x = 64; x < 128; ++x) {
        const int c = (x * 7 + y * 3) % n;
        frame.Set(x, y, static_cast<std::uint8_t>(c * 3), static_cast<std::uint8_t>(255 - c), 77);
      }
    }
    // The fourth byte is no part of the colour, and a source may leave anything in it.
    frame.At(70, 10)[3] = 0x55;
    ASSERT_TRUE(encoder->Encode(frame.View(), batch).has_value());
    ASSERT_EQ(Rects(batch), (std::vector<Rect>{{64, 0, 64, 64}}));
    const Tile& tile = batch.tiles[0];
    if (n <= 64) {
      EXPECT_EQ(tile.encoding, TileEncoding::kPalette);
      EXPECT_EQ(tile.colours, n);
    } else {
      EXPECT_EQ(tile.encoding, TileEncoding::kJpeg);
    }
    // Through the wire form and back, the viewer gets the picture exactly (a JPEG of this sharp
    // pattern is only roughly right).
    std::vector<std::uint8_t> wire;
    WriteBatch(batch, wire);
    Batch read;
    ASSERT_TRUE(ReadBatch(wire, read).has_value());
    if (n <= 64) {
      ExpectTileShows(read, read.tiles[0], frame);
    }
  }

  // With palettes off, even a plain tile is a JPEG.
  auto jpeg_only = MakeEncoder({.max_palette_colours = 0});
  TestFrame frame(kWidth, kHeight);
  Batch batch;
  ASSERT_TRUE(jpeg_only->Encode(frame.View(), batch).has_value());
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) frame.Set(x, y, 1, 2, 3);
  }
  ASSERT_TRUE(jpeg_only->Encode(frame.View(), batch).has_value());
  ASSERT_EQ(batch.tiles.size(), 1u);
  EXPECT_EQ(batch.tiles[0].encoding, TileEncoding::kJpeg);
}

TEST(TileEncoderTest, NewSizeAndKeyFrameRequestSendTheWholeFrame) {
  auto encoder = MakeEncoder();
  TestFrame small(kWidth, kHeight);
  Batch batch;
  ASSERT_TRUE(encoder->Encode(small.View(), batch).has_value());

  TestFrame large(300, 100, 8);
  large.Fill(3);
  ASSERT_TRUE(encoder->Encode(large.View(), batch).has_value());
  EXPECT_TRUE(batch.full);
  EXPECT_EQ(batch.width, 300);
  EXPECT_EQ(batch.height, 100);
  ExpectCoversFrameOnce(batch);
  for (const Tile& t : batch.tiles) {
    ExpectTileShows(batch, t, large);
  }
  ASSERT_TRUE(encoder->Encode(large.View(), batch).has_value());
  EXPECT_TRUE(batch.tiles.empty());

  encoder->RequestKeyFrame();
  ASSERT_TRUE(encoder->Encode(large.View(), batch).has_value());
  EXPECT_TRUE(batch.full);
  ExpectCoversFrameOnce(batch);
  // One request, one whole frame.
  ASSERT_TRUE(encoder->Encode(large.View(), batch).has_value());
  EXPECT_FALSE(batch.full);
  EXPECT_TRUE(batch.tiles.empty());
}

TEST(TileEncoderTest, ReusedBatchKeepsItsBuffers) {
  auto encoder = MakeEncoder();
  TestFrame frame(kWidth, kHeight);
  Batch batch;
  ASSERT_TRUE(encoder->Encode(frame.View(), batch).has_value());
  const auto* tiles = batch.tiles.data();
  const auto* jpeg = batch.data.data();
  frame.At(100, 100)[2] ^= 0x20;
  ASSERT_TRUE(encoder->Encode(frame.View(), batch).has_value());
  ASSERT_EQ(batch.tiles.size(), 1u);
  EXPECT_EQ(batch.tiles.data(), tiles);
  EXPECT_EQ(batch.data.data(), jpeg);
}

// A 320x256 screen with a smooth background and a view at x 40..250, y 30..222 (not on tile
// edges) whose content row c shows the picture's row c + scroll: each content row differs from
// every other, as lines of text do.
constexpr int kScreenWidth = 320;
constexpr int kScreenHeight = 256;
constexpr Rect kView{40, 30, 210, 192};

void Paint(TestFrame& frame, int scroll, int side_seed = 0) {
  for (int y = 0; y < kScreenHeight; ++y) {
    for (int x = 0; x < kScreenWidth; ++x) {
      const bool in_view = x >= kView.x && x < kView.x + kView.width && y >= kView.y && y < kView.y + kView.height;
      if (in_view) {
        const int c = y + scroll + 100;
        frame.Set(x, y, static_cast<std::uint8_t>(x / 2 + 9), static_cast<std::uint8_t>(c / 2),
                  static_cast<std::uint8_t>((x + c) / 4));
      } else {
        // Row y of the background is as unique as the view's rows, so a shifted copy of it never matches.
        const int seed = x < kView.x ? side_seed : 0;
        frame.Set(x, y, static_cast<std::uint8_t>(x / 2 + seed), static_cast<std::uint8_t>(y / 2 + seed * 3),
                  static_cast<std::uint8_t>((x + y) / 4 + seed * 5));
      }
    }
  }
}

TEST(TileEncoderTest, AScrolledViewGoesAsOneCopyAndTheRowsItUncovered) {
  struct Case {
    int scroll;  // content moves up by this many rows (down when negative)
    Copy copy;
    std::vector<Rect> tiles;
  };
  const Case cases[] = {
      // Up by 3: rows 33..221 show what 30..218 showed; rows 219..221 are new.
      {3, {40, 33, 210, 189, 40, 30}, {{0, 219, 256, 3}}},
      // Up by 40: the new rows 182..221 span two tile rows.
      {40, {40, 70, 210, 152, 40, 30}, {{0, 182, 256, 10}, {0, 192, 256, 30}}},
      // Down by 5: rows 30..34 are new.
      {-5, {40, 30, 210, 187, 40, 35}, {{0, 30, 256, 5}}},
      // Down by 70.
      {-70, {40, 30, 210, 122, 40, 100}, {{0, 30, 256, 34}, {0, 64, 256, 36}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("scroll " + std::to_string(c.scroll));
    auto encoder = MakeEncoder();
    TestFrame frame(kScreenWidth, kScreenHeight, 8);
    testing::ViewerPicture viewer;
    Batch batch;
    Paint(frame, 0);
    ASSERT_TRUE(encoder->Encode(frame.View(), batch).has_value());
    viewer.Apply(batch);
    Paint(frame, c.scroll);
    ASSERT_TRUE(encoder->Encode(frame.View(), batch).has_value());
    EXPECT_FALSE(batch.full);
    EXPECT_EQ(batch.copies, std::vector<Copy>{c.copy});
    EXPECT_EQ(Rects(batch), c.tiles);
    viewer.Apply(batch);
    viewer.ExpectShows(frame);
    // The copy is part of the reference: the same frame again sends nothing.
    ASSERT_TRUE(encoder->Encode(frame.View(), batch).has_value());
    EXPECT_TRUE(batch.copies.empty());
    EXPECT_TRUE(batch.tiles.empty());

    // Without move detection the whole view goes as JPEG.
    auto plain = MakeEncoder({.detect_moves = false});
    Paint(frame, 0);
    ASSERT_TRUE(plain->Encode(frame.View(), batch).has_value());
    Paint(frame, c.scroll);
    ASSERT_TRUE(plain->Encode(frame.View(), batch).has_value());
    EXPECT_TRUE(batch.copies.empty());
    EXPECT_EQ(Rects(batch).size(), 4u);
  }
}

TEST(TileEncoderTest, ScrollingStepByStepKeepsTheViewersPictureRight) {
  auto encoder = MakeEncoder();
  TestFrame frame(kScreenWidth, kScreenHeight);
  testing::ViewerPicture viewer;
  Batch batch;
  int scroll = 0;
  int copies = 0;
  // Up and down by various steps, with a frame now and then that changes elsewhere only.
  for (const int step : {2, 7, 7, 0, -3, 64, -90, 1, 95, 0}) {
    SCOPED_TRACE("step " + std::to_string(step));
    scroll += step;
    Paint(frame, scroll);
    if (step == 0) {
      frame.At(300, 250)[1] ^= 0x08;
    }
    ASSERT_TRUE(encoder->Encode(frame.View(), batch).has_value());
    copies += static_cast<int>(batch.copies.size());
    viewer.Apply(batch);
    viewer.ExpectShows(frame);
  }
  // Every move was found: all but the first frame (sent whole) and the two changes elsewhere.
  EXPECT_EQ(copies, 7);
}

TEST(TileEncoderTest, AScrollWhoseSidesAlsoChangedCopiesOnlyTheView) {
  auto encoder = MakeEncoder();
  TestFrame frame(kScreenWidth, kScreenHeight);
  testing::ViewerPicture viewer;
  Batch batch;
  Paint(frame, 0);
  ASSERT_TRUE(encoder->Encode(frame.View(), batch).has_value());
  viewer.Apply(batch);
  // The view scrolls up by 10 while the strip left of it gets new content and a pixel right of it
  // changes, on the view's rows.
  Paint(frame, 10, 2);
  frame.At(300, 100)[0] ^= 0x10;
  ASSERT_TRUE(encoder->Encode(frame.View(), batch).has_value());
  EXPECT_EQ(batch.copies, (std::vector<Copy>{{40, 40, 210, 182, 40, 30}}));
  // Tile column 0 holds the changed side on every row; the new rows 212..221 in tile row 3 (one
  // run with column 0); the pixel at 300,100 in tile column 4, a row of few colours, goes first in
  // its tile row, without loss.
  EXPECT_EQ(
      Rects(batch),
      (std::vector<Rect>{{0, 0, 64, 64}, {256, 100, 64, 1}, {0, 64, 64, 64}, {0, 128, 64, 64}, {0, 192, 256, 64}}));
  EXPECT_EQ(batch.tiles[1].encoding, TileEncoding::kPalette);
  viewer.Apply(batch);
  viewer.ExpectShows(frame);
}

// A 180x120 window whose every row and column differs from the others (smooth, so JPEG keeps it
// close), drawn over the smooth background at (x, y).
void PaintWindow(TestFrame& frame, int x, int y) {
  frame.Fill(0);
  for (int r = 0; r < 120; ++r) {
    for (int c = 0; c < 180; ++c) {
      frame.Set(x + c, y + r, static_cast<std::uint8_t>(30 + c), static_cast<std::uint8_t>(100 + r),
                static_cast<std::uint8_t>((c + 2 * r) / 3));
    }
  }
}

TEST(TileEncoderTest, AWindowMovedInAnyDirectionGoesAsOneCopy) {
  struct Case {
    int dx, dy;
    bool found;
  };
  // Sideways, diagonally, by up to the reach each way (64 pixels); further is no longer looked for.
  for (const Case c : {Case{7, 3, true}, Case{-20, 0, true}, Case{13, -41, true}, Case{64, 64, true},
                       Case{-64, 30, true}, Case{0, 5, true}, Case{65, 0, false}}) {
    SCOPED_TRACE(std::to_string(c.dx) + "," + std::to_string(c.dy));
    // Sharp JPEG: the window's edges against the background stay within the picture check.
    auto encoder = MakeEncoder({.quality = 95, .subsampling = ChromaSubsampling::k444});
    TestFrame frame(kScreenWidth, kScreenHeight, 4);
    testing::ViewerPicture viewer;
    Batch batch;
    // Within the screen wherever it goes.
    PaintWindow(frame, 68, 66);
    ASSERT_TRUE(encoder->Encode(frame.View(), batch).has_value());
    viewer.Apply(batch);
    PaintWindow(frame, 68 + c.dx, 66 + c.dy);
    ASSERT_TRUE(encoder->Encode(frame.View(), batch).has_value());
    if (c.found) {
      EXPECT_EQ(batch.copies, (std::vector<Copy>{{68, 66, 180, 120, 68 + c.dx, 66 + c.dy}}));
    } else {
      EXPECT_TRUE(batch.copies.empty());
    }
    viewer.Apply(batch);
    viewer.ExpectShows(frame);
    ASSERT_TRUE(encoder->Encode(frame.View(), batch).has_value());
    EXPECT_TRUE(batch.tiles.empty() && batch.copies.empty());
  }
}

TEST(TileEncoderTest, AScrollAndADraggedWindowInOneFrameGoAsTwoCopies) {
  auto encoder = MakeEncoder({.quality = 95, .subsampling = ChromaSubsampling::k444});
  TestFrame frame(640, 480);
  testing::ViewerPicture viewer;
  Batch batch;
  // The view scrolls as Paint draws it in the left part; the window moves in the right part.
  auto draw = [&](int scroll, int wx, int wy) {
    TestFrame left(kScreenWidth, kScreenHeight);
    Paint(left, scroll);
    TestFrame right(kScreenWidth, 480);
    PaintWindow(right, wx, wy);
    for (int y = 0; y < 480; ++y) {
      for (int x = 0; x < 640; ++x) {
        const std::uint8_t* p =
            x < kScreenWidth ? (y < kScreenHeight ? left.At(x, y) : right.At(x, y)) : right.At(x - kScreenWidth, y);
        frame.Set(x, y, p[2], p[1], p[0]);
      }
    }
  };
  draw(0, 40, 200);
  ASSERT_TRUE(encoder->Encode(frame.View(), batch).has_value());
  viewer.Apply(batch);
  for (int step = 1; step <= 4; ++step) {
    SCOPED_TRACE(step);
    draw(3 * step, 40 + 7 * step, 200 + 3 * step);
    ASSERT_TRUE(encoder->Encode(frame.View(), batch).has_value());
    EXPECT_EQ(batch.copies.size(), 2u);
    viewer.Apply(batch);
    viewer.ExpectShows(frame);
  }
}

TEST(TileEncoderTest, ChangesThatAreNoMoveSendNoCopy) {
  struct Case {
    const char* what;
    std::function<void(TestFrame&)> change;
  };
  const Case cases[] = {
      {"one pixel", [](TestFrame& f) { f.At(100, 100)[1] ^= 0x08; }},
      {"one tile's content",
       [](TestFrame& f) {
         for (int y = 64; y < 128; ++y) {
           for (int x = 64; x < 128; ++x) f.Set(x, y, 200, static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y));
         }
       }},
      // Content from beyond the reach of a move (half the changed rows' height).
      {"the view's content replaced", [](TestFrame& f) { Paint(f, 120); }},
      {"the whole screen redrawn", [](TestFrame& f) { f.Fill(7); }},
      {"a plain screen",
       [](TestFrame& f) {
         f.Fill(0);
         for (int y = 0; y < kScreenHeight; ++y)
           for (int x = 0; x < kScreenWidth; ++x) f.Set(x, y, 1, 2, 3);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto encoder = MakeEncoder();
    TestFrame frame(kScreenWidth, kScreenHeight);
    testing::ViewerPicture viewer;
    Batch batch;
    Paint(frame, 0);
    ASSERT_TRUE(encoder->Encode(frame.View(), batch).has_value());
    viewer.Apply(batch);
    c.change(frame);
    ASSERT_TRUE(encoder->Encode(frame.View(), batch).has_value());
    EXPECT_TRUE(batch.copies.empty());
    EXPECT_FALSE(batch.tiles.empty());
    viewer.Apply(batch);
    viewer.ExpectShows(frame);
  }
}

TEST(TileEncoderTest, RefusesBadSettingsAndFrames) {
  for (const EncoderSettings bad :
       {EncoderSettings{.tile_size = 0}, EncoderSettings{.tile_size = 8}, EncoderSettings{.tile_size = 65},
        EncoderSettings{.tile_size = 272}, EncoderSettings{.quality = 0}, EncoderSettings{.quality = 101},
        EncoderSettings{.max_palette_colours = -1}, EncoderSettings{.max_palette_colours = kMaxPaletteColours + 1}}) {
    auto encoder = TileEncoder::Create(bad);
    ASSERT_FALSE(encoder.has_value()) << bad.tile_size << " " << bad.quality;
    EXPECT_EQ(encoder.error().Text().rfind("screen: ", 0), 0u) << encoder.error().Text();
  }
  ASSERT_TRUE(TileEncoder::Create({.tile_size = 16, .quality = 1}).has_value());
  ASSERT_TRUE(
      TileEncoder::Create({.tile_size = 256, .quality = 100, .subsampling = ChromaSubsampling::k444}).has_value());

  auto encoder = MakeEncoder();
  std::vector<std::uint8_t> pixels(64 * 4 * 64);
  Batch batch;
  for (const FrameView bad : {FrameView{nullptr, 64, 64, 256}, FrameView{pixels.data(), 0, 64, 256},
                              FrameView{pixels.data(), 64, 0, 256}, FrameView{pixels.data(), 64, 64, 252},
                              FrameView{pixels.data(), kMaxFrameSide + 1, 1, (kMaxFrameSide + 1) * 4u}}) {
    EXPECT_FALSE(encoder->Encode(bad, batch).has_value()) << bad.width << "x" << bad.height << " stride " << bad.stride;
    EXPECT_TRUE(batch.tiles.empty());
  }
}

}  // namespace
}  // namespace varnolt::screen
