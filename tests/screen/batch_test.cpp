#include "src/screen/batch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "src/screen/tile_encoder.h"
#include "tests/screen/frames.h"

namespace varnolt::screen {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A hand-made batch: a 100x50 frame with two tiles whose "JPEGs" are only their markers and a
// byte, which is all the reader looks at.
Batch TwoTiles() {
  Batch batch;
  batch.width = 100;
  batch.height = 50;
  batch.jpeg = {0xff, 0xd8, 0x01, 0xff, 0xd9, 0xff, 0xd8, 0x02, 0x03, 0xff, 0xd9};
  batch.tiles = {Tile{0, 0, 64, 50, 0, 5}, Tile{64, 10, 36, 40, 5, 6}};
  return batch;
}

// The same with the picture scrolled up by 10 rows first and the rows below moved right by 3.
Batch CopiesAndTwoTiles() {
  Batch batch = TwoTiles();
  batch.copies = {Copy{0, 10, 100, 30, 0, 0}, Copy{0, 40, 97, 10, 3, 40}};
  return batch;
}

Bytes Written(const Batch& batch) {
  Bytes out;
  WriteBatch(batch, out);
  return out;
}

void ExpectSame(const Batch& a, const Batch& b) {
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  EXPECT_EQ(a.full, b.full);
  EXPECT_EQ(a.copies, b.copies);
  ASSERT_EQ(a.tiles.size(), b.tiles.size());
  for (std::size_t i = 0; i < a.tiles.size(); ++i) {
    EXPECT_EQ(a.tiles[i].x, b.tiles[i].x);
    EXPECT_EQ(a.tiles[i].y, b.tiles[i].y);
    EXPECT_EQ(a.tiles[i].width, b.tiles[i].width);
    EXPECT_EQ(a.tiles[i].height, b.tiles[i].height);
    const auto ja = a.Jpeg(a.tiles[i]);
    const auto jb = b.Jpeg(b.tiles[i]);
    EXPECT_TRUE(std::equal(ja.begin(), ja.end(), jb.begin(), jb.end())) << "tile " << i;
  }
}

TEST(BatchTest, WireFormIsExactlyAsDocumented) {
  Batch batch = TwoTiles();
  batch.full = true;
  const Bytes expected = {
      2,    1,    100,  0,    50,   0,    0,  0, 2, 0, 0, 0,  // version, full, 100x50, no copy, 2 tiles
      0,    0,    0,    0,    64,   0,    50, 0, 5, 0, 0, 0,  // tile at 0,0 64x50, 5 bytes
      0xff, 0xd8, 0x01, 0xff, 0xd9,                           //
      64,   0,    10,   0,    36,   0,    40, 0, 6, 0, 0, 0,  // tile at 64,10 36x40, 6 bytes
      0xff, 0xd8, 0x02, 0x03, 0xff, 0xd9,
  };
  EXPECT_EQ(Written(batch), expected);

  const Bytes copies = {
      2, 0, 100, 0, 50,  0, 2,  0, 0, 0, 0,  0,  // version, not full, 100x50, 2 copies, no tile
      0, 0, 10,  0, 100, 0, 30, 0, 0, 0, 0,  0,  // 100x30 from 0,10 to 0,0
      0, 0, 40,  0, 97,  0, 10, 0, 3, 0, 40, 0,  // 97x10 from 0,40 to 3,40
  };
  Batch moved = CopiesAndTwoTiles();
  moved.tiles.clear();
  moved.jpeg.clear();
  EXPECT_EQ(Written(moved), copies);
  Batch read;
  ASSERT_TRUE(ReadBatch(copies, read).has_value());
  ExpectSame(read, moved);
}

TEST(BatchTest, EncodedFramesRoundTrip) {
  auto encoder = TileEncoder::Create();
  ASSERT_TRUE(encoder.has_value());
  testing::TestFrame frame(333, 97, 16);
  Batch batch;
  Batch read;
  Bytes wire;
  for (int step = 0; step < 3; ++step) {
    SCOPED_TRACE(step);
    if (step == 1) {
      frame.At(300, 90)[1] ^= 0x08;
      frame.At(5, 5)[1] ^= 0x08;
    }
    ASSERT_TRUE((*encoder)->Encode(frame.View(), batch).has_value());
    WriteBatch(batch, wire);
    auto ok = ReadBatch(wire, read);
    ASSERT_TRUE(ok.has_value()) << ok.error().Text();
    ExpectSame(batch, read);
    // One batch has one wire form.
    EXPECT_EQ(Written(read), wire);
    for (const Tile& t : read.tiles) {
      testing::ExpectTileShows(read, t, frame);
    }
  }
}

TEST(BatchTest, AcceptsTilesAtTheFrameEdgesAndAnEmptyUpdate) {
  Batch edge;
  edge.width = 10;
  edge.height = 7;
  edge.jpeg = {0xff, 0xd8, 0xff, 0xd9};
  edge.tiles = {Tile{9, 6, 1, 1, 0, 4}, Tile{0, 0, 10, 7, 0, 4}};
  Batch read;
  EXPECT_TRUE(ReadBatch(Written(edge), read).has_value());
  ASSERT_EQ(read.tiles.size(), 2u);

  Batch empty;
  empty.width = kMaxFrameSide;
  empty.height = 1;
  ASSERT_TRUE(ReadBatch(Written(empty), read).has_value());
  EXPECT_TRUE(read.tiles.empty());
  EXPECT_EQ(read.width, kMaxFrameSide);

  // Copies from corner to corner, overlapping ones, and as many as allowed.
  Batch copies;
  copies.width = 10;
  copies.height = 7;
  copies.copies = {Copy{0, 0, 1, 1, 9, 6}, Copy{9, 6, 1, 1, 0, 0}, Copy{0, 1, 10, 6, 0, 0}, Copy{1, 0, 9, 7, 0, 0}};
  copies.copies.resize(kMaxCopies, Copy{0, 0, 10, 6, 0, 1});
  ASSERT_TRUE(ReadBatch(Written(copies), read).has_value());
  EXPECT_EQ(read.copies, copies.copies);
}

void PutU16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void PutU32(Bytes& b, std::size_t at, std::uint32_t v) {
  PutU16(b, at, static_cast<std::uint16_t>(v));
  PutU16(b, at + 2, static_cast<std::uint16_t>(v >> 16));
}

TEST(BatchTest, RefusesMalformedInput) {
  const Bytes good = Written(CopiesAndTwoTiles());
  // Offsets in good: header 0..11; copies 12..23 and 24..35; first tile header 36..47, JPEG 48..52;
  // second tile header 53..64, JPEG 65..70.
  struct Case {
    const char* what;
    std::function<void(Bytes&)> spoil;
  };
  const Case cases[] = {
      {"version 1 (tiles only)", [](Bytes& b) { b[0] = 1; }},
      {"version 3", [](Bytes& b) { b[0] = 3; }},
      {"unknown flag", [](Bytes& b) { b[1] = 2; }},
      {"zero width", [](Bytes& b) { PutU16(b, 2, 0); }},
      {"zero height", [](Bytes& b) { PutU16(b, 4, 0); }},
      {"too wide", [](Bytes& b) { PutU16(b, 2, kMaxFrameSide + 1); }},
      {"copies in a full update", [](Bytes& b) { b[1] = 1; }},
      {"copy count above the limit", [](Bytes& b) { PutU16(b, 6, kMaxCopies + 1); }},
      {"copy count 0xffff", [](Bytes& b) { PutU16(b, 6, 0xffff); }},
      {"copy count below the copies present", [](Bytes& b) { PutU16(b, 6, 1); }},
      {"copy count above the copies present", [](Bytes& b) { PutU16(b, 6, 3); }},
      {"zero copy width", [](Bytes& b) { PutU16(b, 16, 0); }},
      {"zero copy height", [](Bytes& b) { PutU16(b, 18, 0); }},
      {"copy source past the right edge", [](Bytes& b) { PutU16(b, 12, 1); }},
      {"copy source past the bottom", [](Bytes& b) { PutU16(b, 14, 21); }},
      {"copy destination past the right edge", [](Bytes& b) { PutU16(b, 32, 4); }},
      {"copy destination past the bottom", [](Bytes& b) { PutU16(b, 34, 41); }},
      {"copy source x + width wraps 16 bits", [](Bytes& b) { PutU16(b, 12, 0xffff); }},
      {"copy destination y + height wraps 16 bits", [](Bytes& b) { PutU16(b, 22, 0xfff0); }},
      {"copy onto itself", [](Bytes& b) { PutU16(b, 14, 0); }},
      {"tile count beyond the input", [](Bytes& b) { PutU32(b, 8, 3); }},
      {"huge tile count", [](Bytes& b) { PutU32(b, 8, 0xffffffff); }},
      {"tile count above the limit", [](Bytes& b) { PutU32(b, 8, kMaxTiles + 1); }},
      {"tile count below the tiles present", [](Bytes& b) { PutU32(b, 8, 1); }},
      {"zero tile width", [](Bytes& b) { PutU16(b, 40, 0); }},
      {"zero tile height", [](Bytes& b) { PutU16(b, 42, 0); }},
      {"tile past the right edge", [](Bytes& b) { PutU16(b, 53, 65); }},
      {"tile past the bottom", [](Bytes& b) { PutU16(b, 55, 11); }},
      {"tile x + width wraps 16 bits", [](Bytes& b) { PutU16(b, 53, 0xffff); }},
      {"JPEG longer than the input", [](Bytes& b) { PutU32(b, 61, 7); }},
      {"JPEG length 0xffffffff", [](Bytes& b) { PutU32(b, 44, 0xffffffff); }},
      {"JPEG length short of the markers", [](Bytes& b) { PutU32(b, 44, 3); }},
      {"no start-of-image marker", [](Bytes& b) { b[49] = 0xd9; }},
      {"no end-of-image marker", [](Bytes& b) { b.back() = 0x00; }},
      {"trailing byte", [](Bytes& b) { b.push_back(0); }},
  };
  Batch out;
  for (const Case& c : cases) {
    Bytes bad = good;
    c.spoil(bad);
    out = CopiesAndTwoTiles();
    auto result = ReadBatch(bad, out);
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error().Text().rfind("screen: bad batch: ", 0), 0u) << result.error().Text();
    EXPECT_TRUE(out.copies.empty() && out.tiles.empty() && out.jpeg.empty() && out.width == 0)
        << c.what << ": out not emptied";
  }
  // Every truncation of a good batch.
  for (std::size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(ReadBatch(std::span(good).first(n), out).has_value()) << "first " << n << " bytes";
  }
  // Longer than any batch may be, whatever it holds.
  Bytes huge(kMaxBatchBytes + 1, 0);
  std::memcpy(huge.data(), good.data(), good.size());
  EXPECT_FALSE(ReadBatch(huge, out).has_value());
  EXPECT_TRUE(ReadBatch(good, out).has_value());
}

}  // namespace
}  // namespace varnolt::screen
