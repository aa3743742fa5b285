// Turns each captured frame into the update the viewer needs. Content that moved up or down (a
// scrolled view) goes as a copy of what the viewer already shows; the frame is then compared, in
// square tiles, with the previous one as the copy left it, and only the rows of each tile that
// still differ are sent: without loss as a palette when they hold few colours (text, window frames,
// flat areas), else as JPEG. The first frame, a frame of a new size and the frame after a key-frame
// request send every tile.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "src/base/error.h"
#include "src/screen/batch.h"

namespace varnolt::screen {

// A captured frame: height rows of width pixels, 4 bytes each in memory order blue, green, red and
// one more byte (BGRX, as the platform's screen capture writes them), rows stride bytes apart. The
// fourth byte takes part in the comparison, so a source must keep it steady (captures leave it 0).
struct FrameView {
  const std::uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  std::size_t stride = 0;
};

enum class ChromaSubsampling {
  k444,  // full colour resolution: sharpest coloured text, about a third more bytes than 4:2:0
  k420,  // colour at half resolution each way: the smallest and fastest, slight fringes on red text
};

struct EncoderSettings {
  // Side of a tile in pixels, a multiple of 16 from 16 to 256. 64: a one-pixel change (a blinking
  // caret, a clock) costs one 64x64 JPEG of about 1-2 KB instead of a band of the screen, while the
  // comparison still skips a whole unchanged tile row in one memcmp; smaller tiles multiply the JPEG
  // headers (about 600 bytes each) and the calls into the encoder. A multiple of 16 keeps tile edges
  // on the 16x16 blocks of 4:2:0 JPEG, so no tile inside the frame is padded.
  int tile_size = 64;
  // JPEG quality, 1 to 100. 80: text stays readable without visible ringing around glyphs, at about
  // half the bytes of 95; below 70 the blocks show on flat window backgrounds.
  int quality = 80;
  ChromaSubsampling subsampling = ChromaSubsampling::k420;
  // Whether changed tiles side by side in one tile row go out as one JPEG (one header and one
  // encoder call for the run) rather than one each. A single changed tile stays its own JPEG.
  bool merge_runs = true;
  // Whether content that moved vertically (scrolling) is found and sent as a copy within the
  // viewer's picture, so only the rows it uncovered are encoded.
  bool detect_moves = true;
  // A changed tile of at most this many colours goes without loss, as a palette and an index per
  // pixel (compressed when the batch is written); one of more colours goes as JPEG. 0 sends every
  // tile as JPEG; at most kMaxPaletteColours.
  int max_palette_colours = 64;
};

class TileEncoder {
 public:
  // Fails with "screen: ..." when a setting is out of range or the JPEG encoder cannot start.
  static Result<std::unique_ptr<TileEncoder>> Create(const EncoderSettings& settings = {});
  ~TileEncoder();
  TileEncoder(const TileEncoder&) = delete;
  TileEncoder& operator=(const TileEncoder&) = delete;

  // Compares frame with the previous one and writes the changed areas into out, replacing what it
  // held (a batch with no tiles: nothing changed). Reuse one batch from frame to frame to keep its
  // buffers. Fails with "screen: ..." for a frame it cannot take (empty, larger than kMaxFrameSide,
  // a stride below 4 * width) or when encoding fails; the next frame is then sent whole.
  Result<void> Encode(const FrameView& frame, Batch& out);

  // The next frame is sent whole (the viewer lost its picture or has just joined). Safe to call
  // from any thread.
  void RequestKeyFrame() { key_frame_requested_.store(true, std::memory_order_relaxed); }

  const EncoderSettings& Settings() const { return settings_; }

 private:
  TileEncoder(const EncoderSettings& settings, void* compressor);

