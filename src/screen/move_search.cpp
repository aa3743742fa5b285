#include "src/screen/move_search.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace varnolt::screen {

bool ChangeSamples::Take(const FrameView& frame, const FrameView& picture, int tile_size, int top, int bottom) {
  const int tile = tile_size;
  const int columns = (frame.width + tile - 1) / tile;
  tile_ = tile;
  top_ = top;
  bottom_ = bottom;
  columns_ = columns;
  samples_ = (bottom - top + kSampleRowStep - 1) / kSampleRowStep;
  changed_.assign(static_cast<std::size_t>(samples_) * static_cast<std::size_t>(columns), 0);
  column_changes_.assign(static_cast<std::size_t>(columns), 0);
  first_column_ = columns;
  last_column_ = -1;
  column_first_sample_.assign(static_cast<std::size_t>(columns), samples_);
  column_last_sample_.assign(static_cast<std::size_t>(columns), -1);
  int changed_segments = 0;
  for (int i = 0; i < samples_; ++i) {
    const int y = top + i * kSampleRowStep;
    const std::uint8_t* now = frame.Row(y);
    const std::uint8_t* before = picture.Row(y);
    for (int c = 0; c < columns; ++c) {
      const auto left = static_cast<std::size_t>(c) * static_cast<std::size_t>(tile) * 4;
      const auto span = static_cast<std::size_t>(std::min(tile, frame.width - c * tile)) * 4;
      if (std::memcmp(now + left, before + left, span) != 0) {
        changed_[static_cast<std::size_t>(i) * columns + c] = 1;
        ++column_changes_[static_cast<std::size_t>(c)];
        column_first_sample_[static_cast<std::size_t>(c)] =
            std::min(column_first_sample_[static_cast<std::size_t>(c)], i);
        column_last_sample_[static_cast<std::size_t>(c)] = i;
        first_column_ = std::min(first_column_, c);
        last_column_ = std::max(last_column_, c);
        ++changed_segments;
      }
    }
  }
  // Less than a tile's area changed: nothing a copy could spare.
  return changed_segments * kSampleRowStep >= tile;
}

void SegmentTable::Reset(std::size_t entries) {
  // At most half full: a key is found, or found missing, in a probe or two.
  const std::size_t capacity = std::bit_ceil(std::max<std::size_t>(entries * 2, 16));
  slots_.assign(capacity, Slot{});
  mask_ = capacity - 1;
}

std::optional<Copy> MoveMatcher::Match(const FrameView& frame, const FrameView& picture, const ChangeSamples& samples,
                                       const SearchRegion& region, int dx, int dy) {
  const int tile = samples.Tile();
  const int top = samples.Top();
  // Whether the frame's segment of tile column c on row y equals the picture's pixels it would have
  // come from (which must lie inside the frame).
  auto segment_matches = [&](int y, int c) {
    const int x = c * tile;
    const int width = std::min(tile, frame.width - x);
    if (x + dx < 0 || x + dx + width > frame.width) {
      return false;
    }
    return std::memcmp(frame.At(x, y), picture.At(x + dx, y + dy), static_cast<std::size_t>(width) * 4) == 0;
  };

  // The segments that equal the picture's shifted by it, exactly, and the largest rectangle of them
  // (the largest rectangle under a histogram, row by row).
  const int first_column = region.first_column;
  const int span = region.last_column - first_column + 1;
  const int band = region.bottom - region.top;
  if (span <= 0 || band <= 0) {
    return std::nullopt;
  }
  matches_.assign(static_cast<std::size_t>(band) * static_cast<std::size_t>(span), 0);
  for (int y = std::max(region.top, -dy); y < std::min(region.bottom, frame.height - dy); ++y) {
    for (int c = first_column; c <= region.last_column; ++c) {
      matches_[static_cast<std::size_t>(y - region.top) * span + (c - first_column)] = segment_matches(y, c) ? 1 : 0;
    }
  }
  run_heights_.assign(static_cast<std::size_t>(span) + 1, 0);
  int best_area = 0;
  int left = 0;
  int right = 0;
  int rect_top = 0;
  int rect_bottom = 0;
  for (int r = 0; r < band; ++r) {
    for (int c = 0; c < span; ++c) {
      int& h = run_heights_[static_cast<std::size_t>(c)];
      h = matches_[static_cast<std::size_t>(r) * span + c] != 0 ? h + 1 : 0;
    }
    // run_heights_[span] stays 0 and empties the stack at the end of the row.
    stack_.clear();
    for (int c = 0; c <= span; ++c) {
      while (!stack_.empty() &&
             run_heights_[static_cast<std::size_t>(stack_.back())] >= run_heights_[static_cast<std::size_t>(c)]) {
        const int h = run_heights_[static_cast<std::size_t>(stack_.back())];
        stack_.pop_back();
        const int l = stack_.empty() ? 0 : stack_.back() + 1;
        // Columns in pixels: the last tile column may be narrower than a tile.
        const int x0 = (first_column + l) * tile;
        const int x1 = std::min((first_column + c) * tile, frame.width);
        const int area = h * (x1 - x0);
        if (h > 0 && area > best_area) {
          best_area = area;
          left = x0;
          right = x1;
          rect_top = region.top + r - h + 1;
          rect_bottom = region.top + r + 1;
        }
      }
      stack_.push_back(c);
    }
  }
  if (best_area == 0 || rect_bottom - rect_top < kMinMoveSide) {
    return std::nullopt;
  }
  // What the copy brings in line must be worth a tile at least (counted on the sampled rows).
  int brought = 0;
  for (int i = (rect_top - top + kSampleRowStep - 1) / kSampleRowStep; top + i * kSampleRowStep < rect_bottom; ++i) {
    for (int c = left / tile; c * tile < right; ++c) {
      brought += samples.Changed(i, c) ? 1 : 0;
    }
  }
  if (brought * kSampleRowStep < tile) {
    return std::nullopt;
  }
  // Widen the sides pixel by pixel while every row still matches.
  auto column_matches = [&](int x) {
    for (int y = rect_top; y < rect_bottom; ++y) {
      if (std::memcmp(frame.At(x, y), picture.At(x + dx, y + dy), 4) != 0) {
        return false;
      }
    }
    return true;
  };
  for (int n = 0; n < tile - 1 && left > 0 && left - 1 + dx >= 0 && column_matches(left - 1); ++n) {
    --left;
  }
  for (int n = 0; n < tile - 1 && right < frame.width && right + dx < frame.width && column_matches(right); ++n) {
    ++right;
  }
  if (right - left < kMinMoveSide) {
    return std::nullopt;
  }
  return Copy{left + dx, rect_top + dy, right - left, rect_bottom - rect_top, left, rect_top};
}

}  // namespace varnolt::screen
