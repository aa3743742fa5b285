#include "src/screen/palette_encoder.h"

#include <cstring>

namespace varnolt::screen {

PaletteEncoder::PaletteEncoder(int max_colours, std::size_t max_index_bytes)
    : max_colours_(max_colours), max_index_bytes_(max_index_bytes) {}

bool PaletteEncoder::Encode(const FrameView& frame, int x, int y, int width, int height, Batch& out) {
  const int limit = max_colours_;
  if (limit == 0) {
    return false;
  }
  // An open-addressed table twice the largest palette: a colour is found in a probe or two.
  constexpr std::size_t kSlots = 2 * kMaxPaletteColours;
  keys_.assign(kSlots, 0);
  slots_.resize(kSlots);
  palette_.clear();
  pixel_indices_.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  std::uint8_t* index = pixel_indices_.data();
  std::uint32_t last_colour = 0xffffffff;
  std::uint8_t last_index = 0;
  for (int line = y; line < y + height; ++line) {
    const std::uint8_t* p = frame.At(x, line);
    for (int i = 0; i < width; ++i, p += 4) {
      // The fourth byte is no part of the colour.
      const std::uint32_t colour = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16;
      if (colour != last_colour) {
        const std::uint32_t key = colour | 0x01000000;
        std::size_t slot = ((colour * 0x9e3779b1U) >> 23) & (kSlots - 1);
        while (keys_[slot] != 0 && keys_[slot] != key) {
          slot = (slot + 1) & (kSlots - 1);
        }
        if (keys_[slot] == 0) {
          if (static_cast<int>(palette_.size()) == limit) {
            return false;
          }
          keys_[slot] = key;
          slots_[slot] = static_cast<std::uint8_t>(palette_.size());
          palette_.push_back(colour);
        }
        last_colour = colour;
        last_index = slots_[slot];
      }
      *index++ = last_index;
    }
  }

  const int colours = static_cast<int>(palette_.size());
  const int bits = PaletteIndexBits(colours);
  const std::size_t row_bytes = PaletteRowBytes(width, colours);
  // A batch's indices stay within what a viewer inflates; beyond that, JPEG.
  const std::size_t index_bytes = row_bytes * static_cast<std::size_t>(height);
  if (index_bytes > max_index_bytes_ - index_bytes_) {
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

}  // namespace varnolt::screen
