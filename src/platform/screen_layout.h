// Where each monitor's picture goes in the frame of the whole virtual screen, and the copy of one
// monitor's mapped pixels into that frame. Pure arithmetic over rectangles and bytes, so it is built
// and tested on every system; the Windows Desktop Duplication capture is its user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "src/platform/screen_capture.h"

namespace varnolt::platform {

// A rectangle in desktop coordinates: `left` and `top` inclusive, `width` x `height` pixels.
struct ScreenRect {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;

  bool Empty() const { return width <= 0 || height <= 0; }
  long long Right() const { return static_cast<long long>(left) + width; }
  long long Bottom() const { return static_cast<long long>(top) + height; }
  bool operator==(const ScreenRect&) const = default;
};

// The smallest rectangle that holds every non-empty rectangle of rects (the virtual screen of a
// set of monitors); an empty rectangle when there is none, or when it would not fit an int.
ScreenRect BoundingRect(std::span<const ScreenRect> rects);

// rect in the coordinates of a frame whose top-left pixel is origin's top-left corner.
ScreenRect PlaceInFrame(ScreenRect rect, ScreenRect origin);

// Whether every pixel of bounds lies in at least one of rects (overlaps allowed): when not, the
// frame has areas no monitor shows, which must be painted black.
bool CoversWithoutGaps(std::span<const ScreenRect> rects, ScreenRect bounds);

// Paints the frame black: every pixel of its size.width x size.height image (the padding after
// each row is left alone).
void ClearFrame(std::span<std::uint8_t> frame, std::size_t stride, ScreenSize size);

// Copies a picture of at.width x at.height 4-byte BGRA pixels, rows source_pitch bytes apart, into
// the frame (rows stride bytes apart, size pixels) with its top-left pixel at (at.left, at.top),
// setting every pixel's 4th byte to 0; the parts outside the frame are left out. The frame must
// hold size (FitsFrame) and the source at.height rows of at.width pixels.
void CopyIntoFrame(const std::uint8_t* source, std::size_t source_pitch, ScreenRect at, std::span<std::uint8_t> frame,
                   std::size_t stride, ScreenSize size);

}  // namespace varnolt::platform
