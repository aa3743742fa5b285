// Where each monitor's picture goes in the frame of the whole virtual screen, the copy of one
// monitor's mapped pixels into that frame, and the pointer drawn over it. Pure arithmetic over
// rectangles and bytes, so it is built and tested on every system; the screen captures use it.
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

// The pointer as the screen shows it: an image of width x height pixels, each 32 bits holding alpha,
// red, green and blue from the most significant byte down, colours premultiplied by alpha (as X11
// and Windows give cursor images), whose top-left pixel goes at (left, top) of the frame.
struct CursorImage {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  std::span<const std::uint32_t> argb;  // width * height pixels, row by row
};

// Draws the cursor over the frame (rows stride bytes apart, size pixels): each pixel becomes the
// cursor's colour plus the frame's weighted by what the cursor's alpha leaves; the parts outside the
// frame are left out, and the frame's 4th bytes are left as they are. An image with fewer pixels
// than its size says is not drawn.
void DrawCursor(const CursorImage& cursor, std::span<std::uint8_t> frame, std::size_t stride, ScreenSize size);

}  // namespace varnolt::platform
