// The Windows screen through GDI: a BitBlt from the screen's device context into a top-down 32-bit
// DIB section, whose rows are then copied into the caller's buffer.
//
// GDI is the path that works everywhere (every Windows version, remote sessions, Wine), but each
// frame costs a full-screen copy through the graphics driver. DXGI Desktop Duplication
// (IDXGIOutputDuplication::AcquireNextFrame, Windows 8 and later) is the next step and goes here,
// as a second ScreenCapture chosen by Open before this one: it hands over only frames that changed,
// with their dirty and moved rectangles, straight from the compositor's surface. It is not written
// yet; until it is, this GDI capture is the only Windows path.
//
// The executable's manifest declares per-monitor DPI awareness, so the virtual screen's metrics and
// the BitBlt are in physical pixels rather than in a scaled picture of them.
#include "src/platform/screen_capture.h"

#include <windows.h>

#include <cstring>
#include <string>
#include <utility>

#include "src/platform/system_error.h"

namespace varnolt::platform {
namespace {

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

// Where the virtual screen (all monitors) lies on the desktop, and its size.
struct VirtualScreen {
  int left = 0;
  int top = 0;
  ScreenSize size;
  bool operator==(const VirtualScreen&) const = default;
};

VirtualScreen CurrentVirtualScreen() {
  return {GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
          ScreenSize{GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)}};
}

class GdiScreenCapture final : public ScreenCapture {
 public:
  GdiScreenCapture(VirtualScreen screen, HDC screen_dc) : screen_(screen), screen_dc_(screen_dc) {}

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
    info.bmiHeader.biWidth = screen_.size.width;
    info.bmiHeader.biHeight = -screen_.size.height;  // negative: rows top to bottom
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

  ScreenSize Size() const override { return screen_.size; }

  Method CaptureMethod() const override { return Method::kGdi; }

  std::expected<void, CaptureError> Capture(std::span<std::uint8_t> pixels, std::size_t stride) override {
    const ScreenSize size = screen_.size;
    if (!FitsFrame(size, pixels.size(), stride)) {
      return Failure(Kind::kBadBuffer, "the frame buffer cannot hold a " + std::to_string(size.width) + "x" +
                                           std::to_string(size.height) + " image");
    }
    if (const VirtualScreen now = CurrentVirtualScreen(); now != screen_) {
      return Failure(Kind::kSizeChanged,
                     "the screen is now " + std::to_string(now.size.width) + "x" + std::to_string(now.size.height));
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
    return {};
  }

 private:
  VirtualScreen screen_;
  HDC screen_dc_;
  HDC memory_dc_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ old_bitmap_ = nullptr;
  const std::uint8_t* bits_ = nullptr;
};

}  // namespace

std::expected<std::unique_ptr<ScreenCapture>, CaptureError> ScreenCapture::Open(const ScreenCaptureOptions&) {
  const VirtualScreen screen = CurrentVirtualScreen();
  if (screen.size.width <= 0 || screen.size.height <= 0) {
    return Failure(Kind::kNoDisplay, "the desktop has no screen");
  }
  SetLastError(0);
  HDC screen_dc = GetDC(nullptr);
  if (screen_dc == nullptr) {
    return Failure(Kind::kNoDisplay, LastError("GetDC"));
  }
  // The capture owns the screen's device context from here on, and releases it however Open ends.
  auto capture = std::make_unique<GdiScreenCapture>(screen, screen_dc);
  if (auto made = capture->MakeBitmap(); !made) {
    return std::unexpected(std::move(made.error()));
  }
  return capture;
}

}  // namespace varnolt::platform
