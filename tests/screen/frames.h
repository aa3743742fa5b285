// Synthetic frames for the screen tests, and a TurboJPEG decoder to read tiles back.
#pragma once

#include <turbojpeg.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "src/screen/tile_encoder.h"

namespace varnolt::screen::testing {

// A BGRX frame whose rows may be padded; the padding holds a value the encoder must never look at.
class TestFrame {
 public:
  TestFrame(int width, int height, std::size_t padding = 0)
      : width_(width),
        height_(height),
        stride_(static_cast<std::size_t>(width) * 4 + padding),
        pixels_(stride_ * static_cast<std::size_t>(height), 0x77) {
    Fill(0);
  }

  // A smooth picture (gradients survive JPEG closely) that still differs from tile to tile.
  void Fill(int seed) {
    for (int y = 0; y < height_; ++y) {
      for (int x = 0; x < width_; ++x) {
        Set(x, y, static_cast<std::uint8_t>(x / 2 + seed), static_cast<std::uint8_t>(y / 2 + seed * 3),
            static_cast<std::uint8_t>((x + y) / 4 + seed * 5));
      }
    }
  }

  void Set(int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::uint8_t* p = At(x, y);
    p[0] = b;
    p[1] = g;
    p[2] = r;
    p[3] = 0;
  }

  std::uint8_t* At(int x, int y) {
    return pixels_.data() + static_cast<std::size_t>(y) * stride_ + static_cast<std::size_t>(x) * 4;
  }
  const std::uint8_t* At(int x, int y) const {
    return pixels_.data() + static_cast<std::size_t>(y) * stride_ + static_cast<std::size_t>(x) * 4;
  }

  // Changes the padding after every row, which is no part of the picture.
  void ScribbleOnPadding() {
    for (int y = 0; y < height_; ++y) {
      for (std::size_t i = static_cast<std::size_t>(width_) * 4; i < stride_; ++i) {
        pixels_[static_cast<std::size_t>(y) * stride_ + i] ^= 0xff;
      }
    }
  }

  FrameView View() const { return {pixels_.data(), width_, height_, stride_}; }
  int Width() const { return width_; }
  int Height() const { return height_; }

 private:
  int width_;
  int height_;
  std::size_t stride_;
  std::vector<std::uint8_t> pixels_;
};

struct DecodedTile {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bgrx;
};

inline DecodedTile DecodeJpeg(std::span<const std::uint8_t> jpeg) {
  DecodedTile out;
  tjhandle d = tjInitDecompress();
  int subsampling = 0;
  int colorspace = 0;
  if (tjDecompressHeader3(d, jpeg.data(), static_cast<unsigned long>(jpeg.size()), &out.width, &out.height,
                          &subsampling, &colorspace) != 0) {
    ADD_FAILURE() << "not a JPEG: " << tjGetErrorStr2(d);
    tjDestroy(d);
    return {};
  }
  out.bgrx.resize(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height) * 4);
  if (tjDecompress2(d, jpeg.data(), static_cast<unsigned long>(jpeg.size()), out.bgrx.data(), out.width, 0, out.height,
                    TJPF_BGRX, 0) != 0) {
    ADD_FAILURE() << "JPEG does not decode: " << tjGetErrorStr2(d);
  }
  tjDestroy(d);
  return out;
}

// A palette tile's pixels, from its colours and packed indices (the fourth byte 0).
inline DecodedTile DecodePalette(const Batch& batch, const Tile& tile) {
  DecodedTile out{tile.width, tile.height, {}};
  out.bgrx.resize(static_cast<std::size_t>(tile.width) * static_cast<std::size_t>(tile.height) * 4);
  const auto colours = batch.Colours(tile);
  const auto indices = batch.Indices(tile);
  const int bits = PaletteIndexBits(tile.colours);
  const std::size_t row_bytes = PaletteRowBytes(tile.width, tile.colours);
  for (int y = 0; y < tile.height; ++y) {
    for (int x = 0; x < tile.width; ++x) {
      int index = 0;
      if (bits > 0) {
        const int bit = x * bits;
        const std::uint8_t byte = indices[static_cast<std::size_t>(y) * row_bytes + static_cast<std::size_t>(bit / 8)];
        index = (byte >> (8 - bits - bit % 8)) & ((1 << bits) - 1);
      }
      std::uint8_t* p =
          &out.bgrx[(static_cast<std::size_t>(y) * static_cast<std::size_t>(tile.width) + static_cast<std::size_t>(x)) *
                    4];
      std::memcpy(p, &colours[static_cast<std::size_t>(index) * 3], 3);
      p[3] = 0;
    }
  }
  return out;
}

