// One frame's update as it goes to the engineer's viewer: the frame's size, the areas the viewer
// copies within its own picture (content that moved, such as a scrolled view), and the areas that
// changed otherwise, each a JPEG of exactly that rectangle; and the update's compact wire form with
// its strict, bounded reader.
//
// Wire form, all integers little-endian:
//   u8  version (2)
//   u8  flags: bit 0 "full" (the tiles cover the whole frame: first frame, new size, key frame);
//       other bits must be 0
//   u16 frame width, u16 frame height (1 .. kMaxFrameSide)
//   u16 copy count (0 .. kMaxCopies; 0 in a full update)
//   u32 tile count (0 .. kMaxTiles)
//   per copy: u16 source x, u16 source y, u16 width, u16 height, u16 destination x,
//       u16 destination y
//   per tile: u16 x, u16 y, u16 width, u16 height, u32 JPEG length, then the JPEG's bytes
// A copy's source and destination lie inside the frame, are not empty and are not the same place.
// A tile lies inside the frame and is not empty; its JPEG begins with the start-of-image marker and
// ends with the end-of-image marker. The viewer first applies the copies in order, each reading the
// picture as the copies before it left it (a copy onto an overlapping place reads its whole source
// before writing), then paints the tiles in order over the result (or, for a full update, over a
// frame of the new size). Nothing follows the last tile. Only version 2 is read: nothing writes
// version 1 (tiles only) any more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "src/base/error.h"

namespace varnolt::screen {

inline constexpr std::uint8_t kBatchVersion = 2;
inline constexpr std::uint8_t kBatchFull = 0x01;
// The longest side of a frame: four 4K monitors side by side (15360) fit.
inline constexpr int kMaxFrameSide = 16384;
// More tiles than a 16384x16384 frame has 64x64 tiles never come from our encoder.
inline constexpr std::uint32_t kMaxTiles = 65536;
// A whole update: a full 4K frame of JPEG tiles at top quality stays well below it.
inline constexpr std::size_t kMaxBatchBytes = 64u << 20;
// Our encoder sends a few copies a frame; a viewer applies each over the whole picture at worst.
inline constexpr std::uint32_t kMaxCopies = 16;
inline constexpr std::size_t kBatchHeaderBytes = 12;
inline constexpr std::size_t kCopyBytes = 12;
inline constexpr std::size_t kTileHeaderBytes = 12;
// The start-of-image and end-of-image markers, two bytes each.
inline constexpr std::size_t kMinJpegBytes = 4;

// One changed rectangle; its JPEG is the batch's bytes [offset, offset + size).
struct Tile {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  std::uint32_t offset = 0;
  std::uint32_t size = 0;

  bool operator==(const Tile&) const = default;
};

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

// One frame's update. The tiles' JPEG bytes lie back to back in one buffer, so a batch reused from
// frame to frame keeps its allocations.
struct Batch {
  int width = 0;
  int height = 0;
  bool full = false;
  std::vector<Copy> copies;  // applied before the tiles, in order
  std::vector<Tile> tiles;
  std::vector<std::uint8_t> jpeg;

  std::span<const std::uint8_t> Jpeg(const Tile& tile) const { return {jpeg.data() + tile.offset, tile.size}; }
  // Empties the batch, keeping its buffers' capacity.
  void Clear();
};

// The wire form of batch, written into out (replacing what it held, keeping its capacity). The
// batch must be one the encoder made or that ReadBatch accepted.
void WriteBatch(const Batch& batch, std::vector<std::uint8_t>& out);

// Reads a batch from its wire form into out (replacing what it held). Refuses, with "screen: ..."
// and out left empty, anything but exactly one well-formed batch within the limits above.
Result<void> ReadBatch(std::span<const std::uint8_t> bytes, Batch& out);

}  // namespace varnolt::screen
