// Feeds arbitrary bytes through the screen update reader. Beyond not crashing: every accepted
// batch has its copies and tiles inside the frame and its JPEG bytes inside the batch, and writing
// it again gives exactly the bytes read (the wire form has one spelling per batch).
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
    Check(batch.copies.empty() && batch.tiles.empty() && batch.jpeg.empty(), "a refused batch left parts behind");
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
    Check(std::size_t{tile.offset} + tile.size <= batch.jpeg.size(), "a tile's JPEG lies outside the batch");
  }
  std::vector<std::uint8_t> again;
  WriteBatch(batch, again);
  Check(again.size() == size && std::equal(again.begin(), again.end(), data), "a batch reads back as other bytes");
  return 0;
}
