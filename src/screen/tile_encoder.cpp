#include "src/screen/tile_encoder.h"

#include <turbojpeg.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace varnolt::screen {
namespace {

constexpr int kMinTileSize = 16;
constexpr int kMaxTileSize = 256;

// Move detection. A copy pays only when it spares encoding: it must be at least 64 rows high and 64
// pixels wide (a whole tile's extent each way, so it can leave a tile with nothing to encode) and
// bring at least one tile's area of changed pixels in line. Smaller matches are mostly chance (two
// rows of a plain background) and a small move costs little to encode anyway.
constexpr int kMinMoveSide = 64;
// Two copies a frame: a scrolled view and a window dragged over the screen at the same time.
constexpr int kMaxCopiesPerFrame = 2;
// Moves in any direction (a dragged window) are looked for up to this far each way (a drag of
// 1900 pixels a second at 30 frames a second), and only while the changed area is at most a
// quarter of a 1080p screen: the search costs in proportion to that area.
constexpr int kFreeMoveReach = 64;
constexpr long kMaxFreeSearchArea = 1920L * 1080 / 4;
// The free search compares segments of this many pixels: on the previous frame at every 16th
// pixel of every row, on the current one at every pixel of the sampled rows.
constexpr int kFreeSegment = 16;
// The search looks at every fourth changed row, and at most four tile columns vote for the shift
// that brings their content from where it was (a 64-row view one tile wide still casts 16 votes);
// the best shift needs this many votes before it is checked at all.
constexpr int kSampleRowStep = 4;
constexpr std::size_t kVotingColumns = 4;
constexpr int kMinVotes = 8;

std::uint64_t Mix(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  return h ^ (h >> 33);
}

// A hash of a row segment (a whole number of pixels), two lanes of 8-byte words at a time.
std::uint64_t HashSegment(const std::uint8_t* p, std::size_t bytes, std::uint64_t seed) {
  std::uint64_t a = seed ^ 0x9e3779b97f4a7c15ULL;
  std::uint64_t b = seed + bytes;
  std::size_t i = 0;
  for (; i + 16 <= bytes; i += 16) {
    std::uint64_t w0 = 0;
    std::uint64_t w1 = 0;
    std::memcpy(&w0, p + i, 8);
    std::memcpy(&w1, p + i + 8, 8);
    a = std::rotl((a ^ w0) * 0x87c37b91114253d5ULL, 31);
    b = std::rotl((b ^ w1) * 0x4cf5ad432745937fULL, 33);
  }
  for (; i < bytes; i += 4) {
    std::uint32_t w = 0;
    std::memcpy(&w, p + i, 4);
    a = std::rotl((a ^ w) * 0x87c37b91114253d5ULL, 31);
  }
  return Mix(a ^ std::rotl(b, 17));
}

int TurboSubsampling(ChromaSubsampling subsampling) {
  return subsampling == ChromaSubsampling::k444 ? TJSAMP_444 : TJSAMP_420;
}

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
  void* compressor = tjInitCompress();
  if (compressor == nullptr) {
    return Fail(std::string("screen: jpeg: ") + tjGetErrorStr2(nullptr));
  }
  return std::unique_ptr<TileEncoder>(new TileEncoder(settings, compressor));
}

TileEncoder::TileEncoder(const EncoderSettings& settings, void* compressor)
    : settings_(settings), compressor_(compressor) {}

TileEncoder::~TileEncoder() { tjDestroy(compressor_); }

