#include "src/platform/screen_layout.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

namespace varnolt::platform {

ScreenRect BoundingRect(std::span<const ScreenRect> rects) {
  bool any = false;
  long long left = 0;
  long long top = 0;
  long long right = 0;
  long long bottom = 0;
  for (const ScreenRect& r : rects) {
    if (r.Empty()) continue;
    if (!any) {
      left = r.left, top = r.top, right = r.Right(), bottom = r.Bottom();
      any = true;
      continue;
    }
    left = std::min<long long>(left, r.left);
    top = std::min<long long>(top, r.top);
    right = std::max(right, r.Right());
    bottom = std::max(bottom, r.Bottom());
  }
  if (!any || right - left > INT_MAX || bottom - top > INT_MAX) return {};
  return {static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
          static_cast<int>(bottom - top)};
}

ScreenRect PlaceInFrame(ScreenRect rect, ScreenRect origin) {
  return {rect.left - origin.left, rect.top - origin.top, rect.width, rect.height};
}

bool CoversWithoutGaps(std::span<const ScreenRect> rects, ScreenRect bounds) {
  if (bounds.Empty()) return true;
  // The edges of every rectangle cut bounds into cells, each either wholly covered by a rectangle
  // or wholly not: checking one pixel of each cell checks them all.
  std::vector<long long> xs{bounds.left, bounds.Right()};
  std::vector<long long> ys{bounds.top, bounds.Bottom()};
  for (const ScreenRect& r : rects) {
    if (r.Empty()) continue;
    xs.insert(xs.end(), {std::clamp<long long>(r.left, bounds.left, bounds.Right()),
                         std::clamp(r.Right(), static_cast<long long>(bounds.left), bounds.Right())});
    ys.insert(ys.end(), {std::clamp<long long>(r.top, bounds.top, bounds.Bottom()),
                         std::clamp(r.Bottom(), static_cast<long long>(bounds.top), bounds.Bottom())});
  }
  std::ranges::sort(xs);
  xs.erase(std::unique(xs.begin(), xs.end()), xs.end());
  std::ranges::sort(ys);
  ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
  for (std::size_t i = 0; i + 1 < xs.size(); ++i) {
    for (std::size_t j = 0; j + 1 < ys.size(); ++j) {
      const long long x = xs[i];
      const long long y = ys[j];
      const bool covered = std::ranges::any_of(rects, [&](const ScreenRect& r) {
        return !r.Empty() && r.left <= x && x < r.Right() && r.top <= y && y < r.Bottom();
      });
      if (!covered) return false;
    }
  }
  return true;
}

void ClearFrame(std::span<std::uint8_t> frame, std::size_t stride, ScreenSize size) {
  if (size.width <= 0 || size.height <= 0) return;
  const auto row = static_cast<std::size_t>(size.width) * 4;
  for (int y = 0; y < size.height; ++y) {
    std::memset(frame.data() + static_cast<std::size_t>(y) * stride, 0, row);
  }
}

void CopyIntoFrame(const std::uint8_t* source, std::size_t source_pitch, ScreenRect at, std::span<std::uint8_t> frame,
                   std::size_t stride, ScreenSize size) {
  // The part of `at` inside the frame, and where it starts in the source.
  const long long left = std::max(0LL, static_cast<long long>(at.left));
  const long long top = std::max(0LL, static_cast<long long>(at.top));
  const long long right = std::min(at.Right(), static_cast<long long>(size.width));
  const long long bottom = std::min(at.Bottom(), static_cast<long long>(size.height));
  if (at.Empty() || left >= right || top >= bottom) return;
  const auto pixels = static_cast<std::size_t>(right - left);
  const auto skip_x = static_cast<std::size_t>(left - at.left);
  const auto skip_y = static_cast<std::size_t>(top - at.top);
  for (long long y = top; y < bottom; ++y) {
    const std::uint8_t* from = source + (skip_y + static_cast<std::size_t>(y - top)) * source_pitch + skip_x * 4;
    std::uint8_t* to = frame.data() + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(left) * 4;
    std::memcpy(to, from, pixels * 4);
    // The 4th byte cleared, so that the frame's bytes stay steady whatever the source leaves there
    // (the desktop's alpha): the encoder compares all four.
    for (std::size_t x = 0; x < pixels; ++x) to[x * 4 + 3] = 0;
  }
}

void DrawCursor(const CursorImage& cursor, std::span<std::uint8_t> frame, std::size_t stride, ScreenSize size) {
  if (cursor.width <= 0 || cursor.height <= 0 ||
      cursor.argb.size() < static_cast<std::size_t>(cursor.width) * static_cast<std::size_t>(cursor.height)) {
    return;
  }
  // The cursor's rows and columns that fall inside the frame, in 64 bits: a position near INT_MAX
  // must not wrap.
  const long long x0 = std::max<long long>(0, cursor.left);
  const long long y0 = std::max<long long>(0, cursor.top);
  const long long x1 = std::min<long long>(size.width, static_cast<long long>(cursor.left) + cursor.width);
  const long long y1 = std::min<long long>(size.height, static_cast<long long>(cursor.top) + cursor.height);
  for (long long y = y0; y < y1; ++y) {
    const std::uint32_t* source = cursor.argb.data() + (y - cursor.top) * cursor.width + (x0 - cursor.left);
    std::uint8_t* p = frame.data() + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x0) * 4;
    for (long long x = x0; x < x1; ++x, ++source, p += 4) {
      const std::uint32_t c = *source;
      const std::uint32_t alpha = c >> 24;
      if (alpha == 0 && (c & 0xffffff) == 0) {
        continue;
      }
      const std::uint32_t keep = 255 - alpha;
      // Blue, green and red: the cursor's own (premultiplied) plus what its alpha leaves of the frame.
      for (int k = 0; k < 3; ++k) {
        const std::uint32_t own = (c >> (8 * k)) & 0xff;
        p[k] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, own + (p[k] * keep + 127) / 255));
      }
    }
  }
}

}  // namespace varnolt::platform
