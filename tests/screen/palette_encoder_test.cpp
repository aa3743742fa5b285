#include "src/screen/palette_encoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/screen/frames.h"

namespace varnolt::screen {
namespace {

using testing::ExpectTileShows;
using testing::TestFrame;

// Paints the 64x64 tile at (0, 0) with n colours, one after the other along the rows.
void PaintColours(TestFrame& frame, int n) {
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      const int c = (y * 64 + x) % n;
      frame.Set(x, y, static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(255 - c), 9);
    }
  }
}

TEST(PaletteEncoderTest, PacksIndicesAtTheFewestBitsTheColoursNeed) {
  struct Case {
    int colours;
    int bits;
  };
  for (const Case c :
       {Case{1, 0}, Case{2, 1}, Case{3, 2}, Case{4, 2}, Case{5, 4}, Case{16, 4}, Case{17, 8}, Case{256, 8}}) {
    SCOPED_TRACE(std::to_string(c.colours) + " colours");
    TestFrame frame(64, 64, 4);
    PaintColours(frame, c.colours);
    PaletteEncoder encoder(kMaxPaletteColours);
    Batch batch;
    // A narrow, short rectangle too: rows start on byte boundaries whatever the width.
    ASSERT_TRUE(encoder.Encode(frame.View(), 0, 0, 64, 64, batch));
    ASSERT_TRUE(encoder.Encode(frame.View(), 3, 5, 13, 7, batch));
    ASSERT_EQ(batch.tiles.size(), 2u);
    EXPECT_EQ(PaletteIndexBits(batch.tiles[0].colours), c.bits);
    EXPECT_EQ(batch.tiles[0].colours, c.colours);
    for (const Tile& t : batch.tiles) {
      EXPECT_EQ(t.encoding, TileEncoding::kPalette);
      EXPECT_EQ(t.size, 3u * static_cast<std::size_t>(t.colours) + PaletteIndexBytes(t.width, t.height, t.colours));
      ExpectTileShows(batch, t, frame);
    }
  }
}

TEST(PaletteEncoderTest, RefusesWithoutTouchingTheBatchOverTheColourLimitOrTheIndexBudget) {
  TestFrame frame(64, 64);
  PaintColours(frame, 256);
  Batch batch;
  // 17 colours against a limit of 16, and no palettes at all.
  for (const int limit : {16, 0}) {
    PaletteEncoder encoder(limit);
    TestFrame seventeen(64, 64);
    PaintColours(seventeen, 17);
    EXPECT_FALSE(encoder.Encode(seventeen.View(), 0, 0, 64, 64, batch)) << limit;
    EXPECT_TRUE(batch.tiles.empty() && batch.data.empty());
  }

  // Room for two tiles of 8-bit indices in a batch: the third goes elsewhere (JPEG), until the next
  // batch. A tile of one colour has no indices and always fits.
  PaletteEncoder encoder(kMaxPaletteColours, 2 * 64 * 64);
  ASSERT_TRUE(encoder.Encode(frame.View(), 0, 0, 64, 64, batch));
  ASSERT_TRUE(encoder.Encode(frame.View(), 0, 0, 64, 64, batch));
  const std::size_t bytes = batch.data.size();
  EXPECT_FALSE(encoder.Encode(frame.View(), 0, 0, 64, 64, batch));
  EXPECT_EQ(batch.tiles.size(), 2u);
  EXPECT_EQ(batch.data.size(), bytes);
  TestFrame plain(64, 64);
  PaintColours(plain, 1);
  EXPECT_TRUE(encoder.Encode(plain.View(), 0, 0, 64, 64, batch));
  encoder.StartBatch();
  EXPECT_TRUE(encoder.Encode(frame.View(), 0, 0, 64, 64, batch));
}

}  // namespace
}  // namespace varnolt::screen