Result<void> TileEncoder::Encode(const FrameView& frame, Batch& out) {
  out.Clear();
  index_bytes_ = 0;
  if (frame.pixels == nullptr || frame.width <= 0 || frame.height <= 0 || frame.width > kMaxFrameSide ||
      frame.height > kMaxFrameSide) {
    return Fail("screen: frame of " + std::to_string(frame.width) + "x" + std::to_string(frame.height) +
                " pixels is out of range");
  }
  const auto row_bytes = static_cast<std::size_t>(frame.width) * 4;
  if (frame.stride < row_bytes) {
    return Fail("screen: frame stride " + std::to_string(frame.stride) + " is shorter than a row");
  }

  const int tile = settings_.tile_size;
  const int columns = (frame.width + tile - 1) / tile;
  const int rows = (frame.height + tile - 1) / tile;
  const bool whole = key_frame_requested_.exchange(false, std::memory_order_relaxed) || !have_previous_ ||
                     frame.width != width_ || frame.height != height_;
  if (whole) {
    width_ = frame.width;
    height_ = frame.height;
    previous_.resize(row_bytes * static_cast<std::size_t>(frame.height));
    dirty_.resize(static_cast<std::size_t>(columns));
    const int widest = settings_.merge_runs ? frame.width : std::min(tile, frame.width);
    scratch_.resize(tjBufSize(widest, tile, TurboSubsampling(settings_.subsampling)));
    // Until this frame is sent whole, nothing earlier may be compared against.
    have_previous_ = false;
  }
  out.width = frame.width;
  out.height = frame.height;
  out.full = whole;

  // The changed rows, [first, last): most frames of a screen change nothing or one small part, and
  // one comparison per row finds that out.
  int first = 0;
  int last = frame.height;
  if (!whole) {
    auto row_changed = [&](int y) {
      return std::memcmp(frame.pixels + static_cast<std::size_t>(y) * frame.stride,
                         previous_.data() + static_cast<std::size_t>(y) * row_bytes, row_bytes) != 0;
    };
    while (first < frame.height && !row_changed(first)) {
      ++first;
    }
    if (first == frame.height) {
      return {};
    }
    while (!row_changed(last - 1)) {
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
        ApplyCopy(*copy);
        out.copies.push_back(*copy);
        // The copy may have brought the first or last changed rows in line.
        while (first < last && !row_changed(first)) {
          ++first;
        }
        while (last > first && !row_changed(last - 1)) {
          --last;
        }
        if (first == last) {
          break;
        }
      }
    }
  }

  first_changed_.resize(static_cast<std::size_t>(columns));
  last_changed_.resize(static_cast<std::size_t>(columns));
  as_jpeg_.resize(static_cast<std::size_t>(columns));
  auto fail = [&](Result<void> failed) {
    // What was kept of this frame was never sent: start over from a whole frame.
    have_previous_ = false;
    out.Clear();
    return failed;
  };
  for (int r = first / tile; r < rows && r * tile < last; ++r) {
    const int top = r * tile;
    const int band_height = std::min(tile, frame.height - top);
    const int bottom = top + band_height;
    if (whole) {
      std::fill(dirty_.begin(), dirty_.end(), std::uint8_t{1});
      std::fill(first_changed_.begin(), first_changed_.end(), top);
      std::fill(last_changed_.begin(), last_changed_.end(), bottom);
    } else if (!FindChangedRows(frame, top, bottom)) {
      continue;
    }
    // Tiles of few colours go as palettes, each on its own; the others wait to be merged into runs.
    for (int c = 0; c < columns; ++c) {
      const auto i = static_cast<std::size_t>(c);
      as_jpeg_[i] = 0;
      if (dirty_[i] == 0) {
        continue;
      }
      const int left = c * tile;
      const int width = std::min(tile, frame.width - left);
      const int y0 = first_changed_[i];
      const int y1 = last_changed_[i];
      if (EncodePalette(frame, left, y0, width, y1 - y0, out)) {
        KeepRect(frame, left, y0, width, y1 - y0);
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
      int y0 = first_changed_[static_cast<std::size_t>(c)];
      int y1 = last_changed_[static_cast<std::size_t>(c)];
      if (settings_.merge_runs) {
        while (end < columns && as_jpeg_[static_cast<std::size_t>(end)] != 0) {
          y0 = std::min(y0, first_changed_[static_cast<std::size_t>(end)]);
          y1 = std::max(y1, last_changed_[static_cast<std::size_t>(end)]);
          ++end;
        }
      }
      const int left = c * tile;
      const int width = std::min(end * tile, frame.width) - left;
      if (auto encoded = EncodeRect(frame, left, y0, width, y1 - y0, out); !encoded) {
        return fail(encoded);
      }
      KeepRect(frame, left, y0, width, y1 - y0);
      c = end;
    }
  }
  have_previous_ = true;
  return {};
}

