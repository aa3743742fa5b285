#include "src/screen/tile_encoder.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace varnolt::screen {
namespace {

constexpr int kMinTileSize = 16;
constexpr int kMaxTileSize = 256;

int TurboSubsampling(ChromaSubsampling subsampling) {
  return subsampling == ChromaSubsampling::k444 ? TJSAMP_444 : TJSAMP_420;
}

}  // namespace

Result<std::unique_ptr<TileEncoder>> TileEncoder::Create(const EncoderSettings& settings) {
  if (settings.tile_size < kMinTileSize || settings.tile_size > kMaxTileSize || settings.tile_size % 16 != 0) {
    return Fail("screen: tile size " + std::to_string(settings.tile_size) + " is not a multiple of 16 from " +
                std::to_string(kMinTileSize) + " to " + std::to_string(kMaxTileSize));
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

  for (int r = 0; r < rows; ++r) {
    const int top = r * tile;
    const int band_height = std::min(tile, frame.height - top);
    int changed = 0;
    if (whole) {
      std::fill(dirty_.begin(), dirty_.end(), std::uint8_t{1});
      changed = columns;
    } else {
      std::fill(dirty_.begin(), dirty_.end(), std::uint8_t{0});
      for (int y = top; y < top + band_height && changed < columns; ++y) {
        const std::uint8_t* now = frame.pixels + static_cast<std::size_t>(y) * frame.stride;
        const std::uint8_t* before = previous_.data() + static_cast<std::size_t>(y) * row_bytes;
        // Most rows of most frames are unchanged: one comparison of the whole row skips them.
        if (std::memcmp(now, before, row_bytes) == 0) {
          continue;
        }
        for (int c = 0; c < columns; ++c) {
          if (dirty_[static_cast<std::size_t>(c)] != 0) {
            continue;
          }
          const auto left = static_cast<std::size_t>(c) * static_cast<std::size_t>(tile) * 4;
          const auto span = static_cast<std::size_t>(std::min(tile, frame.width - c * tile)) * 4;
          if (std::memcmp(now + left, before + left, span) != 0) {
            dirty_[static_cast<std::size_t>(c)] = 1;
            ++changed;
          }
        }
      }
    }
    if (changed == 0) {
      continue;
    }
    for (int c = 0; c < columns;) {
      if (dirty_[static_cast<std::size_t>(c)] == 0) {
        ++c;
        continue;
      }
      int end = c + 1;
      if (settings_.merge_runs) {
        while (end < columns && dirty_[static_cast<std::size_t>(end)] != 0) {
          ++end;
        }
      }
      const int left = c * tile;
      const int width = std::min(end * tile, frame.width) - left;
      if (auto encoded = EncodeRect(frame, left, top, width, band_height, out); !encoded) {
        // What was kept of this frame was never sent: start over from a whole frame.
        have_previous_ = false;
        out.Clear();
        return encoded;
      }
      KeepRect(frame, left, top, width, band_height);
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
      Tile{x, y, width, height, static_cast<std::uint32_t>(out.jpeg.size()), static_cast<std::uint32_t>(jpeg_size)});
  out.jpeg.insert(out.jpeg.end(), jpeg, jpeg + jpeg_size);
  return {};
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
