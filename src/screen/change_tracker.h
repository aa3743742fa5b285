// What the viewer's picture holds, as far as the encoder knows (the frames sent, with the copies the
// viewer applied), and where a new frame differs from it: the changed rows of the frame, and per
// tile row the tile columns that changed and the rows of each that did.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "src/screen/batch.h"
#include "src/screen/frame.h"

namespace varnolt::screen {

class ChangeTracker {
 public:
  // Whether the picture is one the viewer has, of frame's size: only then can a frame be compared.
  bool Holds(const FrameView& frame) const { return valid_ && frame.width == width_ && frame.height == height_; }
  // A frame of this size is to be sent whole: the picture is resized and holds nothing to compare
  // against until Commit.
  void Start(int width, int height, int tile_size);
  // What was kept since the last Commit reached the viewer (or, for Forget, never did).
  void Commit() { valid_ = true; }
  void Forget() { valid_ = false; }

  // The picture, rows of 4 * width bytes.
  FrameView Picture() const { return {previous_.data(), width_, height_, static_cast<std::size_t>(width_) * 4}; }

  bool RowChanged(const FrameView& frame, int y) const;
  // Marks the tile columns of the tile row [top, bottom) that differ from the picture and the rows
  // of each that do; false when none does.
  bool FindChangedRows(const FrameView& frame, int top, int bottom);
  // Marks every tile column of the tile row [top, bottom) changed over all its rows.
  void MarkAllChanged(int top, int bottom);
  // The last FindChangedRows or MarkAllChanged: whether tile column c changed, and its rows
  // [FirstChanged, LastChanged).
  bool Changed(int c) const { return dirty_[static_cast<std::size_t>(c)] != 0; }
  int FirstChanged(int c) const { return first_changed_[static_cast<std::size_t>(c)]; }
  int LastChanged(int c) const { return last_changed_[static_cast<std::size_t>(c)]; }

  // Takes the rectangle of frame into the picture (it was sent).
  void Keep(const FrameView& frame, int x, int y, int width, int height);
  // Applies a copy to the picture, as the viewer applies it to its own.
  void ApplyCopy(const Copy& copy);

 private:
  int tile_ = 0;
  int width_ = 0;
  int height_ = 0;
  bool valid_ = false;
  std::vector<std::uint8_t> previous_;  // the picture, rows of 4 * width_ bytes
  std::vector<std::uint8_t> dirty_;     // per tile column of the current tile row: changed
  std::vector<int> first_changed_;      // per tile column of the current tile row: its changed rows,
  std::vector<int> last_changed_;       //   [first, last)
};

}  // namespace varnolt::screen
