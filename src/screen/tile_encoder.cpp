#include "src/screen/tile_encoder.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

namespace varnolt::screen {
namespace {

constexpr int kMinTileSize = 16;
constexpr int kMaxTileSize = 256;
// Two copies a frame: a scrolled view and a window dragged over the screen at the same time.
constexpr int kMaxCopiesPerFrame = 2;

}  // namespace

Result<std::unique_ptr<TileEncoder>> TileEncoder::Create(const EncoderSettings& settings) {
  if (settings.tile_size < kMinTileSize || settings.tile_size > kMaxTileSize || settings.tile_size % 16 != 0) {
    return Fail("screen: tile size " + std::to_string(settings.tile_size) + " is not a multiple of 16 from " +
                std::to_string(kMinTileSize) + " to " + std::to_string(kMaxTileSize));
  }
  if (settings.max_palette_colours < 0 || settings.max_palette_colours > kMaxPaletteColours) {
    return Fail("screen: palette of " + std::to_string(settings.max_palette_colours) + " colours is not from 0 to " +
                std::to_string(kMaxPaletteColours));
  }
  if (settings.quality < 1 || settings.quality > 100) {
    return Fail("screen: JPEG quality " + std::to_string(settings.quality) + " is not from 1 to 100");
  }
  auto jpeg = JpegEncoder::Create(settings.quality, settings.subsampling);
  if (!jpeg) {
    return Fail(std::move(jpeg.error()));
  }
  return std::unique_ptr<TileEncoder>(new TileEncoder(settings, std::move(*jpeg)));
}

TileEncoder::TileEncoder(const EncoderSettings& settings, std::unique_ptr<JpegEncoder> jpeg)
    : settings_(settings), jpeg_(std::move(jpeg)), palette_(settings.max_palette_colours) {}

TileEncoder::~TileEncoder() = default;

Result<void> TileEncoder::Encode(const FrameView& frame, Batch& out) {
  out.Clear();
  palette_.StartBatch();
  if (frame.pixels == nullptr || frame.width <= 0 || frame.height <= 0 || frame.width > kMaxFrameSide ||
      frame.height > kMaxFrameSide) {
    return Fail("screen: frame of " + std::to_string(frame.width) + "x" + std::to_string(frame.height) +
                " pixels is out of range");
  }
  if (frame.stride < static_cast<std::size_t>(frame.width) * 4) {
    return Fail("screen: frame stride " + std::to_string(frame.stride) + " is shorter than a row");
  }

  const int tile = settings_.tile_size;
  const int columns = (frame.width + tile - 1) / tile;
  const int rows = (frame.height + tile - 1) / tile;
  const bool whole = key_frame_requested_.exchange(false, std::memory_order_relaxed) || !tracker_.Holds(frame);
  if (whole) {
    // Until this frame is sent whole, nothing earlier may be compared against.
    tracker_.Start(frame.width, frame.height, tile);
    jpeg_->Reserve(settings_.merge_runs ? frame.width : std::min(tile, frame.width), tile);
  }
  out.width = frame.width;
  out.height = frame.height;
  out.full = whole;

  // The changed rows, [first, last): most frames of a screen change nothing or one small part, and
  // one comparison per row finds that out.
  int first = 0;
  int last = frame.height;
  if (!whole) {
    while (first < frame.height && !tracker_.RowChanged(frame, first)) {
      ++first;
    }
    if (first == frame.height) {
      return {};
    }
    while (!tracker_.RowChanged(frame, last - 1)) {
      --last;
    }
    if (settings_.detect_moves) {
      // At most one copy of each kind: a vertical one (a scroll) and a free one (a dragged window).
      bool vertical = true;
      bool free = true;
      for (int n = 0; n < kMaxCopiesPerFrame; ++n) {
        const auto copy = FindMove(frame, first, last, vertical, free);
        if (!copy) {
          break;
        }
        tracker_.ApplyCopy(*copy);
        out.copies.push_back(*copy);
        // The copy may have brought the first or last changed rows in line.
        while (first < last && !tracker_.RowChanged(frame, first)) {
          ++first;
        }
        while (last > first && !tracker_.RowChanged(frame, last - 1)) {
          --last;
        }
        if (first == last) {
          break;
        }
      }
    }
  }

  // Each changed area of each tile row: a palette when it has few colours, else JPEG.
  as_jpeg_.resize(static_cast<std::size_t>(columns));
  auto fail = [&](Result<void> failed) {
    // What was kept of this frame was never sent: start over from a whole frame.
    tracker_.Forget();
    out.Clear();
    return failed;
  };
  for (int r = first / tile; r < rows && r * tile < last; ++r) {
    const int top = r * tile;
    const int bottom = top + std::min(tile, frame.height - top);
    if (whole) {
      tracker_.MarkAllChanged(top, bottom);
    } else if (!tracker_.FindChangedRows(frame, top, bottom)) {
      continue;
    }
    // Tiles of few colours go as palettes, each on its own; the others wait to be merged into runs.
    for (int c = 0; c < columns; ++c) {
      const auto i = static_cast<std::size_t>(c);
      as_jpeg_[i] = 0;
      if (!tracker_.Changed(c)) {
        continue;
      }
      const int left = c * tile;
      const int width = std::min(tile, frame.width - left);
      const int y0 = tracker_.FirstChanged(c);
      const int y1 = tracker_.LastChanged(c);
      if (palette_.Encode(frame, left, y0, width, y1 - y0, out)) {
        tracker_.Keep(frame, left, y0, width, y1 - y0);
      } else {
        as_jpeg_[i] = 1;
      }
    }
    for (int c = 0; c < columns;) {
      if (as_jpeg_[static_cast<std::size_t>(c)] == 0) {
        ++c;
        continue;
      }
      int end = c + 1;
      int y0 = tracker_.FirstChanged(c);
      int y1 = tracker_.LastChanged(c);
      if (settings_.merge_runs) {
        while (end < columns && as_jpeg_[static_cast<std::size_t>(end)] != 0) {
          y0 = std::min(y0, tracker_.FirstChanged(end));
          y1 = std::max(y1, tracker_.LastChanged(end));
          ++end;
        }
      }
      const int left = c * tile;
      const int width = std::min(end * tile, frame.width) - left;
      if (auto encoded = jpeg_->Encode(frame, left, y0, width, y1 - y0, out); !encoded) {
        return fail(encoded);
      }
      tracker_.Keep(frame, left, y0, width, y1 - y0);
      c = end;
    }
  }
  tracker_.Commit();
  return {};
}

// First a vertical move, the cheaper search and the likelier move (a scrolled view); then, for what
// is left, a move in any direction within a short reach. The cost is bounded: a comparison of a
// quarter of the changed rows, the hashing of a few tile columns (vertical) or of the changed
// area's sixteenth (any direction, only for an area of moderate size), and, only when a shift was
// found, one comparison of the changed rows with their shifted source.
std::optional<Copy> TileEncoder::FindMove(const FrameView& frame, int top, int bottom, bool& vertical, bool& free) {
  const FrameView picture = tracker_.Picture();
  if (bottom - top < kMinMoveSide || frame.width < kMinMoveSide ||
      !samples_.Take(frame, picture, settings_.tile_size, top, bottom)) {
    return std::nullopt;
  }
  if (vertical) {
    if (const auto dy = vertical_search_.Find(frame, picture, samples_)) {
      if (auto copy = matcher_.Match(frame, picture, samples_, samples_.All(), 0, *dy)) {
        vertical = false;
        return copy;
      }
    }
  }
  if (free) {
    if (const auto shift = free_search_.Find(frame, picture, samples_)) {
      if (auto copy = matcher_.Match(frame, picture, samples_, shift->region, shift->dx, shift->dy)) {
        free = false;
        return copy;
      }
    }
  }
  return std::nullopt;
}

}  // namespace varnolt::screen