  Result<void> EncodeRect(const FrameView& frame, int x, int y, int width, int height, Batch& out);
  // Marks the tile columns of the tile row [top, bottom) that differ from the previous frame and the
  // rows of each that do; false when none does.
  bool FindChangedRows(const FrameView& frame, int top, int bottom);
  // Sends the rectangle as a palette tile when it has few enough colours; false when it has more.
  bool EncodePalette(const FrameView& frame, int x, int y, int width, int height, Batch& out);
  void KeepRect(const FrameView& frame, int x, int y, int width, int height);
  // A rectangle of the frame, within the changed rows [top, bottom), that equals the previous frame
  // shifted (vertically, or within a short reach in any direction), if one large enough to pay is
  // found (see the .cpp).
  // vertical and free say which kinds are still looked for; the kind found is crossed off.
  std::optional<Copy> FindMove(const FrameView& frame, int top, int bottom, bool& vertical, bool& free);
  // Notes which segments changed on the sampled rows; false when too little changed for a copy.
  bool SampleChanges(const FrameView& frame, int top, int bottom);
  std::optional<int> VerticalShift(const FrameView& frame, int top, int bottom);
  std::optional<std::pair<int, int>> FreeShift(const FrameView& frame, int top, int bottom);
  // The largest rectangle within match_region_ that equals the previous frame's pixels dx, dy away
  // (top: the first sampled row).
  std::optional<Copy> MatchMove(const FrameView& frame, int top, int dx, int dy);
  bool SampleChanged(int sample, int column, int columns) const {
    return changed_[static_cast<std::size_t>(sample) * static_cast<std::size_t>(columns) +
                    static_cast<std::size_t>(column)] != 0;
  }
  // Applies a copy to the previous frame, as the viewer applies it to its picture.
  void ApplyCopy(const Copy& copy);

  EncoderSettings settings_;
  void* compressor_;  // the TurboJPEG compressor
  std::atomic<bool> key_frame_requested_{false};
  bool have_previous_ = false;
  int width_ = 0;
  int height_ = 0;
  std::vector<std::uint8_t> previous_;  // the last frame sent, rows of 4 * width_ bytes
  std::vector<std::uint8_t> dirty_;     // per tile column of the current tile row: changed
  std::vector<int> first_changed_;      // per tile column of the current tile row: its changed rows,
  std::vector<int> last_changed_;       //   [first, last)
  std::vector<std::uint8_t> as_jpeg_;   // per tile column of the current tile row: too many colours
  // Palette building: colour by hash slot (0: empty, else 0x01000000 | colour), its index, and the
  // indices of the rectangle's pixels.
  std::vector<std::uint32_t> palette_keys_;
  std::vector<std::uint8_t> palette_slots_;
  std::vector<std::uint32_t> palette_;
  std::vector<std::uint8_t> pixel_indices_;
  std::size_t index_bytes_ = 0;        // the current batch's packed indices
  std::vector<std::uint8_t> scratch_;  // one JPEG's worst-case size for the widest rectangle

  // Move detection's working memory, kept from frame to frame.
  struct Slot {
    std::uint64_t key = 0;
    int x = 0;
    int y = 0;
    int count = 0;  // 0: empty; above 1: the segment occurs in several places and says nothing
  };
  std::vector<Slot> rows_by_hash_;        // previous frame's segments by hash
  std::vector<std::uint8_t> changed_;     // per sampled row and tile column: differs from the previous frame
  int samples_ = 0;                       // sampled rows
  std::vector<int> column_first_sample_;  // per tile column: its first and last changed sample
  std::vector<int> column_last_sample_;
  struct Vote {
    int x, y, dx, dy;
  };
  std::vector<Vote> vote_log_;                  // the free search's votes, where they came from
  std::vector<std::pair<int, int>> grid_rows_;  // the free search: per grid column, the rows hashed
  // Where the exact comparison for a shift looks: rows [top, bottom) of tile columns
  // [first_column, last_column].
  struct Region {
    int top = 0;
    int bottom = 0;
    int first_column = 0;
    int last_column = 0;
  };
  Region match_region_;
  int first_column_ = 0;  // the tile columns with a changed sample
  int last_column_ = 0;
  std::vector<int> column_changes_;    // per tile column: changed sampled segments
  std::vector<int> voters_;            // the tile columns whose segments vote
  std::vector<std::uint8_t> matches_;  // per changed row and tile column: equals the previous frame shifted
  std::vector<int> votes_;             // per shift: segments that moved by it
  std::vector<int> run_heights_;       // per tile column: rows of matches ending at the current row
  std::vector<int> stack_;
};

}  // namespace varnolt::screen
