// One frame's update as it goes to the engineer's viewer: the frame's size, the areas the viewer
// copies within its own picture (content that moved, such as a scrolled view), and the areas that
// changed otherwise, each either a JPEG of exactly that rectangle (pictures of many colours) or its
// pixels without loss as a palette and an index per pixel (text, window frames, flat areas: a few
// colours, where JPEG would blur edges and spend more bytes); and the update's compact wire form
// with its strict, bounded reader.
//
// Wire form, all integers little-endian:
//   u8  version (3)
//   u8  flags: bit 0 "full" (the tiles cover the whole frame: first frame, new size, key frame);
//       other bits must be 0
//   u16 frame width, u16 frame height (1 .. kMaxFrameSide)
//   u16 copy count (0 .. kMaxCopies; 0 in a full update)
//   u32 tile count (0 .. kMaxTiles)
//   per copy: u16 source x, u16 source y, u16 width, u16 height, u16 destination x,
//       u16 destination y
//   per tile: u16 x, u16 y, u16 width, u16 height, u8 encoding, then
//       encoding 0 (JPEG): u32 length, then the JPEG's bytes
//       encoding 1 (palette): u8 colour count less one (1 .. 256 colours), then each colour as
//           u8 blue, u8 green, u8 red; the tile's indices are in the update's index stream
//   if any palette tile has two colours or more: u32 length, then the index stream, compressed as
//       one zlib stream (RFC 1950)
// A copy's source and destination lie inside the frame, are not empty and are not the same place.
// A tile lies inside the frame and is not empty; a JPEG begins with the start-of-image marker and
// ends with the end-of-image marker. The index stream holds, for each palette tile of two colours or
// more in tile order, its rows top to bottom, each row its pixels' indices left to right packed most
// significant bits first at 1 bit a pixel (2 colours), 2 (up to 4), 4 (up to 16) or 8 (up to 256),
// starting on a byte boundary, unused bits 0; every index names one of the tile's colours. A tile of
// one colour has no indices. The viewer first applies the copies in order, each reading the picture
// as the copies before it left it (a copy onto an overlapping place reads its whole source before
// writing), then paints the tiles in order over the result (or, for a full update, over a frame of
// the new size). Nothing follows the index stream (or the last tile, without one). Only version 3 is
// read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "src/base/error.h"

namespace varnolt::screen {

inline constexpr std::uint8_t kBatchVersion = 3;
inline constexpr std::uint8_t kBatchFull = 0x01;
// The longest side of a frame: four 4K monitors side by side (15360) fit.
inline constexpr int kMaxFrameSide = 16384;
// More tiles than a 16384x16384 frame has 64x64 tiles never come from our encoder.
inline constexpr std::uint32_t kMaxTiles = 65536;
// A whole update: a full 4K frame of JPEG tiles at top quality stays well below it.
inline constexpr std::size_t kMaxBatchBytes = 64u << 20;
// The index stream once inflated: a full 4K frame at 8 bits a pixel takes 8 MB of it. The reader
// inflates no further, whatever the stream says.
inline constexpr std::size_t kMaxIndexBytes = 32u << 20;
// Our encoder sends a few copies a frame; a viewer applies each over the whole picture at worst.
inline constexpr std::uint32_t kMaxCopies = 16;
inline constexpr int kMaxPaletteColours = 256;
inline constexpr std::size_t kBatchHeaderBytes = 12;
inline constexpr std::size_t kCopyBytes = 12;
// A tile's position and size and its encoding byte; a JPEG tile adds its u32 length, a palette tile
// its colour count and colours.
inline constexpr std::size_t kTileHeaderBytes = 9;
// The start-of-image and end-of-image markers, two bytes each.
inline constexpr std::size_t kMinJpegBytes = 4;

enum class TileEncoding : std::uint8_t {
  kJpeg = 0,
  kPalette = 1,
};

// One changed rectangle. Its bytes in the batch's data, [offset, offset + size): a JPEG; or, for a
// palette tile, its colours (3 bytes each: blue, green, red) followed by its packed index rows.
struct Tile {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
  TileEncoding encoding = TileEncoding::kJpeg;
  int colours = 0;  // palette tiles: 1 .. kMaxPaletteColours

