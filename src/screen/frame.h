// A captured frame as the encoder reads it, and the same view of the picture the encoder keeps.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varnolt::screen {

// height rows of width pixels, 4 bytes each in memory order blue, green, red and one more byte
// (BGRX, as the platform's screen capture writes them), rows stride bytes apart. The fourth byte
// takes part in the comparison, so a source must keep it steady (captures leave it 0).
struct FrameView {
  const std::uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  std::size_t stride = 0;

  const std::uint8_t* Row(int y) const { return pixels + static_cast<std::size_t>(y) * stride; }
  const std::uint8_t* At(int x, int y) const { return Row(y) + static_cast<std::size_t>(x) * 4; }
};

}  // namespace varnolt::screen
