#include "src/screen/batch.h"

#include <algorithm>
#include <string>

#include "src/screen/zlib_library.h"

namespace varnolt::screen {
namespace {

// Keeps only the low 16 bits, low byte first: 0x1234 becomes 0x34, 0x12. Higher bits are dropped
// silently, so the value must already be in range.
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
    // The low part is read in a statement of its own because the operands of | have no fixed order
    // of evaluation; two reads in one expression could swap the bytes. U32 does the same with its
    // halves.
    const std::uint32_t low = U8();
    return low | (U8() << 8);
  }
  std::uint32_t U32() {
    const std::uint32_t low = U16();
    return low | (U16() << 16);
  }
  // The result views the input and copies nothing, so it lasts only as long as the input does. As
  // with the integer reads, n must not exceed Left().
  std::span<const std::uint8_t> Take(std::size_t n) {
    auto part = bytes_.subspan(at_, n);
    at_ += n;
    return part;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// The length test comes first because it keeps n - 2 from wrapping on an empty input. Only the
// markers at both ends are looked at; the picture between them is not decoded.
bool IsJpeg(std::span<const std::uint8_t> jpeg) {
  const std::size_t n = jpeg.size();
  return n >= kMinJpegBytes && jpeg[0] == 0xff && jpeg[1] == 0xd8 && jpeg[n - 2] == 0xff && jpeg[n - 1] == 0xd9;
}

// ReadBatch returns its refusals through here, so a batch filled halfway is emptied before the
// caller sees the error.
Result<void> Refuse(Batch& out, const std::string& why) {
  out.Clear();
  return Fail("screen: bad batch: " + why);
}

// zlib's worst case for n bytes (its compressBound, which zlib 1.2.11 and later also give).
std::size_t DeflateBound(std::size_t n) { return n + (n >> 12) + (n >> 14) + (n >> 25) + 13; }

// Whether every index of a tile's packed rows names one of its colours and every unused bit at the
// end of a row is 0 (one spelling per picture).
bool IndicesValid(std::span<const std::uint8_t> rows, int width, int height, int colours) {
  const int bits = PaletteIndexBits(colours);
  const std::size_t row_bytes = PaletteRowBytes(width, colours);
  // Five pixels of a 3-colour tile take 10 bits, so 2 bits of the second byte are used and the
  // mask is 0xff >> 2 = 0x3f. When the last byte is used in full the mask is 0 and the row test
  // passes.
  const int used_bits_in_last = (width * bits) % 8;
  const auto last_mask = static_cast<std::uint8_t>(used_bits_in_last == 0 ? 0 : 0xff >> used_bits_in_last);
  // With 2, 4, 16 or 256 colours each possible index is valid and only the unused bits need
  // checking. With 3 colours, 2 bits can also spell 3, which the pixel loop must refuse.
  const bool every_value_names_a_colour = colours == (1 << bits);
  for (int y = 0; y < height; ++y) {
    const auto row = rows.subspan(static_cast<std::size_t>(y) * row_bytes, row_bytes);
    if ((row.back() & last_mask) != 0) {
      return false;
    }
    if (every_value_names_a_colour) {
      continue;
    }
    const int per_byte = 8 / bits;
    const unsigned mask = (1u << bits) - 1;
    for (int x = 0; x < width; ++x) {
      // The leftmost pixel sits in the highest bits. At 2 bits a pixel, x = 5 is in byte 1 with
      // shift 8 - 2 * (1 + 1) = 4.
      const int shift = 8 - bits * (x % per_byte + 1);
      if (((row[static_cast<std::size_t>(x / per_byte)] >> shift) & mask) >= static_cast<unsigned>(colours)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

// Widths such as 3 or 5 bits are passed over so that a byte holds a whole number of indices and
// none straddles two bytes: 5 colours take 4 bits, 17 take 8.
int PaletteIndexBits(int colours) {
  if (colours <= 1) return 0;
  if (colours <= 2) return 1;
  if (colours <= 4) return 2;
  if (colours <= 16) return 4;
  return 8;
}

// Rounds up to whole bytes: 5 pixels at 2 bits give (10 + 7) / 8 = 2. One colour gives 7 / 8 = 0,
// so such a tile has no index bytes.
std::size_t PaletteRowBytes(int width, int colours) {
  return (static_cast<std::size_t>(width) * static_cast<std::size_t>(PaletteIndexBits(colours)) + 7) / 8;
}

std::size_t PaletteIndexBytes(int width, int height, int colours) {
  return PaletteRowBytes(width, colours) * static_cast<std::size_t>(height);
}

std::size_t MaxWireBytes(const Tile& tile) {
  if (tile.encoding == TileEncoding::kJpeg) {
    return kTileHeaderBytes + 4 + tile.size;
  }
  // A palette tile's size counts colours and indices together, so taking the colours off leaves
  // the part that is compressed. Bounding each tile separately also covers the shared stream: the
  // 13 bytes added per tile outweigh what the shifts lose by rounding down on smaller pieces.
  const std::size_t indices = tile.size - 3 * static_cast<std::size_t>(tile.colours);
  return kTileHeaderBytes + 1 + 3 * static_cast<std::size_t>(tile.colours) + DeflateBound(indices);
}

void Batch::Clear() {
  width = 0;
  height = 0;
  full = false;
  copies.clear();
  tiles.clear();
  data.clear();
}

struct BatchWriter::Deflater {
  Result<ZlibLease> zlib;  // loaded for as long as the writer lives
  z_stream stream{};
  bool ready = false;
};

BatchWriter::BatchWriter(int deflate_level) : deflater_(std::make_unique<Deflater>()) {
  deflater_->zlib = AcquireZlib();
  if (!deflater_->zlib) return;
  deflater_->ready = (*deflater_->zlib)
                         ->deflate_init(&deflater_->stream, std::clamp(deflate_level, 1, 9), ZLIB_VERSION,
                                        static_cast<int>(sizeof(z_stream))) == Z_OK;
}

BatchWriter::~BatchWriter() {
  if (deflater_->ready) (*deflater_->zlib)->deflate_end(&deflater_->stream);
}

Result<void> BatchWriter::Write(const Batch& batch, std::vector<std::uint8_t>& out) {
  out.clear();
  if (!deflater_->zlib) return Fail(deflater_->zlib.error());
  const ZlibApi& zlib = **deflater_->zlib;
  out.reserve(kBatchHeaderBytes + batch.copies.size() * kCopyBytes + batch.tiles.size() * (kTileHeaderBytes + 4) +
              batch.data.size() + kIndexStreamOverhead);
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
  indices_.clear();
  for (const Tile& tile : batch.tiles) {
    PutU16(out, static_cast<std::uint32_t>(tile.x));
    PutU16(out, static_cast<std::uint32_t>(tile.y));
    PutU16(out, static_cast<std::uint32_t>(tile.width));
    PutU16(out, static_cast<std::uint32_t>(tile.height));
    out.push_back(static_cast<std::uint8_t>(tile.encoding));
    if (tile.encoding == TileEncoding::kJpeg) {
      PutU32(out, tile.size);
      const auto jpeg = batch.Data(tile);
      out.insert(out.end(), jpeg.begin(), jpeg.end());
    } else {
      out.push_back(static_cast<std::uint8_t>(tile.colours - 1));
      const auto colours = batch.Colours(tile);
      out.insert(out.end(), colours.begin(), colours.end());
      const auto indices = batch.Indices(tile);
      indices_.insert(indices_.end(), indices.begin(), indices.end());
    }
  }
  if (indices_.empty()) {
    return {};
  }
  // The length goes before the stream; it is filled in once the stream is written.
  const std::size_t length_at = out.size();
  PutU32(out, 0);
  const std::size_t stream_at = out.size();
  out.resize(stream_at + DeflateBound(indices_.size()));
  z_stream& z = deflater_->stream;
  // With an output buffer of deflate's own bound, one call finishes the stream; a compressor that
  // could not start (out of memory) writes the indices stored, which is a valid zlib stream too.
  bool done = false;
  if (deflater_->ready && zlib.deflate_reset(&z) == Z_OK) {
    z.next_in = indices_.data();
    z.avail_in = static_cast<uInt>(indices_.size());
    z.next_out = out.data() + stream_at;
    z.avail_out = static_cast<uInt>(out.size() - stream_at);
    done = zlib.deflate(&z, Z_FINISH) == Z_STREAM_END;
  }
  std::size_t written = 0;
  if (done) {
    written = z.total_out;
  } else {
    uLongf size = static_cast<uLongf>(out.size() - stream_at);
    zlib.compress2(out.data() + stream_at, &size, indices_.data(), static_cast<uLong>(indices_.size()),
                   Z_NO_COMPRESSION);
    written = size;
  }
  out.resize(stream_at + written);
  for (int i = 0; i < 4; ++i) {
    out[length_at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(written >> (8 * i));
  }
  return {};
}

Result<void> WriteBatch(const Batch& batch, std::vector<std::uint8_t>& out) {
  BatchWriter writer;
  return writer.Write(batch, out);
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
  // Each tile takes at least its header and a palette of one colour, so a count the input cannot
  // hold is refused before anything is reserved for it.
  constexpr std::size_t kMinTileBytes = kTileHeaderBytes + 1 + 3;
  if (count > kMaxTiles || count > in.Left() / kMinTileBytes) {
    return Refuse(out, "tile count out of range");
  }
  out.width = static_cast<int>(width);
  out.height = static_cast<int>(height);
  out.full = full;
  out.tiles.reserve(count);
  // Where each tile's bytes are in the input (a JPEG, or a palette's colours); palette tiles get
  // their indices once the stream after the last tile is inflated.
  std::vector<std::span<const std::uint8_t>> parts;
  parts.reserve(count);
  std::size_t index_bytes = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (in.Left() < kTileHeaderBytes) {
      return Refuse(out, "truncated tile");
    }
    Tile tile;
    tile.x = static_cast<int>(in.U16());
    tile.y = static_cast<int>(in.U16());
    tile.width = static_cast<int>(in.U16());
    tile.height = static_cast<int>(in.U16());
    const auto encoding = in.U8();
    if (tile.width == 0 || tile.height == 0 || tile.x + tile.width > out.width || tile.y + tile.height > out.height) {
      return Refuse(out, "tile outside the frame");
    }
    if (encoding == static_cast<std::uint32_t>(TileEncoding::kJpeg)) {
      if (in.Left() < 4) {
        return Refuse(out, "truncated tile");
      }
      const auto size = in.U32();
      if (size > in.Left()) {
        return Refuse(out, "truncated tile");
      }
      const auto jpeg = in.Take(size);
      if (!IsJpeg(jpeg)) {
        return Refuse(out, "tile is not a JPEG");
      }
      tile.size = size;
      parts.push_back(jpeg);
    } else if (encoding == static_cast<std::uint32_t>(TileEncoding::kPalette)) {
      if (in.Left() < 1) {
        return Refuse(out, "truncated tile");
      }
      tile.encoding = TileEncoding::kPalette;
      tile.colours = static_cast<int>(in.U8()) + 1;
      const auto colour_bytes = 3 * static_cast<std::size_t>(tile.colours);
      if (in.Left() < colour_bytes) {
        return Refuse(out, "truncated tile");
      }
      parts.push_back(in.Take(colour_bytes));
      const std::size_t indices = PaletteIndexBytes(tile.width, tile.height, tile.colours);
      if (indices > kMaxIndexBytes - index_bytes) {
        return Refuse(out, "more than " + std::to_string(kMaxIndexBytes) + " bytes of indices");
      }
      index_bytes += indices;
      tile.size = static_cast<std::uint32_t>(colour_bytes + indices);
    } else {
      return Refuse(out, "unknown tile encoding " + std::to_string(encoding));
    }
    out.tiles.push_back(tile);
  }

  std::vector<std::uint8_t> indices;
  if (index_bytes > 0) {
    if (in.Left() < 4) {
      return Refuse(out, "index stream missing");
    }
    const auto length = in.U32();
    if (length != in.Left()) {
      return Refuse(out, length > in.Left() ? "truncated index stream" : "trailing bytes");
    }
    const auto stream = in.Take(length);
    auto zlib = AcquireZlib();
    if (!zlib) {
      out.Clear();
      return Fail(zlib.error());
    }
    z_stream z{};
    if ((*zlib)->inflate_init(&z, ZLIB_VERSION, static_cast<int>(sizeof(z_stream))) != Z_OK) {
      return Refuse(out, "cannot start inflating");
    }
    // The output grows as the stream yields it, never past what the tiles need: a few bytes that
    // claim a large picture cost nothing until they actually inflate to it.
    z.next_in = const_cast<Bytef*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    int status = Z_OK;
    while (status == Z_OK) {
      const std::size_t have = indices.size();
      const std::size_t room = std::min<std::size_t>(std::max<std::size_t>(have, 64u << 10), index_bytes - have);
      if (room == 0) {
        // Everything the tiles need is here: the stream must end now, with no byte to spare.
        std::uint8_t extra = 0;
        z.next_out = &extra;
        z.avail_out = 1;
        status = (*zlib)->inflate(&z, Z_FINISH);
        if (z.avail_out == 0) status = Z_DATA_ERROR;
        break;
      }
      indices.resize(have + room);
      z.next_out = indices.data() + have;
      z.avail_out = static_cast<uInt>(room);
      status = (*zlib)->inflate(&z, Z_NO_FLUSH);
      indices.resize(have + room - z.avail_out);
      if (status == Z_BUF_ERROR && z.avail_in == 0) break;  // the input ended before the stream did
    }
    const bool whole = status == Z_STREAM_END && z.avail_in == 0 && indices.size() == index_bytes;
    (*zlib)->inflate_end(&z);
    if (!whole) {
      return Refuse(out, "index stream does not inflate to the tiles' indices");
    }
  } else if (in.Left() != 0) {
    return Refuse(out, "trailing bytes");
  }

  std::size_t reserve = indices.size();
  for (const auto& part : parts) reserve += part.size();
  out.data.reserve(reserve);
  std::size_t next_index = 0;
  for (std::size_t i = 0; i < out.tiles.size(); ++i) {
    Tile& tile = out.tiles[i];
    tile.offset = static_cast<std::uint32_t>(out.data.size());
    out.data.insert(out.data.end(), parts[i].begin(), parts[i].end());
    if (tile.encoding != TileEncoding::kPalette) {
      continue;
    }
    const std::size_t n = PaletteIndexBytes(tile.width, tile.height, tile.colours);
    const auto rows = std::span<const std::uint8_t>(indices).subspan(next_index, n);
    if (n > 0 && !IndicesValid(rows, tile.width, tile.height, tile.colours)) {
      return Refuse(out, "index outside its tile's palette");
    }
    out.data.insert(out.data.end(), rows.begin(), rows.end());
    next_index += n;
  }
  return {};
}

}  // namespace varnolt::screen
