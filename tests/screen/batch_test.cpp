/*
 * Checks the binary form in which a frame update travels: WriteBatch turns a Batch of copies and
 * tiles into bytes, and ReadBatch has to give back an equal one or refuse. A hand-made batch with
 * known offsets serves both the byte-by-byte comparison and the many spoiled variants, while a
 * real TileEncoder supplies frames for the round trip. Palette indices need the most care, because
 * they are gathered from the tiles into one zlib stream at the end.
 */
#include "src/screen/batch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <zlib.h>

#include "src/screen/tile_encoder.h"
#include "tests/screen/frames.h"

namespace varnolt::screen {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A hand-made batch: a 100x50 frame with two JPEG tiles whose "JPEGs" are only their markers and a
// byte, which is all the reader looks at, a two-colour palette tile of 10x2 and a plain 10x10 one.
Batch FourTiles() {
  Batch batch;
  batch.width = 100;
  batch.height = 50;
  batch.data = {0xff, 0xd8, 0x01, 0xff, 0xd9,        // JPEG
                0xff, 0xd8, 0x02, 0x03, 0xff, 0xd9,  // JPEG
                1,    2,    3,    250,  251,  252,   // two colours, then rows of 10 one-bit
                0xaa, 0x80, 0xff, 0xc0,              //   indices (2 bytes each)
                9,    8,    7};                      // one colour, no indices
  // The fifth and sixth numbers are a tile's offset and size in data: 0 and 5, 5 and 6, 11 and 10,
  // 21 and 3, which uses up its 24 bytes. The palette tile's 10 are two colours of 3 bytes and two
  // rows of 2.
  batch.tiles = {Tile{0, 0, 64, 50, 0, 5}, Tile{64, 10, 36, 40, 5, 6},
                 Tile{10, 40, 10, 2, 11, 10, TileEncoding::kPalette, 2},
                 Tile{90, 0, 10, 10, 21, 3, TileEncoding::kPalette, 1}};
  return batch;
}

// The same with the picture scrolled up by 10 rows first and the rows below moved right by 3.
Batch CopiesAndFourTiles() {
  Batch batch = FourTiles();
  // A copy gives source x and y, width, height, then destination x and y. The second is 97 wide
  // because 3 + 97 just reaches the right edge at 100.
  batch.copies = {Copy{0, 10, 100, 30, 0, 0}, Copy{0, 40, 97, 10, 3, 40}};
  return batch;
}

Bytes Written(const Batch& batch) {
  Bytes out;
  WriteBatch(batch, out);
  return out;
}

Bytes Inflated(std::span<const std::uint8_t> stream, std::size_t size) {
  Bytes out(size);
  // Goes in as the room in out and comes back as the bytes written. A stream holding more than
  // size bytes makes uncompress fail, so size only has to be large enough.
  uLongf n = static_cast<uLongf>(size);
  EXPECT_EQ(uncompress(out.data(), &n, stream.data(), static_cast<uLong>(stream.size())), Z_OK);
  out.resize(n);
  return out;
}

Bytes Deflated(const Bytes& bytes) {
  // compressBound gives the worst case, so compress cannot run out of room; the surplus is cut off
  // afterwards.
  Bytes out(compressBound(static_cast<uLong>(bytes.size())));
  uLongf n = static_cast<uLongf>(out.size());
  EXPECT_EQ(compress(out.data(), &n, bytes.data(), static_cast<uLong>(bytes.size())), Z_OK);
  out.resize(n);
  return out;
}

// Tiles are compared by the bytes they refer to, not by offset, since a reader may lay out its
// data differently from the batch that was written. The check of the tile counts stops the
// function before the loop would index past the shorter list.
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
    EXPECT_EQ(a.tiles[i].encoding, b.tiles[i].encoding);
    EXPECT_EQ(a.tiles[i].colours, b.tiles[i].colours);
    const auto da = a.Data(a.tiles[i]);
    const auto db = b.Data(b.tiles[i]);
    EXPECT_TRUE(std::equal(da.begin(), da.end(), db.begin(), db.end())) << "tile " << i;
  }
}

