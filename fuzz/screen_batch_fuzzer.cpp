// Feeds arbitrary bytes through the screen update reader. Beyond not crashing: every accepted
// batch has its copies and tiles inside the frame, each tile's bytes inside the batch (a palette
// tile's exactly its colours and indices), and written again it reads back as the same batch (the
// index stream may be compressed differently, so the bytes may differ only there).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "src/screen/batch.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "screen_batch_fuzzer: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnolt::screen;
  const std::span<const std::uint8_t> input(data, size);
  Batch batch;
  if (!ReadBatch(input, batch)) {
    Check(batch.copies.empty() && batch.tiles.empty() && batch.data.empty(), "a refused batch left parts behind");
    return 0;
  }
  Check(batch.copies.size() <= kMaxCopies && (!batch.full || batch.copies.empty()), "copies out of bounds");
  for (const Copy& copy : batch.copies) {
    Check(copy.width > 0 && copy.height > 0 && copy.src_x + copy.width <= batch.width &&
              copy.src_y + copy.height <= batch.height && copy.dst_x + copy.width <= batch.width &&
              copy.dst_y + copy.height <= batch.height,
          "an accepted copy lies outside its frame");
  }
  for (const Tile& tile : batch.tiles) {
    Check(
        tile.width > 0 && tile.height > 0 && tile.x + tile.width <= batch.width && tile.y + tile.height <= batch.height,
        "an accepted tile lies outside its frame");
    Check(std::size_t{tile.offset} + tile.size <= batch.data.size(), "a tile's bytes lie outside the batch");
    if (tile.encoding == TileEncoding::kPalette) {
      Check(tile.colours >= 1 && tile.colours <= kMaxPaletteColours &&
                tile.size == 3 * static_cast<std::size_t>(tile.colours) +
                                 PaletteIndexBytes(tile.width, tile.height, tile.colours),
            "a palette tile's bytes are not its colours and indices");
    }
  }
  std::vector<std::uint8_t> again;
  WriteBatch(batch, again);
  Batch reread;
  Check(ReadBatch(again, reread).has_value(), "a batch written again is refused");
  Check(reread.width == batch.width && reread.height == batch.height && reread.full == batch.full &&
            reread.copies == batch.copies && reread.tiles == batch.tiles && reread.data == batch.data,
        "a batch written again reads back as another");
  return 0;
}
