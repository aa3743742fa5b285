#include "src/screen/tile_encoder.h"

#include <gtest/gtest.h>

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
    auto encoder = MakeEncoder({.merge_runs = merge});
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
    EXPECT_TRUE(batch.jpeg.empty());
    EXPECT_EQ(batch.width, kWidth);

    // Bytes after the end of each row are no part of the picture.
    frame.ScribbleOnPadding();
    ASSERT_TRUE(encoder->Encode(frame.View(), batch).has_value());
    EXPECT_TRUE(batch.tiles.empty());
  }
}

TEST(TileEncoderTest, OnePixelChangeSendsExactlyTheTileHoldingIt) {
  struct Case {
    int x, y;
    Rect tile;
  };
  const Case cases[] = {
      {0, 0, {0, 0, 64, 64}},       {63, 63, {0, 0, 64, 64}},     {64, 0, {64, 0, 64, 64}},
      {130, 70, {128, 64, 64, 64}}, {195, 10, {192, 0, 8, 64}},   {10, 129, {0, 128, 64, 2}},
      {199, 129, {192, 128, 8, 2}}, {127, 127, {64, 64, 64, 64}},
  };
  auto encoder = MakeEncoder();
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
      // Two neighbours in one tile row.
      {{{70, 5}, {130, 60}}, {{64, 0, 128, 64}}, {{64, 0, 64, 64}, {128, 0, 64, 64}}},
      // A gap between them: two runs either way.
      {{{5, 70}, {140, 70}}, {{0, 64, 64, 64}, {128, 64, 64, 64}}, {{0, 64, 64, 64}, {128, 64, 64, 64}}},
      // One above the other: tile rows never merge.
      {{{70, 5}, {70, 100}}, {{64, 0, 64, 64}, {64, 64, 64, 64}}, {{64, 0, 64, 64}, {64, 64, 64, 64}}},
      // A run ending in the narrow edge column.
      {{{150, 129}, {199, 128}}, {{128, 128, 72, 2}}, {{128, 128, 64, 2}, {192, 128, 8, 2}}},
  };
  for (const bool merge : {true, false}) {
    auto encoder = MakeEncoder({.merge_runs = merge});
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
  const auto* jpeg = batch.jpeg.data();
  frame.At(100, 100)[2] ^= 0x20;
  ASSERT_TRUE(encoder->Encode(frame.View(), batch).has_value());
  ASSERT_EQ(batch.tiles.size(), 1u);
  EXPECT_EQ(batch.tiles.data(), tiles);
  EXPECT_EQ(batch.jpeg.data(), jpeg);
}

TEST(TileEncoderTest, RefusesBadSettingsAndFrames) {
  for (const EncoderSettings bad :
       {EncoderSettings{.tile_size = 0}, EncoderSettings{.tile_size = 8}, EncoderSettings{.tile_size = 65},
        EncoderSettings{.tile_size = 272}, EncoderSettings{.quality = 0}, EncoderSettings{.quality = 101}}) {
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