Result<void> TileEncoder::EncodeRect(const FrameView& frame, int x, int y, int width, int height, Batch& out) {
  unsigned char* jpeg = scratch_.data();
  // TurboJPEG measures in unsigned long (32 bits on Windows); the buffer came from tjBufSize, an
  // unsigned long too.
  auto jpeg_size = static_cast<unsigned long>(scratch_.size());
  const std::uint8_t* origin =
      frame.pixels + static_cast<std::size_t>(y) * frame.stride + static_cast<std::size_t>(x) * 4;
  // The scratch buffer holds the worst case for any rectangle of this frame, so TurboJPEG never
  // allocates (TJFLAG_NOREALLOC).
  if (tjCompress2(compressor_, origin, width, static_cast<int>(frame.stride), height, TJPF_BGRX, &jpeg, &jpeg_size,
                  TurboSubsampling(settings_.subsampling), settings_.quality, TJFLAG_NOREALLOC) != 0) {
    return Fail(std::string("screen: jpeg: ") + tjGetErrorStr2(compressor_));
  }
  out.tiles.push_back(
      Tile{x, y, width, height, static_cast<std::uint32_t>(out.data.size()), static_cast<std::uint32_t>(jpeg_size)});
  out.data.insert(out.data.end(), jpeg, jpeg + jpeg_size);
  return {};
}

