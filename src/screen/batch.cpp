#include "src/screen/batch.h"

#include <string>

namespace varnolt::screen {
namespace {

void PutU16(std::vector<std::uint8_t>& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void PutU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  PutU16(out, value & 0xffff);
  PutU16(out, value >> 16);
}

// Reads integers from the front of the input; the caller checks the length first.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t Left() const { return bytes_.size() - at_; }
  std::uint32_t U8() { return bytes_[at_++]; }
  std::uint32_t U16() {
    const std::uint32_t low = U8();
    return low | (U8() << 8);
  }
  std::uint32_t U32() {
    const std::uint32_t low = U16();
    return low | (U16() << 16);
  }
  std::span<const std::uint8_t> Take(std::size_t n) {
    auto part = bytes_.subspan(at_, n);
    at_ += n;
    return part;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

bool IsJpeg(std::span<const std::uint8_t> jpeg) {
  const std::size_t n = jpeg.size();
  return n >= kMinJpegBytes && jpeg[0] == 0xff && jpeg[1] == 0xd8 && jpeg[n - 2] == 0xff && jpeg[n - 1] == 0xd9;
}

Result<void> Refuse(Batch& out, const std::string& why) {
  out.Clear();
  return Fail("screen: bad batch: " + why);
}

}  // namespace

void Batch::Clear() {
  width = 0;
  height = 0;
  full = false;
  copies.clear();
  tiles.clear();
  jpeg.clear();
}

void WriteBatch(const Batch& batch, std::vector<std::uint8_t>& out) {
  out.clear();
  out.reserve(kBatchHeaderBytes + batch.copies.size() * kCopyBytes + batch.tiles.size() * kTileHeaderBytes +
              batch.jpeg.size());
  out.push_back(kBatchVersion);
  out.push_back(batch.full ? kBatchFull : 0);
  PutU16(out, static_cast<std::uint32_t>(batch.width));
  PutU16(out, static_cast<std::uint32_t>(batch.height));
  PutU16(out, static_cast<std::uint32_t>(batch.copies.size()));
  PutU32(out, static_cast<std::uint32_t>(batch.tiles.size()));
  for (const Copy& copy : batch.copies) {
    for (const int value : {copy.src_x, copy.src_y, copy.width, copy.height, copy.dst_x, copy.dst_y}) {
      PutU16(out, static_cast<std::uint32_t>(value));
    }
  }
  for (const Tile& tile : batch.tiles) {
    PutU16(out, static_cast<std::uint32_t>(tile.x));
    PutU16(out, static_cast<std::uint32_t>(tile.y));
    PutU16(out, static_cast<std::uint32_t>(tile.width));
    PutU16(out, static_cast<std::uint32_t>(tile.height));
    PutU32(out, tile.size);
    const auto jpeg = batch.Jpeg(tile);
    out.insert(out.end(), jpeg.begin(), jpeg.end());
  }
}

Result<void> ReadBatch(std::span<const std::uint8_t> bytes, Batch& out) {
  out.Clear();
  if (bytes.size() > kMaxBatchBytes) {
    return Refuse(out, "longer than " + std::to_string(kMaxBatchBytes) + " bytes");
  }
  if (bytes.size() < kBatchHeaderBytes) {
    return Refuse(out, "truncated header");
  }
  Reader in(bytes);
  if (const auto version = in.U8(); version != kBatchVersion) {
    return Refuse(out, "unknown version " + std::to_string(version));
  }
  const auto flags = in.U8();
  if ((flags & ~std::uint32_t{kBatchFull}) != 0) {
    return Refuse(out, "unknown flags");
  }
  const auto width = in.U16();
  const auto height = in.U16();
  if (width == 0 || height == 0 || width > kMaxFrameSide || height > kMaxFrameSide) {
    return Refuse(out, "frame size out of range");
  }
  const auto copies = in.U16();
  const auto count = in.U32();
  const bool full = (flags & kBatchFull) != 0;
  if (copies > kMaxCopies || copies > in.Left() / kCopyBytes) {
    return Refuse(out, "copy count out of range");
  }
  if (full && copies != 0) {
    return Refuse(out, "copies in a full update");
  }
  out.copies.reserve(copies);
  for (std::uint32_t i = 0; i < copies; ++i) {
    const auto src_x = in.U16();
    const auto src_y = in.U16();
    const auto w = in.U16();
    const auto h = in.U16();
    const auto dst_x = in.U16();
    const auto dst_y = in.U16();
    if (w == 0 || h == 0 || src_x + w > width || src_y + h > height || dst_x + w > width || dst_y + h > height) {
      return Refuse(out, "copy outside the frame");
    }
    if (src_x == dst_x && src_y == dst_y) {
      return Refuse(out, "copy onto itself");
    }
    out.copies.push_back(Copy{static_cast<int>(src_x), static_cast<int>(src_y), static_cast<int>(w),
                              static_cast<int>(h), static_cast<int>(dst_x), static_cast<int>(dst_y)});
  }
  // Each tile takes at least its header and the smallest JPEG, so a count the input cannot hold
  // is refused before anything is reserved for it.
  if (count > kMaxTiles || count > in.Left() / (kTileHeaderBytes + kMinJpegBytes)) {
    return Refuse(out, "tile count out of range");
  }
  out.width = static_cast<int>(width);
  out.height = static_cast<int>(height);
  out.full = full;
  out.tiles.reserve(count);
  out.jpeg.reserve(in.Left() - count * kTileHeaderBytes);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (in.Left() < kTileHeaderBytes) {
      return Refuse(out, "truncated tile");
    }
    const auto x = in.U16();
    const auto y = in.U16();
    const auto w = in.U16();
    const auto h = in.U16();
    const auto size = in.U32();
    if (w == 0 || h == 0 || x + w > width || y + h > height) {
      return Refuse(out, "tile outside the frame");
    }
    if (size > in.Left()) {
      return Refuse(out, "truncated tile");
    }
    const auto jpeg = in.Take(size);
    if (!IsJpeg(jpeg)) {
      return Refuse(out, "tile is not a JPEG");
    }
    out.tiles.push_back(Tile{static_cast<int>(x), static_cast<int>(y), static_cast<int>(w), static_cast<int>(h),
                             static_cast<std::uint32_t>(out.jpeg.size()), size});
    out.jpeg.insert(out.jpeg.end(), jpeg.begin(), jpeg.end());
  }
  if (in.Left() != 0) {
    return Refuse(out, "trailing bytes");
  }
  return {};
}

}  // namespace varnolt::screen
