// What the move searches share. A move is looked for in the changed rows [top, bottom) and the tile
// columns with a change, sampled on every fourth row (ChangeSamples). A search (vertical_move_search.h,
// free_move_search.h) hashes row segments of the picture the viewer has (SegmentTable); the changed
// segments of the new frame look up where their content was, and each shift found gets a vote. For
// the most voted shift MoveMatcher then compares each segment exactly (memcmp) with the picture's
// pixels it would come from, takes the largest rectangle of equal segments and widens its sides
// pixel by pixel into the tile columns beside it as far as they still match. The rectangle is then
// exactly the picture shifted, by construction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "src/screen/batch.h"
#include "src/screen/frame.h"

namespace varnolt::screen {

// A copy pays only when it spares encoding: it must be at least 64 rows high and 64 pixels wide (a
// whole tile's extent each way, so it can leave a tile with nothing to encode) and bring at least
// one tile's area of changed pixels in line. Smaller matches are mostly chance (two rows of a plain
// background) and a small move costs little to encode anyway.
inline constexpr int kMinMoveSide = 64;
// The searches look at every fourth changed row; the best shift needs this many votes before it is
// checked at all.
inline constexpr int kSampleRowStep = 4;
inline constexpr int kMinVotes = 8;

// Where the exact comparison for a shift looks: rows [top, bottom) of tile columns
// [first_column, last_column].
struct SearchRegion {
  int top = 0;
  int bottom = 0;
  int first_column = 0;
  int last_column = 0;
};

// Which segments (a row's part in one tile column) of every kSampleRowStep-th row of [top, bottom)
// differ from the picture.
class ChangeSamples {
 public:
  // False when too little changed for a copy to spare anything.
  bool Take(const FrameView& frame, const FrameView& picture, int tile_size, int top, int bottom);

  int Tile() const { return tile_; }
  int Top() const { return top_; }
  int Bottom() const { return bottom_; }
  int Samples() const { return samples_; }  // sample i is row Top() + i * kSampleRowStep
  int Columns() const { return columns_; }
  int FirstColumn() const { return first_column_; }  // the tile columns with a changed sample
  int LastColumn() const { return last_column_; }
  bool Changed(int sample, int column) const {
    return changed_[static_cast<std::size_t>(sample) * static_cast<std::size_t>(columns_) +
                    static_cast<std::size_t>(column)] != 0;
  }
  // Per tile column: its changed samples, and the first and last of them (none: Samples() and -1).
  int ColumnChanges(int c) const { return column_changes_[static_cast<std::size_t>(c)]; }
  int ColumnFirstSample(int c) const { return column_first_sample_[static_cast<std::size_t>(c)]; }
  int ColumnLastSample(int c) const { return column_last_sample_[static_cast<std::size_t>(c)]; }
  // The whole sampled area: the changed rows of the changed tile columns.
  SearchRegion All() const { return {top_, bottom_, first_column_, last_column_}; }

 private:
  int tile_ = 0;
  int top_ = 0;
  int bottom_ = 0;
  int samples_ = 0;
  int columns_ = 0;
  int first_column_ = 0;
  int last_column_ = 0;
  std::vector<std::uint8_t> changed_;  // per sample and tile column
  std::vector<int> column_changes_;
  std::vector<int> column_first_sample_;
  std::vector<int> column_last_sample_;
};

// A final mix of 64 bits (every input bit moves every output bit).
inline std::uint64_t MixHash(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  return h ^ (h >> 33);
}

// The picture's segments by hash, kept from frame to frame for its memory: where each was, and
// whether it occurs more than once (then it says nothing about where content came from).
class SegmentTable {
 public:
  struct Slot {
    std::uint64_t key = 0;
    int x = 0;
    int y = 0;
    int count = 0;  // 0: empty; above 1: the segment occurs in several places
  };

  // Empties the table, with room for this many segments.
  void Reset(std::size_t entries);
  void Add(std::uint64_t key, int x, int y) {
    for (std::size_t i = key & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.count == 0) {
        slot = Slot{key, x, y, 1};
        return;
      }
      if (slot.key == key) {
        ++slot.count;
        return;
      }
    }
  }
  // The segment of this hash, if there is one.
  const Slot* Find(std::uint64_t key) const {
    for (std::size_t i = key & mask_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.count == 0) {
        return nullptr;
      }
      if (slot.key == key) {
        return &slot;
      }
    }
  }

 private:
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

// The largest rectangle within a region of the frame that equals the picture's pixels dx, dy away,
// if it is large enough to pay.
class MoveMatcher {
 public:
  std::optional<Copy> Match(const FrameView& frame, const FrameView& picture, const ChangeSamples& samples,
                            const SearchRegion& region, int dx, int dy);

 private:
  std::vector<std::uint8_t> matches_;  // per row and tile column of the region: equals the picture shifted
  std::vector<int> run_heights_;       // per tile column: rows of matches ending at the current row
  std::vector<int> stack_;
};

}  // namespace varnolt::screen