inline DecodedTile DecodeTile(const Batch& batch, const Tile& tile) {
  return tile.encoding == TileEncoding::kPalette ? DecodePalette(batch, tile) : DecodeJpeg(batch.Data(tile));
}

// Compares a decoded tile with the frame's rectangle it stands for: exactly for a palette tile,
// within what JPEG at the encoder's default quality loses on smooth pictures for a JPEG one.
inline void ExpectTileShows(const Batch& batch, const Tile& tile, const TestFrame& frame) {
  const DecodedTile decoded = DecodeTile(batch, tile);
  ASSERT_EQ(decoded.width, tile.width);
  ASSERT_EQ(decoded.height, tile.height);
  const int allowed = tile.encoding == TileEncoding::kPalette ? 0 : 40;
  long total = 0;
  int worst = 0;
  for (int y = 0; y < tile.height; ++y) {
    for (int x = 0; x < tile.width; ++x) {
      const std::uint8_t* want = frame.At(tile.x + x, tile.y + y);
      const std::uint8_t* got = &decoded.bgrx[(static_cast<std::size_t>(y) * static_cast<std::size_t>(tile.width) +
                                               static_cast<std::size_t>(x)) *
                                              4];
      for (int c = 0; c < 3; ++c) {
        const int diff = std::abs(int{want[c]} - int{got[c]});
        total += diff;
        worst = std::max(worst, diff);
      }
    }
  }
  const double mean = static_cast<double>(total) / (tile.width * tile.height * 3);
  EXPECT_LE(mean, 3.0) << "tile at " << tile.x << "," << tile.y;
  EXPECT_LE(worst, allowed) << "tile at " << tile.x << "," << tile.y;
}

// The viewer's side: a picture that takes each update as the viewer applies it, copies first, then
// the tiles decoded.
class ViewerPicture {
 public:
  void Apply(const Batch& batch) {
    if (batch.full || batch.width != width_ || batch.height != height_) {
      width_ = batch.width;
      height_ = batch.height;
      bgrx_.assign(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 4, 0);
    }
    for (const Copy& c : batch.copies) {
      // Whole source first, as a canvas drawn onto itself does.
      std::vector<std::uint8_t> source(static_cast<std::size_t>(c.width) * static_cast<std::size_t>(c.height) * 4);
      for (int y = 0; y < c.height; ++y) {
        std::memcpy(&source[static_cast<std::size_t>(y) * c.width * 4], At(c.src_x, c.src_y + y),
                    static_cast<std::size_t>(c.width) * 4);
      }
      for (int y = 0; y < c.height; ++y) {
        std::memcpy(At(c.dst_x, c.dst_y + y), &source[static_cast<std::size_t>(y) * c.width * 4],
                    static_cast<std::size_t>(c.width) * 4);
      }
    }
    for (const Tile& t : batch.tiles) {
      const DecodedTile decoded = DecodeTile(batch, t);
      ASSERT_EQ(decoded.width, t.width);
      ASSERT_EQ(decoded.height, t.height);
      for (int y = 0; y < t.height; ++y) {
        std::memcpy(At(t.x, t.y + y), &decoded.bgrx[static_cast<std::size_t>(y) * t.width * 4],
                    static_cast<std::size_t>(t.width) * 4);
      }
    }
  }

  // The whole picture equals the frame within what JPEG loses on smooth pictures, tile by tile.
  void ExpectShows(const TestFrame& frame, int tile = 64) const {
    ASSERT_EQ(width_, frame.Width());
    ASSERT_EQ(height_, frame.Height());
    for (int ty = 0; ty < height_; ty += tile) {
      for (int tx = 0; tx < width_; tx += tile) {
        long total = 0;
        int worst = 0;
        int pixels = 0;
        for (int y = ty; y < std::min(ty + tile, height_); ++y) {
          for (int x = tx; x < std::min(tx + tile, width_); ++x) {
            const std::uint8_t* want = frame.At(x, y);
            const std::uint8_t* got =
                &bgrx_[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(x)) *
                       4];
            for (int c = 0; c < 3; ++c) {
              const int diff = std::abs(int{want[c]} - int{got[c]});
              total += diff;
              worst = std::max(worst, diff);
            }
            ++pixels;
          }
        }
        EXPECT_LE(static_cast<double>(total) / (pixels * 3), 3.0) << "picture at " << tx << "," << ty;
        EXPECT_LE(worst, 40) << "picture at " << tx << "," << ty;
      }
    }
  }

 private:
  std::uint8_t* At(int x, int y) {
    return &bgrx_[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(x)) * 4];
  }

  int width_ = 0;
  int height_ = 0;
  std::vector<std::uint8_t> bgrx_;
};

}  // namespace varnolt::screen::testing