TEST(BatchTest, WireFormIsExactlyAsDocumented) {
  Batch batch = FourTiles();
  batch.full = true;
  // Numbers are stored lowest byte first. A JPEG tile carries its length, but a palette tile
  // carries only its colour count less one, so that 256 fits into a byte; its other sizes follow
  // from that and the tile's dimensions.
  const Bytes expected = {
      3,  1, 100, 0, 50,   0,    0,    0,    4,    0,    0,  0,  // version, full, 100x50, no copy, 4 tiles
      0,  0, 0,   0, 64,   0,    50,   0,    0,                  // tile at 0,0 64x50, JPEG
      5,  0, 0,   0, 0xff, 0xd8, 0x01, 0xff, 0xd9,               //   5 bytes
      64, 0, 10,  0, 36,   0,    40,   0,    0,                  // tile at 64,10 36x40, JPEG
      6,  0, 0,   0, 0xff, 0xd8, 0x02, 0x03, 0xff, 0xd9, 10, 0, 40, 0, 10, 0, 2, 0, 1,  // tile at 10,40 10x2, palette
      1,  1, 2,   3, 250,  251,  252,                                                   //   of 2 colours
      90, 0, 0,   0, 10,   0,    10,   0,    1,                                         // tile at 90,0 10x10, palette
      0,  9, 8,   7,                                                                    //   of 1 colour
  };
  // Only the part before the index stream is compared byte by byte. The compressed bytes may
  // differ between zlib versions, so the stream is checked through its length and what it inflates
  // to.
  const Bytes wire = Written(batch);
  ASSERT_GT(wire.size(), expected.size() + 4);
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);
  // Then the index stream: its length and one zlib stream of the two-colour tile's rows.
  const auto stream = std::span(wire).subspan(expected.size() + 4);
  EXPECT_EQ(wire[expected.size()] | wire[expected.size() + 1] << 8 | wire[expected.size() + 2] << 16 |
                wire[expected.size() + 3] << 24,
            static_cast<int>(stream.size()));
  // 64 is merely enough room; the four bytes are the two rows of 10 one-bit indices, each filled
  // up to 2 bytes.
  EXPECT_EQ(Inflated(stream, 64), (Bytes{0xaa, 0x80, 0xff, 0xc0}));
  Batch read;
  ASSERT_TRUE(ReadBatch(wire, read).has_value());
  ExpectSame(read, batch);

  const Bytes copies = {
      3, 0, 100, 0, 50,  0, 2,  0, 0, 0, 0,  0,  // version, not full, 100x50, 2 copies, no tile
      0, 0, 10,  0, 100, 0, 30, 0, 0, 0, 0,  0,  // 100x30 from 0,10 to 0,0
      0, 0, 40,  0, 97,  0, 10, 0, 3, 0, 40, 0,  // 97x10 from 0,40 to 3,40
  };
  Batch moved = CopiesAndFourTiles();
  moved.tiles.clear();
  moved.data.clear();
  EXPECT_EQ(Written(moved), copies);
  ASSERT_TRUE(ReadBatch(copies, read).has_value());
  ExpectSame(read, moved);

  // Plain palette tiles only: no index stream at all.
  Batch plain = FourTiles();
  // The tile keeps its offset of 21 into the unchanged data, so the size below also shows that
  // bytes no tile refers to are not written: 12 for the header, 9 for the tile, 1 for the count
  // and 3 for the colour.
  plain.tiles = {plain.tiles[3]};
  EXPECT_EQ(Written(plain).size(), 12u + 9u + 1u + 3u);
  ASSERT_TRUE(ReadBatch(Written(plain), read).has_value());
  ExpectSame(read, plain);
}

TEST(BatchTest, PaletteIndexWidths) {
  struct Case {
    int colours, bits;
    std::size_t row_bytes_of_13;
  };
  // An index takes the smallest of 0, 1, 2, 4 or 8 bits that can number the colours, and each row
  // is rounded up to whole bytes. Five colours need 4 bits, so 13 pixels take 52 bits or 7 bytes.
  for (const Case c : {Case{1, 0, 0}, Case{2, 1, 2}, Case{3, 2, 4}, Case{4, 2, 4}, Case{5, 4, 7}, Case{16, 4, 7},
                       Case{17, 8, 13}, Case{256, 8, 13}}) {
    EXPECT_EQ(PaletteIndexBits(c.colours), c.bits) << c.colours;
    EXPECT_EQ(PaletteRowBytes(13, c.colours), c.row_bytes_of_13) << c.colours;
  }
}

// Step 0 encodes the first frame, step 1 the frame with two distant pixels changed, and step 2 the
// same frame once more. The encoder, both batches and the byte buffer are reused throughout, so
// leftovers of an earlier step would show as a difference.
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
    // What was read writes the same bytes again.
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
  // Just the two markers, the shortest JPEG the reader takes; a length of 3 is refused further
  // down.
  edge.data = {0xff, 0xd8, 0xff, 0xd9};
  // The first tile ends exactly at 10,7, the corner of the frame. Both tiles overlap and share the
  // same four bytes, which the reader allows.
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
  // Fills the list up to the limit with a valid copy that moves six rows down by one and ends on
  // the last row, 1 + 6 = 7.
  copies.copies.resize(kMaxCopies, Copy{0, 0, 10, 6, 0, 1});
  ASSERT_TRUE(ReadBatch(Written(copies), read).has_value());
  EXPECT_EQ(read.copies, copies.copies);
}

