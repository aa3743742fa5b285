#include "src/screen/change_tracker.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace varnolt::screen {

void ChangeTracker::Start(int width, int height, int tile_size) {
  tile_ = tile_size;
  width_ = width;
  height_ = height;
  valid_ = false;
  const auto columns = static_cast<std::size_t>((width + tile_size - 1) / tile_size);
  previous_.resize(static_cast<std::size_t>(width) * 4 * static_cast<std::size_t>(height));
  dirty_.resize(columns);
  first_changed_.resize(columns);
  last_changed_.resize(columns);
}

bool ChangeTracker::RowChanged(const FrameView& frame, int y) const {
  const auto row_bytes = static_cast<std::size_t>(width_) * 4;
  return std::memcmp(frame.Row(y), previous_.data() + static_cast<std::size_t>(y) * row_bytes, row_bytes) != 0;
}

bool ChangeTracker::FindChangedRows(const FrameView& frame, int top, int bottom) {
  const int tile = tile_;
  const int columns = static_cast<int>(dirty_.size());
  const auto row_bytes = static_cast<std::size_t>(width_) * 4;
  auto segment = [&](int c) {
    return std::pair{static_cast<std::size_t>(c) * static_cast<std::size_t>(tile) * 4,
                     static_cast<std::size_t>(std::min(tile, frame.width - c * tile)) * 4};
  };
  auto differs = [&](int y, int c) {
    const auto [left, span] = segment(c);
    return std::memcmp(frame.Row(y) + left, previous_.data() + static_cast<std::size_t>(y) * row_bytes + left, span) !=
           0;
  };
  std::fill(dirty_.begin(), dirty_.end(), std::uint8_t{0});
  // Top down until every column has its first changed row; most rows of most frames are unchanged,
  // and one comparison of the whole row skips them.
  int changed = 0;
  for (int y = top; y < bottom && changed < columns; ++y) {
    if (!RowChanged(frame, y)) {
      continue;
    }
    for (int c = 0; c < columns; ++c) {
      if (dirty_[static_cast<std::size_t>(c)] == 0 && differs(y, c)) {
        dirty_[static_cast<std::size_t>(c)] = 1;
        first_changed_[static_cast<std::size_t>(c)] = y;
        ++changed;
      }
    }
  }
  // Then each changed column bottom up to its last changed row.
  for (int c = 0; c < columns; ++c) {
    if (dirty_[static_cast<std::size_t>(c)] == 0) {
      continue;
    }
    int y = bottom - 1;
    while (y > first_changed_[static_cast<std::size_t>(c)] && !differs(y, c)) {
      --y;
    }
    last_changed_[static_cast<std::size_t>(c)] = y + 1;
  }
  return changed > 0;
}

void ChangeTracker::MarkAllChanged(int top, int bottom) {
  std::fill(dirty_.begin(), dirty_.end(), std::uint8_t{1});
  std::fill(first_changed_.begin(), first_changed_.end(), top);
  std::fill(last_changed_.begin(), last_changed_.end(), bottom);
}

void ChangeTracker::Keep(const FrameView& frame, int x, int y, int width, int height) {
  const auto row_bytes = static_cast<std::size_t>(width_) * 4;
  const auto offset = static_cast<std::size_t>(x) * 4;
  const auto bytes = static_cast<std::size_t>(width) * 4;
  for (int line = y; line < y + height; ++line) {
    std::memcpy(previous_.data() + static_cast<std::size_t>(line) * row_bytes + offset, frame.Row(line) + offset,
                bytes);
  }
}

void ChangeTracker::ApplyCopy(const Copy& copy) {
  const auto row_bytes = static_cast<std::size_t>(width_) * 4;
  const auto offset_src = static_cast<std::size_t>(copy.src_x) * 4;
  const auto offset_dst = static_cast<std::size_t>(copy.dst_x) * 4;
  const auto bytes = static_cast<std::size_t>(copy.width) * 4;
  auto move_row = [&](int r) {
    std::memmove(previous_.data() + static_cast<std::size_t>(copy.dst_y + r) * row_bytes + offset_dst,
                 previous_.data() + static_cast<std::size_t>(copy.src_y + r) * row_bytes + offset_src, bytes);
  };
  // Rows are taken before they are overwritten: from the top when the content moves up, from the
  // bottom when it moves down.
  if (copy.src_y >= copy.dst_y) {
    for (int r = 0; r < copy.height; ++r) {
      move_row(r);
    }
  } else {
    for (int r = copy.height - 1; r >= 0; --r) {
      move_row(r);
    }
  }
}

}  // namespace varnolt::screen
