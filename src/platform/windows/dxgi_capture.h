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
// gives no first picture): the caller then takes GDI. include_cursor: the pointer drawn in.
std::expected<std::unique_ptr<ScreenCapture>, CaptureError> OpenDxgiCapture(bool include_cursor);

// Draws the pointer the system shows now over a frame of the virtual screen (screen, in desktop
// coordinates); nothing when no pointer is shown or it cannot be read (cursor_image.cpp).
void DrawSystemCursor(ScreenRect screen, std::span<std::uint8_t> frame, std::size_t stride);

}  // namespace varnolt::platform::windows
