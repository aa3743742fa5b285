// The pointer the system shows, drawn over a captured frame. Neither BitBlt nor Desktop Duplication
// puts it in the picture (it is drawn apart from the desktop, often by the graphics hardware), so
// the captures ask for it after each frame: the cursor's handle and place, its bitmaps read back as
// 32-bit pixels, and those made into one premultiplied ARGB image (DrawCursor blends it in).
#include <windows.h>

#include <cstdint>
#include <vector>

#include "src/platform/screen_layout.h"
#include "src/platform/windows/dxgi_capture.h"

namespace varnolt::platform::windows {
namespace {

// A bitmap's pixels as top-down 32-bit BGRA (a 1-bit mask reads as black and white).
std::vector<std::uint32_t> ReadPixels(HDC dc, HBITMAP bitmap, int width, int rows) {
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(rows));
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -rows;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  if (GetDIBits(dc, bitmap, 0, static_cast<UINT>(rows), pixels.data(), &info, DIB_RGB_COLORS) != rows) {
    pixels.clear();
  }
  return pixels;
}

}  // namespace

void DrawSystemCursor(ScreenRect screen, std::span<std::uint8_t> frame, std::size_t stride) {
  CURSORINFO cursor{};
  cursor.cbSize = sizeof(cursor);
  if (GetCursorInfo(&cursor) == 0 || (cursor.flags & CURSOR_SHOWING) == 0 || cursor.hCursor == nullptr) {
    return;
  }
  ICONINFO icon{};
  if (GetIconInfo(cursor.hCursor, &icon) == 0) {
    return;
  }
  // GetIconInfo hands over copies of the bitmaps, ours to delete.
  struct Bitmaps {
    ICONINFO& icon;
    ~Bitmaps() {
      if (icon.hbmMask != nullptr) DeleteObject(icon.hbmMask);
      if (icon.hbmColor != nullptr) DeleteObject(icon.hbmColor);
    }
  } owned{icon};
  BITMAP mask_info{};
  if (icon.hbmMask == nullptr || GetObjectW(icon.hbmMask, sizeof(mask_info), &mask_info) == 0) {
    return;
  }
  const int width = mask_info.bmWidth;
  // A monochrome cursor's mask holds two images, the AND mask above the XOR one.
  const int height = icon.hbmColor != nullptr ? mask_info.bmHeight : mask_info.bmHeight / 2;
  if (width <= 0 || height <= 0 || width > 256 || height > 256) {
    return;
  }
  HDC dc = GetDC(nullptr);
  if (dc == nullptr) {
    return;
  }
  const std::vector<std::uint32_t> mask = ReadPixels(dc, icon.hbmMask, width, mask_info.bmHeight);
  const std::vector<std::uint32_t> colour =
      icon.hbmColor != nullptr ? ReadPixels(dc, icon.hbmColor, width, height) : std::vector<std::uint32_t>{};
  ReleaseDC(nullptr, dc);
  if (mask.empty() || (icon.hbmColor != nullptr && colour.empty())) {
    return;
  }

  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  std::vector<std::uint32_t> argb(n);
  bool has_alpha = false;
  for (std::size_t i = 0; i < colour.size(); ++i) has_alpha = has_alpha || (colour[i] >> 24) != 0;
  for (std::size_t i = 0; i < n; ++i) {
    const bool and_bit = (mask[i] & 0xffffff) != 0;
    if (icon.hbmColor != nullptr) {
      const std::uint32_t c = colour[i];
      if (has_alpha) {
        // Straight alpha in the bitmap; the blend takes colours premultiplied.
        const std::uint32_t a = c >> 24;
        const auto scale = [a](std::uint32_t v) { return (v * a + 127) / 255; };
        argb[i] = a << 24 | scale((c >> 16) & 0xff) << 16 | scale((c >> 8) & 0xff) << 8 | scale(c & 0xff);
      } else {
        argb[i] = and_bit ? 0 : (0xff000000 | (c & 0xffffff));
      }
      continue;
    }
    // Monochrome: AND 0 paints the XOR colour (black or white); AND 1 with XOR 0 leaves the screen;
    // AND 1 with XOR 1 inverts it, drawn here as black (a blend cannot invert).
    const bool xor_bit = (mask[n + i] & 0xffffff) != 0;
    if (!and_bit) {
      argb[i] = xor_bit ? 0xffffffff : 0xff000000;
    } else {
      argb[i] = xor_bit ? 0xff000000 : 0;
    }
  }
  const CursorImage image{static_cast<int>(cursor.ptScreenPos.x - static_cast<LONG>(icon.xHotspot) - screen.left),
                          static_cast<int>(cursor.ptScreenPos.y - static_cast<LONG>(icon.yHotspot) - screen.top), width,
                          height, argb};
  DrawCursor(image, frame, stride, ScreenSize{screen.width, screen.height});
}

}  // namespace varnolt::platform::windows