// Overwrites two bytes in place, lowest first as in the wire form. Nothing checks the range, so at
// + 1 must lie inside b.
void PutU16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void PutU32(Bytes& b, std::size_t at, std::uint32_t v) {
  PutU16(b, at, static_cast<std::uint16_t>(v));
  PutU16(b, at + 2, static_cast<std::uint16_t>(v >> 16));
}

TEST(BatchTest, RefusesMalformedInput) {
  // The offsets used by the cases hold for this batch alone; adding or resizing a copy or tile in
  // the helpers shifts them.
  const Bytes good = Written(CopiesAndFourTiles());
  // Offsets in good: header 0..11; copies 12..23 and 24..35; JPEG tile 36..44, its length 45..48 and
  // JPEG 49..53; JPEG tile 54..62, 63..66, 67..72; palette tile 73..81, colour count 82, colours
  // 83..88; palette tile 89..97, 98, 99..101; the index stream's length 102..105, the stream 106..
  constexpr std::size_t kStream = 106;
  const std::size_t stream_length = good.size() - kStream;
  auto with_stream = [](const Bytes& stream) {
    // The inner function keeps its own copy of the stream, as the argument is a temporary that is
    // gone when the case runs. It also writes the matching length, so the content of the stream is
    // all that is wrong.
    return [stream](Bytes& b) {
      b.resize(kStream);
      PutU32(b, kStream - 4, static_cast<std::uint32_t>(stream.size()));
      b.insert(b.end(), stream.begin(), stream.end());
    };
  };
  struct Case {
    const char* what;
    std::function<void(Bytes&)> spoil;
  };
  // Edge cases overshoot by one: source y 21 with height 30 ends at 51 in a frame 50 high, and
  // destination x 4 with width 97 ends at 101 of 100. The wrapping cases would look valid in 16
  // bits, where 0xffff + 100 is 99 and 0xfff0 + 30 is 14, so sums need a wider type. A copy counts
  // as onto itself once its source y is 0, the same as its destination.
  const Case cases[] = {
      {"version 1 (tiles only)", [](Bytes& b) { b[0] = 1; }},
      {"version 2 (JPEG tiles only)", [](Bytes& b) { b[0] = 2; }},
      {"version 4", [](Bytes& b) { b[0] = 4; }},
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
      {"tile count beyond the input", [](Bytes& b) { PutU32(b, 8, 5); }},
      {"huge tile count", [](Bytes& b) { PutU32(b, 8, 0xffffffff); }},
      {"tile count above the limit", [](Bytes& b) { PutU32(b, 8, kMaxTiles + 1); }},
      {"tile count below the tiles present", [](Bytes& b) { PutU32(b, 8, 3); }},
      {"zero tile width", [](Bytes& b) { PutU16(b, 40, 0); }},
      {"zero tile height", [](Bytes& b) { PutU16(b, 42, 0); }},
      {"tile past the right edge", [](Bytes& b) { PutU16(b, 54, 65); }},
      {"tile past the bottom", [](Bytes& b) { PutU16(b, 56, 11); }},
      {"tile x + width wraps 16 bits", [](Bytes& b) { PutU16(b, 54, 0xffff); }},
      {"palette tile past the bottom", [](Bytes& b) { PutU16(b, 79, 11); }},
      {"unknown tile encoding", [](Bytes& b) { b[44] = 2; }},
      {"JPEG longer than the input", [](Bytes& b) { PutU32(b, 63, 0xffff); }},
      {"JPEG length 0xffffffff", [](Bytes& b) { PutU32(b, 45, 0xffffffff); }},
      {"JPEG length short of the markers", [](Bytes& b) { PutU32(b, 45, 3); }},
      {"no start-of-image marker", [](Bytes& b) { b[50] = 0xd9; }},
      {"no end-of-image marker", [](Bytes& b) { b[72] = 0x00; }},
      {"palette of another size than its colours", [](Bytes& b) { b[82] = 2; }},
      {"index stream missing", [](Bytes& b) { b.resize(kStream - 4); }},
      {"index stream length past the input",
       [&](Bytes& b) { PutU32(b, kStream - 4, static_cast<std::uint32_t>(stream_length + 1)); }},
      {"index stream length short of the input",
       [&](Bytes& b) { PutU32(b, kStream - 4, static_cast<std::uint32_t>(stream_length - 1)); }},
      {"index stream corrupted", [](Bytes& b) { b.back() ^= 0x01; }},
      {"index stream of too few indices", with_stream(Deflated({0xaa, 0x80, 0xff}))},
      {"index stream of too many indices", with_stream(Deflated({0xaa, 0x80, 0xff, 0xc0, 0x00}))},
      {"index stream that is not zlib", with_stream({0xaa, 0x80, 0xff, 0xc0})},
      {"unused index bits set", with_stream(Deflated({0xaa, 0x80, 0xff, 0xc1}))},
      {"trailing byte", [](Bytes& b) { b.push_back(0); }},
  };
  Batch out;
  for (const Case& c : cases) {
    Bytes bad = good;
    c.spoil(bad);
    // Refilled each time, so the check for emptiness below shows that ReadBatch cleared an old
    // batch and did not just leave an empty one alone.
    out = CopiesAndFourTiles();
    auto result = ReadBatch(bad, out);
    ASSERT_FALSE(result.has_value()) << c.what;
    // Finding the prefix at position 0 means that the text starts with it.
    EXPECT_EQ(result.error().Text().rfind("screen: bad batch: ", 0), 0u) << result.error().Text();
    EXPECT_TRUE(out.copies.empty() && out.tiles.empty() && out.data.empty() && out.width == 0)
        << c.what << ": out not emptied";
  }
  // Every truncation of a good batch.
  for (std::size_t n = 0; n < good.size(); ++n) {
    // Starts with no bytes at all and ends one short of the whole, so each field gets cut off
    // somewhere, including the compressed stream.
    EXPECT_FALSE(ReadBatch(std::span(good).first(n), out).has_value()) << "first " << n << " bytes";
  }
  // Longer than any batch may be, whatever it holds.
  Bytes huge(kMaxBatchBytes + 1, 0);
  std::memcpy(huge.data(), good.data(), good.size());
  EXPECT_FALSE(ReadBatch(huge, out).has_value());
  // The untouched bytes are still accepted, into the same out that took part in the refusals, so
  // the cases fail because of what was spoiled.
  EXPECT_TRUE(ReadBatch(good, out).has_value());
}