bool TileEncoder::FindChangedRows(const FrameView& frame, int top, int bottom) {
  const int tile = settings_.tile_size;
  const int columns = static_cast<int>(dirty_.size());
  const auto row_bytes = static_cast<std::size_t>(width_) * 4;
  auto segment = [&](int c) {
    return std::pair{static_cast<std::size_t>(c) * static_cast<std::size_t>(tile) * 4,
                     static_cast<std::size_t>(std::min(tile, frame.width - c * tile)) * 4};
  };
  auto differs = [&](int y, int c) {
    const auto [left, span] = segment(c);
    return std::memcmp(frame.pixels + static_cast<std::size_t>(y) * frame.stride + left,
                       previous_.data() + static_cast<std::size_t>(y) * row_bytes + left, span) != 0;
  };
  std::fill(dirty_.begin(), dirty_.end(), std::uint8_t{0});
  // Top down until every column has its first changed row; most rows of most frames are unchanged,
  // and one comparison of the whole row skips them.
  int changed = 0;
  for (int y = top; y < bottom && changed < columns; ++y) {
    if (std::memcmp(frame.pixels + static_cast<std::size_t>(y) * frame.stride,
                    previous_.data() + static_cast<std::size_t>(y) * row_bytes, row_bytes) == 0) {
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

bool TileEncoder::EncodePalette(const FrameView& frame, int x, int y, int width, int height, Batch& out) {
  const int limit = settings_.max_palette_colours;
  if (limit == 0) {
    return false;
  }
  // An open-addressed table twice the largest palette: a colour is found in a probe or two.
  constexpr std::size_t kSlots = 2 * kMaxPaletteColours;
  palette_keys_.assign(kSlots, 0);
  palette_slots_.resize(kSlots);
  palette_.clear();
  pixel_indices_.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  std::uint8_t* index = pixel_indices_.data();
  std::uint32_t last_colour = 0xffffffff;
  std::uint8_t last_index = 0;
  for (int line = y; line < y + height; ++line) {
    const std::uint8_t* p =
        frame.pixels + static_cast<std::size_t>(line) * frame.stride + static_cast<std::size_t>(x) * 4;
    for (int i = 0; i < width; ++i, p += 4) {
      // The fourth byte is no part of the colour.
      const std::uint32_t colour = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16;
      if (colour != last_colour) {
        const std::uint32_t key = colour | 0x01000000;
        std::size_t slot = ((colour * 0x9e3779b1U) >> 23) & (kSlots - 1);
        while (palette_keys_[slot] != 0 && palette_keys_[slot] != key) {
          slot = (slot + 1) & (kSlots - 1);
        }
        if (palette_keys_[slot] == 0) {
          if (static_cast<int>(palette_.size()) == limit) {
            return false;
          }
          palette_keys_[slot] = key;
          palette_slots_[slot] = static_cast<std::uint8_t>(palette_.size());
          palette_.push_back(colour);
        }
        last_colour = colour;
        last_index = palette_slots_[slot];
      }
      *index++ = last_index;
    }
  }

  const int colours = static_cast<int>(palette_.size());
  const int bits = PaletteIndexBits(colours);
  const std::size_t row_bytes = PaletteRowBytes(width, colours);
  // A batch's indices stay within what a viewer inflates; beyond that, JPEG.
  const std::size_t index_bytes = row_bytes * static_cast<std::size_t>(height);
  if (index_bytes > kMaxIndexBytes - index_bytes_) {
    return false;
  }
  index_bytes_ += index_bytes;
  Tile t{x, y, width, height, static_cast<std::uint32_t>(out.data.size()), 0, TileEncoding::kPalette, colours};
  for (const std::uint32_t colour : palette_) {
    out.data.push_back(static_cast<std::uint8_t>(colour));
    out.data.push_back(static_cast<std::uint8_t>(colour >> 8));
    out.data.push_back(static_cast<std::uint8_t>(colour >> 16));
  }
  if (bits > 0) {
    const std::size_t at = out.data.size();
    out.data.resize(at + row_bytes * static_cast<std::size_t>(height), 0);
    const int per_byte = 8 / bits;
    for (int line = 0; line < height; ++line) {
      const std::uint8_t* in = pixel_indices_.data() + static_cast<std::size_t>(line) * static_cast<std::size_t>(width);
      std::uint8_t* row = out.data.data() + at + static_cast<std::size_t>(line) * row_bytes;
      if (bits == 8) {
        std::memcpy(row, in, static_cast<std::size_t>(width));
        continue;
      }
      for (int i = 0; i < width; ++i) {
        row[i / per_byte] |= static_cast<std::uint8_t>(in[i] << (8 - bits * (i % per_byte + 1)));
      }
    }
  }
  t.size = static_cast<std::uint32_t>(out.data.size() - t.offset);
  out.tiles.push_back(t);
  return true;
}

void TileEncoder::KeepRect(const FrameView& frame, int x, int y, int width, int height) {
  const auto row_bytes = static_cast<std::size_t>(width_) * 4;
  const auto offset = static_cast<std::size_t>(x) * 4;
  const auto bytes = static_cast<std::size_t>(width) * 4;
  for (int line = y; line < y + height; ++line) {
    std::memcpy(previous_.data() + static_cast<std::size_t>(line) * row_bytes + offset,
                frame.pixels + static_cast<std::size_t>(line) * frame.stride + offset, bytes);
  }
}

}  // namespace varnolt::screen

namespace varnolt::screen {

// A move is found in three steps, in the changed rows [top, bottom) and the tile columns with a
// change, sampled on every fourth row:
//  1. a vertical shift (a scrolled view): in the few tile columns that changed most, every segment
//     (a row's part in one tile column) of the previous frame within reach is hashed; their changed
//     segments look up where their content was, and each vertical shift found gets a vote;
//  2. when no vertical shift is found, a shift in any direction (a dragged window), within a reach
//     of kFreeMoveReach: the previous frame's 16-pixel segments at every 16th pixel are hashed, and
//     the current frame's 16-pixel segments at every pixel of the sampled rows look up where they
//     were, voting for the shift; segments of one colour and segments found in several places say
//     nothing and are left out;
//  3. for the most voted shift, each segment is compared exactly (memcmp) with the previous frame's
//     pixels it would come from, the largest rectangle of equal segments is taken, and its sides are
//     widened pixel by pixel into the tile columns beside it as far as they still match.
// The rectangle is then exactly the previous frame shifted, by construction. The cost is bounded:
// a comparison of a quarter of the changed rows, the hashing of a few tile columns (vertical) or of
// the changed area's sixteenth (any direction, only for an area of moderate size), and, only when a
// shift was found, one comparison of the changed rows with their shifted source.
std::optional<Copy> TileEncoder::FindMove(const FrameView& frame, int top, int bottom, bool& vertical, bool& free) {
  if (bottom - top < kMinMoveSide || frame.width < kMinMoveSide || !SampleChanges(frame, top, bottom)) {
    return std::nullopt;
  }
  if (vertical) {
    match_region_ = Region{top, bottom, first_column_, last_column_};
    if (const auto dy = VerticalShift(frame, top, bottom)) {
      if (auto copy = MatchMove(frame, top, 0, *dy)) {
        vertical = false;
        return copy;
      }
    }
  }
  if (free) {
    if (const auto shift = FreeShift(frame, top, bottom)) {
      if (auto copy = MatchMove(frame, top, shift->first, shift->second)) {
        free = false;
        return copy;
      }
    }
  }
  return std::nullopt;
}

bool TileEncoder::SampleChanges(const FrameView& frame, int top, int bottom) {
  const int tile = settings_.tile_size;
  const int columns = (frame.width + tile - 1) / tile;
  const auto row_bytes = static_cast<std::size_t>(width_) * 4;
  const int band = bottom - top;
  samples_ = (band + kSampleRowStep - 1) / kSampleRowStep;
  changed_.assign(static_cast<std::size_t>(samples_) * static_cast<std::size_t>(columns), 0);
  column_changes_.assign(static_cast<std::size_t>(columns), 0);
  first_column_ = columns;
  last_column_ = -1;
  column_first_sample_.assign(static_cast<std::size_t>(columns), samples_);
  column_last_sample_.assign(static_cast<std::size_t>(columns), -1);
  int changed_segments = 0;
  for (int i = 0; i < samples_; ++i) {
    const int y = top + i * kSampleRowStep;
    const std::uint8_t* now = frame.pixels + static_cast<std::size_t>(y) * frame.stride;
    const std::uint8_t* before = previous_.data() + static_cast<std::size_t>(y) * row_bytes;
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

std::optional<int> TileEncoder::VerticalShift(const FrameView& frame, int top, int bottom) {
  const int tile = settings_.tile_size;
  const int columns = (frame.width + tile - 1) / tile;
  const int band = bottom - top;
  const auto row_bytes = static_cast<std::size_t>(width_) * 4;
  auto now = [&](int y, int c) {
    return frame.pixels + static_cast<std::size_t>(y) * frame.stride + static_cast<std::size_t>(c) * tile * 4;
  };
  auto before = [&](int y, int c) {
    return previous_.data() + static_cast<std::size_t>(y) * row_bytes + static_cast<std::size_t>(c) * tile * 4;
  };
  auto segment_bytes = [&](int c) { return static_cast<std::size_t>(std::min(tile, frame.width - c * tile)) * 4; };

  // The tile columns that vote: those with the most changed segments (where a scrolled view is, on
  // a busy screen), a few, so the hashing stays cheap.
  voters_.clear();
  for (int c = first_column_; c <= last_column_; ++c) {
    if (column_changes_[static_cast<std::size_t>(c)] > 0) {
      voters_.push_back(c);
    }
  }
  const auto voting = std::min<std::size_t>(voters_.size(), kVotingColumns);
  std::partial_sort(
      voters_.begin(), voters_.begin() + static_cast<std::ptrdiff_t>(voting), voters_.end(), [&](int a, int b) {
        return column_changes_[static_cast<std::size_t>(a)] > column_changes_[static_cast<std::size_t>(b)];
      });
  voters_.resize(voting);

  // The voting columns' segments of the previous frame within reach of a shift of up to half the
  // band.
  const int reach = band / 2;
  const int from = std::max(0, top - reach);
  const int to = std::min(frame.height, bottom + reach);
  const std::size_t entries = static_cast<std::size_t>(to - from) * voters_.size();
  const std::size_t capacity = std::bit_ceil(entries * 2);
  rows_by_hash_.assign(capacity, Slot{});
  const std::size_t mask = capacity - 1;
  auto seed = [](int c) { return static_cast<std::uint64_t>(c) * 0x2545f4914f6cdd1dULL + 1; };
  for (const int c : voters_) {
    for (int y = from; y < to; ++y) {
      const std::uint64_t key = HashSegment(before(y, c), segment_bytes(c), seed(c));
      for (std::size_t i = key & mask;; i = (i + 1) & mask) {
        Slot& slot = rows_by_hash_[i];
        if (slot.count == 0) {
          slot = Slot{key, 0, y, 1};
          break;
        }
        if (slot.key == key) {
          ++slot.count;
          break;
        }
      }
    }
  }

  // Votes of the sampled changed segments for the shift that brings each from where it was.
  votes_.assign(static_cast<std::size_t>(2 * reach + 1), 0);
  for (int i = 0; i < samples_; ++i) {
    const int y = top + i * kSampleRowStep;
    for (const int c : voters_) {
      if (!SampleChanged(i, c, columns)) {
        continue;
      }
      const std::uint64_t key = HashSegment(now(y, c), segment_bytes(c), seed(c));
      for (std::size_t j = key & mask;; j = (j + 1) & mask) {
        const Slot& slot = rows_by_hash_[j];
        if (slot.count == 0) {
          break;
        }
        if (slot.key == key) {
          const int shift = slot.y - y;
          if (slot.count == 1 && shift != 0 && shift >= -reach && shift <= reach) {
            ++votes_[static_cast<std::size_t>(shift + reach)];
          }
          break;
        }
      }
    }
  }
  const auto best = std::max_element(votes_.begin(), votes_.end());
  if (*best < kMinVotes) {
    return std::nullopt;
  }
  return static_cast<int>(best - votes_.begin()) - reach;
}

std::optional<std::pair<int, int>> TileEncoder::FreeShift(const FrameView& frame, int top, int bottom) {
  const int tile = settings_.tile_size;
  const int columns = (frame.width + tile - 1) / tile;
  const int x0 = first_column_ * tile;
  const int x1 = std::min((last_column_ + 1) * tile, frame.width);
  // The area searched: each changed tile column over its changed rows.
  long area = 0;
  for (int c = first_column_; c <= last_column_; ++c) {
    const int n = column_last_sample_[static_cast<std::size_t>(c)] - column_first_sample_[static_cast<std::size_t>(c)];
    area += n >= 0 ? static_cast<long>(n + 1) * kSampleRowStep * tile : 0;
  }
  if (area > kMaxFreeSearchArea || x1 - x0 < kFreeSegment) {
    return std::nullopt;
  }
  const auto row_bytes = static_cast<std::size_t>(width_) * 4;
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

  // The previous frame's segments at every kFreeSegment-th pixel within reach, by hash; one colour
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
    const int c0 = std::max(first_column_, (x - kFreeMoveReach - kFreeSegment) / tile);
    const int c1 = std::min(last_column_, (x + kFreeMoveReach + kFreeSegment) / tile);
    for (int c = c0; c <= c1; ++c) {
      if (column_last_sample_[static_cast<std::size_t>(c)] < 0) {
        continue;
      }
      y0 = std::min(y0, top + column_first_sample_[static_cast<std::size_t>(c)] * kSampleRowStep - kFreeMoveReach);
      y1 = std::max(y1, top + column_last_sample_[static_cast<std::size_t>(c)] * kSampleRowStep + kFreeMoveReach + 1);
    }
    y0 = std::max(from_y, y0);
    y1 = std::min(to_y, y1);
    grid_rows_.emplace_back(y0, y1);
    entries += static_cast<std::size_t>(std::max(0, y1 - y0));
  }
  const std::size_t capacity = std::bit_ceil(std::max<std::size_t>(entries * 2, 16));
  rows_by_hash_.assign(capacity, Slot{});
  const std::size_t mask = capacity - 1;
  for (int x = from_x, g = 0; x <= to_x; x += kFreeSegment, ++g) {
    const auto [y0, y1] = grid_rows_[static_cast<std::size_t>(g)];
    for (int y = y0; y < y1; ++y) {
      const std::uint8_t* p =
          previous_.data() + static_cast<std::size_t>(y) * row_bytes + static_cast<std::size_t>(x) * 4;
      std::uint64_t h = 0;
      bool plain = true;
      for (int k = 0; k < kFreeSegment; ++k) {
        h = h * kBase + pixel(p + 4 * k);
        plain = plain && std::memcmp(p, p + 4 * k, 4) == 0;
      }
      if (plain) {
        continue;
      }
      const std::uint64_t key = Mix(h);
      for (std::size_t i = key & mask;; i = (i + 1) & mask) {
        Slot& slot = rows_by_hash_[i];
        if (slot.count == 0) {
          slot = Slot{key, x, y, 1};
          break;
        }
        if (slot.key == key) {
          ++slot.count;
          break;
        }
      }
    }
  }

  // The current frame's segments at every pixel of the sampled rows that changed, rolled along the
  // row, vote for the shift from where their content was.
  constexpr int kSide = 2 * kFreeMoveReach + 1;
  votes_.assign(static_cast<std::size_t>(kSide) * kSide, 0);
  vote_log_.clear();
  for (int i = 0; i < samples_; ++i) {
    const int y = top + i * kSampleRowStep;
    const std::uint8_t* row = frame.pixels + static_cast<std::size_t>(y) * frame.stride;
    // Each run of changed tile columns on this row, rolled along.
    for (int c = first_column_; c <= last_column_;) {
      if (!SampleChanged(i, c, columns)) {
        ++c;
        continue;
      }
      int end = c + 1;
      while (end <= last_column_ && SampleChanged(i, end, columns)) {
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
        const std::uint64_t key = Mix(h);
        for (std::size_t j = key & mask;; j = (j + 1) & mask) {
          const Slot& slot = rows_by_hash_[j];
          if (slot.count == 0) {
            break;
          }
          if (slot.key == key) {
            const int dx = slot.x - x;
            const int dy = slot.y - y;
            if (slot.count == 1 && (dx != 0 || dy != 0) && std::abs(dx) <= kFreeMoveReach &&
                std::abs(dy) <= kFreeMoveReach) {
              ++votes_[static_cast<std::size_t>(dy + kFreeMoveReach) * kSide +
                       static_cast<std::size_t>(dx + kFreeMoveReach)];
              vote_log_.push_back({x, y, dx, dy});
            }
            break;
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
  match_region_ = Region{std::max(top, vy0 - 2 * tile), std::min(bottom, vy1 + 2 * tile),
                         std::max(first_column_, vx0 / tile - 2), std::min(last_column_, (vx1 - 1) / tile + 2)};
  return std::pair{dx, dy};
}

std::optional<Copy> TileEncoder::MatchMove(const FrameView& frame, int top, int dx, int dy) {
  const int tile = settings_.tile_size;
  const int columns = (frame.width + tile - 1) / tile;
  const auto row_bytes = static_cast<std::size_t>(width_) * 4;
  // Whether the current frame's segment of tile column c on row y equals the previous frame's
  // pixels it would have come from (which must lie inside the frame).
  auto segment_matches = [&](int y, int c) {
    const int x = c * tile;
    const int width = std::min(tile, frame.width - x);
    if (x + dx < 0 || x + dx + width > frame.width) {
      return false;
    }
    return std::memcmp(
               frame.pixels + static_cast<std::size_t>(y) * frame.stride + static_cast<std::size_t>(x) * 4,
               previous_.data() + static_cast<std::size_t>(y + dy) * row_bytes + static_cast<std::size_t>(x + dx) * 4,
               static_cast<std::size_t>(width) * 4) == 0;
  };

  // The segments that equal the previous frame's shifted by it, exactly, and the largest rectangle
  // of them (the largest rectangle under a histogram, row by row).
  const Region& region = match_region_;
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
      brought += SampleChanged(i, c, columns) ? 1 : 0;
    }
  }
  if (brought * kSampleRowStep < tile) {
    return std::nullopt;
  }
  // Widen the sides pixel by pixel while every row still matches.
  auto column_matches = [&](int x) {
    for (int y = rect_top; y < rect_bottom; ++y) {
      if (std::memcmp(
              frame.pixels + static_cast<std::size_t>(y) * frame.stride + static_cast<std::size_t>(x) * 4,
              previous_.data() + static_cast<std::size_t>(y + dy) * row_bytes + static_cast<std::size_t>(x + dx) * 4,
              4) != 0) {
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

void TileEncoder::ApplyCopy(const Copy& copy) {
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
