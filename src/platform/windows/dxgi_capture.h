// The Windows screen captures' shared pieces: where the virtual screen lies now, and the Desktop
// Duplication capture that ScreenCapture::Open tries before the GDI one (dxgi_capture.cpp).
#pragma once

#include <expected>
#include <memory>

#include "src/platform/screen_capture.h"
#include "src/platform/screen_layout.h"

namespace varnolt::platform::windows {

// The virtual screen (every monitor) in desktop coordinates, as the system metrics give it now.
ScreenRect CurrentVirtualScreen();

// A capture of every monitor through DXGI Desktop Duplication, or why there is none (d3d11.dll or
// dxgi.dll missing, no monitor the duplication can be made for, a rotated monitor, a monitor that
// gives no first picture): the caller then takes GDI.
std::expected<std::unique_ptr<ScreenCapture>, CaptureError> OpenDxgiCapture();

}  // namespace varnolt::platform::windows
