// The Windows screen: Open tries DXGI Desktop Duplication (dxgi_capture.cpp) and takes GDI wherever
// that cannot be had. The GDI capture is here: a BitBlt from the screen's device context into a
// top-down 32-bit DIB section, whose rows are then copied into the caller's buffer.
//
// GDI is the path that works everywhere (every Windows version, remote sessions, Wine), but each
// frame costs a full-screen copy through the graphics driver, changed or not.
//
// The executable's manifest declares per-monitor DPI awareness, so the virtual screen's metrics and
// the BitBlt are in physical pixels rather than in a scaled picture of them.
#include "src/platform/screen_capture.h"

#include <windows.h>

#include <cstring>
#include <string>
#include <utility>

#include "src/platform/screen_layout.h"
#include "src/platform/system_error.h"
#include "src/platform/windows/dxgi_capture.h"

namespace varnolt::platform {

ScreenRect windows::CurrentVirtualScreen() {
  return {GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
          GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)};
}

namespace {

using windows::CurrentVirtualScreen;

using Kind = CaptureError::Kind;

std::unexpected<CaptureError> Failure(Kind kind, std::string text) {
  return std::unexpected(CaptureError{kind, std::move(text)});
}

// GDI calls do not always set an error code when they fail (Wine's null display driver, with no
// display to read, fails BitBlt without one): the caller clears it before the call.
std::string LastError(const char* call) {
  const DWORD code = GetLastError();
  if (code == 0) {
    return std::string(call) + " failed";
  }
  return std::string(call) + ": " + SystemError(static_cast<int>(code)).message();
}

class GdiScreenCapture final : public ScreenCapture {
 public:
  GdiScreenCapture(ScreenRect screen, HDC screen_dc, ScreenCaptureOptions::Cursor cursor)
      : screen_(screen), screen_dc_(screen_dc), cursor_(cursor) {}

  ~GdiScreenCapture() override {
    if (memory_dc_ != nullptr) {
      SelectObject(memory_dc_, old_bitmap_);
      DeleteDC(memory_dc_);
    }
    if (bitmap_ != nullptr) {
      DeleteObject(bitmap_);
    }
    ReleaseDC(nullptr, screen_dc_);
  }

  std::expected<void, CaptureError> MakeBitmap() {
    SetLastError(0);
    memory_dc_ = CreateCompatibleDC(screen_dc_);
    if (memory_dc_ == nullptr) {
      return Failure(Kind::kCapture, LastError("CreateCompatibleDC"));
    }
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = screen_.width;
    info.bmiHeader.biHeight = -screen_.height;  // negative: rows top to bottom
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;  // B, G, R and a byte GDI leaves 0; rows need no padding
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    bitmap_ = CreateDIBSection(screen_dc_, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (bitmap_ == nullptr || bits == nullptr) {
      return Failure(Kind::kCapture, LastError("CreateDIBSection"));
    }
    bits_ = static_cast<const std::uint8_t*>(bits);
    old_bitmap_ = SelectObject(memory_dc_, bitmap_);
    return {};
  }

  ScreenSize Size() const override { return {screen_.width, screen_.height}; }

  Method CaptureMethod() const override { return Method::kGdi; }

  const PointerState* Pointer() const override {
    return cursor_ == ScreenCaptureOptions::Cursor::kBeside && pointer_.serial != 0 ? &pointer_ : nullptr;
  }

  std::expected<void, CaptureError> Capture(std::span<std::uint8_t> pixels, std::size_t stride) override {
    const ScreenSize size = Size();
    if (!FitsFrame(size, pixels.size(), stride)) {
      return Failure(Kind::kBadBuffer, "the frame buffer cannot hold a " + std::to_string(size.width) + "x" +
                                           std::to_string(size.height) + " image");
    }
    if (const ScreenRect now = CurrentVirtualScreen(); now != screen_) {
      return Failure(Kind::kSizeChanged,
                     "the screen is now " + std::to_string(now.width) + "x" + std::to_string(now.height));
    }
    // CAPTUREBLT: layered windows (menus, tooltips, translucent windows) are part of the picture.
    SetLastError(0);
    if (BitBlt(memory_dc_, 0, 0, size.width, size.height, screen_dc_, screen_.left, screen_.top,
               SRCCOPY | CAPTUREBLT) == 0) {
      // Fails while another desktop is shown (a UAC prompt, the lock screen), and always where
      // the desktop has no picture to read (Wine without a display).
      return Failure(Kind::kCapture, LastError("BitBlt"));
    }
    GdiFlush();
    const auto row = static_cast<std::size_t>(size.width) * 4;
    for (int y = 0; y < size.height; ++y) {
      std::memcpy(pixels.data() + static_cast<std::size_t>(y) * stride, bits_ + static_cast<std::size_t>(y) * row, row);
    }
    // BitBlt leaves the pointer out of the picture.
    windows::TakePointer(cursor_, screen_, pixels, stride, pointer_);
    return {};
  }

 private:
  ScreenRect screen_;
  HDC screen_dc_;
  HDC memory_dc_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ old_bitmap_ = nullptr;
  const std::uint8_t* bits_ = nullptr;
  ScreenCaptureOptions::Cursor cursor_;
  PointerState pointer_;
};

}  // namespace

std::expected<std::unique_ptr<ScreenCapture>, CaptureError> ScreenCapture::Open(const ScreenCaptureOptions& options) {
  if (options.allow_desktop_duplication) {
    // Any failure of Desktop Duplication (no D3D11, a remote session, a rotated monitor, Wine) is
    // an answer, not an error: GDI shows the same screen, only at a higher cost per frame.
    if (auto duplicated = windows::OpenDxgiCapture(options.cursor)) return std::move(*duplicated);
  }
  const ScreenRect screen = CurrentVirtualScreen();
  if (screen.Empty()) {
    return Failure(Kind::kNoDisplay, "the desktop has no screen");
  }
  SetLastError(0);
  HDC screen_dc = GetDC(nullptr);
  if (screen_dc == nullptr) {
    return Failure(Kind::kNoDisplay, LastError("GetDC"));
  }
  // The capture owns the screen's device context from here on, and releases it however Open ends.
  auto capture = std::make_unique<GdiScreenCapture>(screen, screen_dc, options.cursor);
  if (auto made = capture->MakeBitmap(); !made) {
    return std::unexpected(std::move(made.error()));
  }
  return capture;
}

}  // namespace varnolt::platform
