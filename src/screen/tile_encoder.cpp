#include "src/screen/tile_encoder.h"

#include <turbojpeg.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <utility>

namespace varnolt::screen {
namespace {

constexpr int kMinTileSize = 16;
constexpr int kMaxTileSize = 256;

// Move detection. A copy pays only when it spares JPEG: it must be at least 64 rows high and 64
// pixels wide (a whole tile's extent each way, so it can leave a tile with nothing to encode) and
// bring at least one tile's area of changed pixels in line. Smaller matches are mostly chance (two
// rows of a plain background) and a small scroll costs little as JPEG anyway.
constexpr int kMinMoveSide = 64;
// One copy a frame: a scrolled view is one move; further moves in the same frame (a window dragged
// elsewhere) are rare in comparison and each costs another search.
constexpr int kMaxCopiesPerFrame = 1;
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
      for (int n = 0; n < kMaxCopiesPerFrame; ++n) {
        const auto copy = FindMove(frame, first, last);
        if (!copy) {
          break;
        }
        ApplyCopy(*copy);
        out.copies.push_back(*copy);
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

// The search, in the changed rows [top, bottom) and the tile columns with a change:
//  1. in the few tile columns that changed most, every segment (a row's part in one tile column) of
//     the previous frame within reach is hashed;
//  2. their changed segments on every fourth row look up where their content was, and the vertical
//     shifts found are counted; the most frequent one is the candidate (segments found on several
//     rows, such as blank ones, say nothing and are left out);
//  3. for that shift, each segment is compared exactly (memcmp) with the previous frame's segment
//     it would come from, the largest rectangle of equal segments is taken, and its sides are
//     widened pixel by pixel into the tile columns beside it as far as they still match.
// The rectangle is then exactly the previous frame shifted, by construction. The cost is bounded:
// a comparison of a quarter of the changed rows, the hashing of a few tile columns, and, only when
// a shift was found, one comparison of the changed rows with their shifted source.
std::optional<Copy> TileEncoder::FindMove(const FrameView& frame, int top, int bottom) {
  const int band = bottom - top;
  if (band < kMinMoveSide || frame.width < kMinMoveSide) {
    return std::nullopt;
  }
  const int tile = settings_.tile_size;
  const int columns = (frame.width + tile - 1) / tile;
  const auto row_bytes = static_cast<std::size_t>(width_) * 4;
  auto now = [&](int y, int c) {
    return frame.pixels + static_cast<std::size_t>(y) * frame.stride + static_cast<std::size_t>(c) * tile * 4;
  };
  auto before = [&](int y, int c) {
    return previous_.data() + static_cast<std::size_t>(y) * row_bytes + static_cast<std::size_t>(c) * tile * 4;
  };
  auto segment_bytes = [&](int c) { return static_cast<std::size_t>(std::min(tile, frame.width - c * tile)) * 4; };

  // Which segments changed on every kSampleRowStep-th row, and the span of tile columns holding them.
  const int samples = (band + kSampleRowStep - 1) / kSampleRowStep;
  changed_.assign(static_cast<std::size_t>(samples) * static_cast<std::size_t>(columns), 0);
  column_changes_.assign(static_cast<std::size_t>(columns), 0);
  int first_column = columns;
  int last_column = -1;
  int changed_segments = 0;
  for (int i = 0; i < samples; ++i) {
    const int y = top + i * kSampleRowStep;
    for (int c = 0; c < columns; ++c) {
      if (std::memcmp(now(y, c), before(y, c), segment_bytes(c)) != 0) {
        changed_[static_cast<std::size_t>(i) * columns + c] = 1;
        ++column_changes_[static_cast<std::size_t>(c)];
        first_column = std::min(first_column, c);
        last_column = std::max(last_column, c);
        ++changed_segments;
      }
    }
  }
  // Less than a tile's area changed: nothing a copy could spare.
  if (changed_segments * kSampleRowStep < tile) {
    return std::nullopt;
  }
  auto sample_changed = [&](int i, int c) { return changed_[static_cast<std::size_t>(i) * columns + c] != 0; };

  // The tile columns that vote: those with the most changed segments (where a scrolled view is, on
  // a busy screen), a few, so the hashing stays cheap.
  voters_.clear();
  for (int c = first_column; c <= last_column; ++c) {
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

  // 1. The voting columns' segments of the previous frame within reach of a shift of up to half the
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
          slot = Slot{key, y, 1};
          break;
        }
        if (slot.key == key) {
          ++slot.count;
          break;
        }
      }
    }
  }

  // 2. Votes of the sampled changed segments for the shift that brings each from where it was.
  votes_.assign(static_cast<std::size_t>(2 * reach + 1), 0);
  for (int i = 0; i < samples; ++i) {
    const int y = top + i * kSampleRowStep;
    for (const int c : voters_) {
      if (!sample_changed(i, c)) {
        continue;
      }
      const std::uint64_t key = HashSegment(now(y, c), segment_bytes(c), seed(c));
      for (std::size_t j = key & mask;; j = (j + 1) & mask) {
        const Slot& slot = rows_by_hash_[j];
        if (slot.count == 0) {
          break;
        }
        if (slot.key == key) {
          const int shift = slot.row - y;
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
  const int shift = static_cast<int>(best - votes_.begin()) - reach;

  // 3. The segments that equal the previous frame's shifted by it, exactly, and the largest
  // rectangle of them (the largest rectangle under a histogram, row by row).
  const int span = last_column - first_column + 1;
  matches_.assign(static_cast<std::size_t>(band) * static_cast<std::size_t>(span), 0);
  for (int y = std::max(top, -shift); y < std::min(bottom, frame.height - shift); ++y) {
    for (int c = first_column; c <= last_column; ++c) {
      matches_[static_cast<std::size_t>(y - top) * span + (c - first_column)] =
          std::memcmp(now(y, c), before(y + shift, c), segment_bytes(c)) == 0 ? 1 : 0;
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
          rect_top = top + r - h + 1;
          rect_bottom = top + r + 1;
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
      brought += sample_changed(i, c) ? 1 : 0;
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
              previous_.data() + static_cast<std::size_t>(y + shift) * row_bytes + static_cast<std::size_t>(x) * 4,
              4) != 0) {
        return false;
      }
    }
    return true;
  };
  for (int n = 0; n < tile - 1 && left > 0 && column_matches(left - 1); ++n) {
    --left;
  }
  for (int n = 0; n < tile - 1 && right < frame.width && column_matches(right); ++n) {
    ++right;
  }
  if (right - left < kMinMoveSide) {
    return std::nullopt;
  }
  return Copy{left, rect_top + shift, right - left, rect_bottom - rect_top, left, rect_top};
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
