#include "src/screen/free_move_search.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace varnolt::screen {
namespace {

// Moves in any direction are looked for up to this far each way (a drag of 1900 pixels a second at
// 30 frames a second), and only while the changed area is at most a quarter of a 1080p screen: the
// search costs in proportion to that area.
constexpr int kFreeMoveReach = 64;
constexpr long kMaxFreeSearchArea = 1920L * 1080 / 4;
// The search compares segments of this many pixels: on the picture at every 16th pixel of every
// row, on the frame at every pixel of the sampled rows.
constexpr int kFreeSegment = 16;

}  // namespace

std::optional<FreeMoveSearch::Shift> FreeMoveSearch::Find(const FrameView& frame, const FrameView& picture,
                                                          const ChangeSamples& samples) {
  const int tile = samples.Tile();
  const int top = samples.Top();
  const int bottom = samples.Bottom();
  const int first_column = samples.FirstColumn();
  const int last_column = samples.LastColumn();
  const int x0 = first_column * tile;
  const int x1 = std::min((last_column + 1) * tile, frame.width);
  // The area searched: each changed tile column over its changed rows.
  long area = 0;
  for (int c = first_column; c <= last_column; ++c) {
    const int n = samples.ColumnLastSample(c) - samples.ColumnFirstSample(c);
    area += n >= 0 ? static_cast<long>(n + 1) * kSampleRowStep * tile : 0;
  }
  if (area > kMaxFreeSearchArea || x1 - x0 < kFreeSegment) {
    return std::nullopt;
  }
  constexpr std::uint64_t kBase = 0x100000001b3ULL;
  std::uint64_t base_power = 1;  // kBase to the kFreeSegment-th power
  for (int k = 0; k < kFreeSegment; ++k) {
    base_power *= kBase;
  }
  auto pixel = [](const std::uint8_t* p) {
    std::uint32_t v = 0;
    std::memcpy(&v, p, 4);
    return std::uint64_t{v} + 1;
  };

  // The picture's segments at every kFreeSegment-th pixel within reach, by hash; one colour
  // throughout says nothing about where it came from.
  const int from_x = std::max(0, x0 - kFreeMoveReach);
  const int to_x = std::min(frame.width - kFreeSegment, x1 + kFreeMoveReach - kFreeSegment);
  const int from_y = std::max(0, top - kFreeMoveReach);
  const int to_y = std::min(frame.height, bottom + kFreeMoveReach);
  if (to_x < from_x) {
    return std::nullopt;
  }
  // Each grid column only over the rows that content changed within reach of it could come from.
  grid_rows_.clear();
  std::size_t entries = 0;
  for (int x = from_x; x <= to_x; x += kFreeSegment) {
    int y0 = to_y;
    int y1 = from_y;
    const int c0 = std::max(first_column, (x - kFreeMoveReach - kFreeSegment) / tile);
    const int c1 = std::min(last_column, (x + kFreeMoveReach + kFreeSegment) / tile);
    for (int c = c0; c <= c1; ++c) {
      if (samples.ColumnLastSample(c) < 0) {
        continue;
      }
      y0 = std::min(y0, top + samples.ColumnFirstSample(c) * kSampleRowStep - kFreeMoveReach);
      y1 = std::max(y1, top + samples.ColumnLastSample(c) * kSampleRowStep + kFreeMoveReach + 1);
    }
    y0 = std::max(from_y, y0);
    y1 = std::min(to_y, y1);
    grid_rows_.emplace_back(y0, y1);
    entries += static_cast<std::size_t>(std::max(0, y1 - y0));
  }
  segments_.Reset(entries);
  for (int x = from_x, g = 0; x <= to_x; x += kFreeSegment, ++g) {
    const auto [y0, y1] = grid_rows_[static_cast<std::size_t>(g)];
    for (int y = y0; y < y1; ++y) {
      const std::uint8_t* p = picture.At(x, y);
      std::uint64_t h = 0;
      bool plain = true;
      for (int k = 0; k < kFreeSegment; ++k) {
        h = h * kBase + pixel(p + 4 * k);
        plain = plain && std::memcmp(p, p + 4 * k, 4) == 0;
      }
      if (!plain) {
        segments_.Add(MixHash(h), x, y);
      }
    }
  }

  // The frame's segments at every pixel of the sampled rows that changed, rolled along the row,
  // vote for the shift from where their content was.
  constexpr int kSide = 2 * kFreeMoveReach + 1;
  votes_.assign(static_cast<std::size_t>(kSide) * kSide, 0);
  vote_log_.clear();
  for (int i = 0; i < samples.Samples(); ++i) {
    const int y = top + i * kSampleRowStep;
    const std::uint8_t* row = frame.Row(y);
    // Each run of changed tile columns on this row, rolled along.
    for (int c = first_column; c <= last_column;) {
      if (!samples.Changed(i, c)) {
        ++c;
        continue;
      }
      int end = c + 1;
      while (end <= last_column && samples.Changed(i, end)) {
        ++end;
      }
      const int run_x0 = c * tile;
      const int run_x1 = std::min(end * tile, frame.width);
      c = end;
      if (run_x1 - run_x0 < kFreeSegment) {
        continue;
      }
      std::uint64_t h = 0;
      for (int k = 0; k < kFreeSegment; ++k) {
        h = h * kBase + pixel(row + static_cast<std::size_t>(run_x0 + k) * 4);
      }
      for (int x = run_x0;; ++x) {
        if (const SegmentTable::Slot* slot = segments_.Find(MixHash(h))) {
          const int dx = slot->x - x;
          const int dy = slot->y - y;
          if (slot->count == 1 && (dx != 0 || dy != 0) && std::abs(dx) <= kFreeMoveReach &&
              std::abs(dy) <= kFreeMoveReach) {
            ++votes_[static_cast<std::size_t>(dy + kFreeMoveReach) * kSide +
                     static_cast<std::size_t>(dx + kFreeMoveReach)];
            vote_log_.push_back({x, y, dx, dy});
          }
        }
        if (x + kFreeSegment >= run_x1) {
          break;
        }
        h = h * kBase - pixel(row + static_cast<std::size_t>(x) * 4) * base_power +
            pixel(row + static_cast<std::size_t>(x + kFreeSegment) * 4);
      }
    }
  }
  const auto best = std::max_element(votes_.begin(), votes_.end());
  if (*best < kMinVotes) {
    return std::nullopt;
  }
  const auto at = static_cast<int>(best - votes_.begin());
  const int dx = at % kSide - kFreeMoveReach;
  const int dy = at / kSide - kFreeMoveReach;
  // Where the votes for it came from, widened by two tiles each way: the exact comparison looks no
  // further (elsewhere the changes are something else).
  int vx0 = frame.width;
  int vx1 = 0;
  int vy0 = frame.height;
  int vy1 = 0;
  for (const Vote& v : vote_log_) {
    if (v.dx == dx && v.dy == dy) {
      vx0 = std::min(vx0, v.x);
      vx1 = std::max(vx1, v.x + kFreeSegment);
      vy0 = std::min(vy0, v.y);
      vy1 = std::max(vy1, v.y + 1);
    }
  }
  const SearchRegion region{std::max(top, vy0 - 2 * tile), std::min(bottom, vy1 + 2 * tile),
                            std::max(first_column, vx0 / tile - 2), std::min(last_column, (vx1 - 1) / tile + 2)};
  return Shift{dx, dy, region};
}

}  // namespace varnolt::screen
