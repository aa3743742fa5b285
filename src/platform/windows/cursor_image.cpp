// The pointer the system shows, read after each captured frame. Neither BitBlt nor Desktop
// Duplication puts it in the picture (it is drawn apart from the desktop, often by the graphics
// hardware): the cursor's handle and place, and when the handle changes its bitmaps read back as
// 32-bit pixels and made into one premultiplied ARGB image, kept beside the picture or blended in.
#include <windows.h>

#include <cstdint>
#include <utility>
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

bool ReadSystemPointer(ScreenRect screen, PointerState& pointer) {
  CURSORINFO cursor{};
  cursor.cbSize = sizeof(cursor);
  if (GetCursorInfo(&cursor) == 0) {
    return false;
  }
  pointer.shown = (cursor.flags & CURSOR_SHOWING) != 0 && cursor.hCursor != nullptr;
  pointer.x = static_cast<int>(cursor.ptScreenPos.x - screen.left);
  pointer.y = static_cast<int>(cursor.ptScreenPos.y - screen.top);
  if (!pointer.shown) {
    return true;
  }
  // A cursor handle names one shape for as long as it lives: its pixels are read when it changes.
  const auto serial = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(cursor.hCursor));
  if (serial == pointer.serial) {
    return true;
  }
  ICONINFO icon{};
  if (GetIconInfo(cursor.hCursor, &icon) == 0) {
    pointer.shown = false;
    return true;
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
  // Until its pixels are read, the pointer is not shown.
  pointer.shown = false;
  if (icon.hbmMask == nullptr || GetObjectW(icon.hbmMask, sizeof(mask_info), &mask_info) == 0) {
    return true;
  }
  const int width = mask_info.bmWidth;
  // A monochrome cursor's mask holds two images, the AND mask above the XOR one.
  const int height = icon.hbmColor != nullptr ? mask_info.bmHeight : mask_info.bmHeight / 2;
  if (width <= 0 || height <= 0 || width > 256 || height > 256) {
    return true;
  }
  HDC dc = GetDC(nullptr);
  if (dc == nullptr) {
    return true;
  }
  const std::vector<std::uint32_t> mask = ReadPixels(dc, icon.hbmMask, width, mask_info.bmHeight);
  const std::vector<std::uint32_t> colour =
      icon.hbmColor != nullptr ? ReadPixels(dc, icon.hbmColor, width, height) : std::vector<std::uint32_t>{};
  ReleaseDC(nullptr, dc);
  if (mask.empty() || (icon.hbmColor != nullptr && colour.empty())) {
    return true;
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
  pointer.shown = true;
  pointer.serial = serial;
  pointer.hot_x = static_cast<int>(icon.xHotspot);
  pointer.hot_y = static_cast<int>(icon.yHotspot);
  pointer.width = width;
  pointer.height = height;
  pointer.argb = std::move(argb);
  return true;
}

void DrawSystemCursor(ScreenRect screen, std::span<std::uint8_t> frame, std::size_t stride, PointerState& pointer) {
  if (!ReadSystemPointer(screen, pointer) || !pointer.shown) {
    return;
  }
  const CursorImage image{pointer.x - pointer.hot_x, pointer.y - pointer.hot_y, pointer.width, pointer.height,
                          pointer.argb};
  DrawCursor(image, frame, stride, ScreenSize{screen.width, screen.height});
}

}  // namespace varnolt::platform::windows