TEST(BatchTest, RefusesIndicesOutsideThePalette) {
  // Three colours take two bits an index, so the value 3 names none of them.
  Batch batch;
  batch.width = 4;
  batch.height = 1;
  // Three colours of 3 bytes and one index byte make the tile's 10. Indices are read from the high
  // bits down: 00 01 10 00 gives 0, 1, 2, 0.
  batch.data = {1, 1, 1, 2, 2, 2, 3, 3, 3, 0b00011000};
  batch.tiles = {Tile{0, 0, 4, 1, 0, 10, TileEncoding::kPalette, 3}};
  Batch out;
  ASSERT_TRUE(ReadBatch(Written(batch), out).has_value());
  // The last pair of bits is now 11, index 3, while the palette ends at 2.
  batch.data.back() = 0b00011011;
  auto refused = ReadBatch(Written(batch), out);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "screen: bad batch: index outside its tile's palette");
}

TEST(BatchTest, RefusesMoreIndicesThanAViewerInflates) {
  // A whole largest frame as one 256-colour palette tile claims 256 MiB of indices; a stream of a
  // few bytes could claim it, so the reader refuses it before inflating anything.
  Bytes bad = {3, 0, 0, 0x40, 0, 0x40, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0x40, 1, 255};
  bad.resize(bad.size() + 3 * 256, 0x11);
  const Bytes stream = Deflated(Bytes(1000, 0));
  // Two bytes of length are enough and the upper two stay 0, as 1000 zero bytes compress to far
  // less than 65536.
  bad.insert(bad.end(),
             {static_cast<std::uint8_t>(stream.size()), static_cast<std::uint8_t>(stream.size() >> 8), 0, 0});
  bad.insert(bad.end(), stream.begin(), stream.end());
  Batch out;
  auto refused = ReadBatch(bad, out);
  ASSERT_FALSE(refused.has_value());
  // The stream is also far too short for the claimed tile, which alone would be refused; the text
  // shows that the size limit was the reason.
  EXPECT_NE(refused.error().Text().find("bytes of indices"), std::string::npos) << refused.error().Text();
}

}  // namespace
}  // namespace varnolt::screen
