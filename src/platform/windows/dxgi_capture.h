// The Windows screen captures' shared pieces: where the virtual screen lies now, the Desktop
// Duplication capture that ScreenCapture::Open tries before the GDI one (dxgi_capture.cpp), and the
// pointer drawn over either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "src/platform/screen_capture.h"
#include "src/platform/screen_layout.h"

namespace varnolt::platform::windows {

// The virtual screen (every monitor) in desktop coordinates, as the system metrics give it now.
ScreenRect CurrentVirtualScreen();

// A capture of every monitor through DXGI Desktop Duplication, or why there is none (d3d11.dll or
// dxgi.dll missing, no monitor the duplication can be made for, a rotated monitor, a monitor that
// gives no first picture): the caller then takes GDI. cursor: the pointer left out, drawn in or kept.
std::expected<std::unique_ptr<ScreenCapture>, CaptureError> OpenDxgiCapture(ScreenCaptureOptions::Cursor cursor);

// The pointer the system shows now, over a frame of the virtual screen (screen, in desktop
// coordinates), into pointer (its pixels read again only when the cursor's handle changed); false
// when the system cannot tell (cursor_image.cpp).
bool ReadSystemPointer(ScreenRect screen, PointerState& pointer);
// The same, then blended into the frame where it is shown.
void DrawSystemCursor(ScreenRect screen, std::span<std::uint8_t> frame, std::size_t stride, PointerState& pointer);

// After a capture: the pointer drawn into the frame or kept in pointer, as the mode says.
inline void TakePointer(ScreenCaptureOptions::Cursor mode, ScreenRect screen, std::span<std::uint8_t> frame,
                        std::size_t stride, PointerState& pointer) {
  if (mode == ScreenCaptureOptions::Cursor::kDrawn) {
    DrawSystemCursor(screen, frame, stride, pointer);
  } else if (mode == ScreenCaptureOptions::Cursor::kBeside && !ReadSystemPointer(screen, pointer)) {
    pointer.shown = false;
  }
}

}  // namespace varnolt::platform::windows