  bool operator==(const Tile&) const = default;
};

// Bits per index for a palette of this many colours: 0, 1, 2, 4 or 8.
int PaletteIndexBits(int colours);
// Bytes of one row of packed indices, and of a whole palette tile's indices.
std::size_t PaletteRowBytes(int width, int colours);
std::size_t PaletteIndexBytes(int width, int height, int colours);

// A rectangle of the viewer's picture copied to another place of it: width x height pixels from
// (src_x, src_y) to (dst_x, dst_y).
struct Copy {
  int src_x = 0;
  int src_y = 0;
  int width = 0;
  int height = 0;
  int dst_x = 0;
  int dst_y = 0;

  bool operator==(const Copy&) const = default;
};

// One frame's update. The tiles' bytes lie back to back in one buffer, so a batch reused from frame
// to frame keeps its allocations.
struct Batch {
  int width = 0;
  int height = 0;
  bool full = false;
  std::vector<Copy> copies;  // applied before the tiles, in order
  std::vector<Tile> tiles;
  std::vector<std::uint8_t> data;

  std::span<const std::uint8_t> Data(const Tile& tile) const { return {data.data() + tile.offset, tile.size}; }
  // A palette tile's colours (3 bytes each) and its packed index rows.
  std::span<const std::uint8_t> Colours(const Tile& tile) const { return Data(tile).first(3 * tile.colours); }
  std::span<const std::uint8_t> Indices(const Tile& tile) const { return Data(tile).subspan(3 * tile.colours); }
  // Empties the batch, keeping its buffers' capacity.
  void Clear();
};

// The most bytes a tile can take in the wire form, its share of the index stream compressed
// included; with kBatchHeaderBytes and kIndexStreamOverhead a bound on any batch's wire form.
std::size_t MaxWireBytes(const Tile& tile);
// The index stream's length field and zlib's header, checksum and block framing.
inline constexpr std::size_t kIndexStreamOverhead = 4 + 64;

// Writes batches in the wire form, keeping the compressor's memory from one batch to the next. zlib
// is loaded while a writer exists (zlib_library.h).
class BatchWriter {
 public:
  // deflate_level: zlib's 1 (fastest) to 9 (smallest). 1: on a busy 1080p screen (a scrolling text
  // view, a moving window) it sends 7 % more bytes than 6 for a quarter less time per frame, and a
  // whole frame of few-colour tiles takes a third of the time.
  explicit BatchWriter(int deflate_level = 1);
  ~BatchWriter();
  BatchWriter(const BatchWriter&) = delete;
  BatchWriter& operator=(const BatchWriter&) = delete;

  // The wire form of batch, written into out (replacing what it held, keeping its capacity). The
  // batch must be one the encoder made or that ReadBatch accepted. Fails, with out empty, only when
  // zlib could not be loaded ("screen: cannot load zlib: ...").
  Result<void> Write(const Batch& batch, std::vector<std::uint8_t>& out);

 private:
  struct Deflater;
  std::unique_ptr<Deflater> deflater_;
  std::vector<std::uint8_t> indices_;
};

// The same through a writer of its own (tests, tools).
Result<void> WriteBatch(const Batch& batch, std::vector<std::uint8_t>& out);

// Reads a batch from its wire form into out (replacing what it held). Refuses, with "screen: ..."
// and out left empty, anything but exactly one well-formed batch within the limits above, and one
// with an index stream when zlib cannot be loaded.
Result<void> ReadBatch(std::span<const std::uint8_t> bytes, Batch& out);

}  // namespace varnolt::screen
