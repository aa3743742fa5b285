#include "src/platform/screen_capture.h"

namespace varnolt::platform {

const char* MethodName(ScreenCapture::Method method) {
  switch (method) {
    case ScreenCapture::Method::kX11SharedMemory:
      return "x11-shm";
    case ScreenCapture::Method::kX11GetImage:
      return "x11-getimage";
    case ScreenCapture::Method::kGdi:
      return "gdi";
    case ScreenCapture::Method::kDxgi:
      return "dxgi";
  }
  return "unknown";
}

std::expected<ScreenCapture::View, CaptureError> ScreenCapture::CaptureView() {
  const ScreenSize size = Size();
  const auto stride = static_cast<std::size_t>(size.width) * 4;
  own_pixels_.resize(stride * static_cast<std::size_t>(size.height));
  if (auto captured = Capture(own_pixels_, stride); !captured) {
    return std::unexpected(captured.error());
  }
  return View{own_pixels_.data(), stride};
}

bool FitsFrame(ScreenSize size, std::size_t buffer_bytes, std::size_t stride) {
  if (size.width <= 0 || size.height <= 0) {
    return false;
  }
  const auto row = static_cast<std::size_t>(size.width) * 4;
  if (stride < row) {
    return false;
  }
  const auto rows_before_last = static_cast<std::size_t>(size.height) - 1;
  if (buffer_bytes < row) {
    return false;
  }
  // stride * (height - 1) + row <= buffer_bytes, without overflowing.
  return rows_before_last == 0 || stride <= (buffer_bytes - row) / rows_before_last;
}

}  // namespace varnolt::platform
