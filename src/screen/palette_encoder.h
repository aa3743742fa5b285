// Changed rectangles of few colours (text, window frames, flat areas) without loss: a palette and
// an index per pixel, packed as the wire form reads them (the batch's writer compresses them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "src/screen/batch.h"
#include "src/screen/frame.h"

namespace varnolt::screen {

class PaletteEncoder {
 public:
  // max_colours: 0 (no palette tiles) to kMaxPaletteColours. max_index_bytes: the packed indices
  // one batch may hold, at most what a viewer inflates (kMaxIndexBytes).
  explicit PaletteEncoder(int max_colours, std::size_t max_index_bytes = kMaxIndexBytes);

  // A new batch: its index budget is whole again.
  void StartBatch() { index_bytes_ = 0; }
  // Appends the rectangle of frame to out as a palette tile when it has at most max_colours
  // colours and its indices fit the batch's budget; false, with out untouched, when not.
  bool Encode(const FrameView& frame, int x, int y, int width, int height, Batch& out);

 private:
  int max_colours_;
  std::size_t max_index_bytes_;
  std::size_t index_bytes_ = 0;  // the current batch's packed indices
  // Colour by hash slot (0: empty, else 0x01000000 | colour), its index, and the indices of the
  // rectangle's pixels.
  std::vector<std::uint32_t> keys_;
  std::vector<std::uint8_t> slots_;
  std::vector<std::uint32_t> palette_;
  std::vector<std::uint8_t> pixel_indices_;
};

}  // namespace varnolt::screen
