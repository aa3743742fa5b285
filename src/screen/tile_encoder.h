// Turns each captured frame into the update the viewer needs, and decides what each changed area
// becomes. Content that moved (a scrolled view, a dragged window) goes as a copy of what the viewer
// already shows (vertical_move_search.h, free_move_search.h); the frame is then compared, in square
// tiles, with the picture as the copies left it (change_tracker.h), and only the rows of each tile
// that still differ are sent: without loss as a palette when they hold few colours (text, window
// frames, flat areas: palette_encoder.h), else as JPEG (jpeg_encoder.h), neighbours in a tile row
// merged into one. The first frame, a frame of a new size and the frame after a key-frame request
// send every tile.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "src/base/error.h"
#include "src/screen/batch.h"
#include "src/screen/change_tracker.h"
#include "src/screen/frame.h"
#include "src/screen/free_move_search.h"
#include "src/screen/jpeg_encoder.h"
#include "src/screen/move_search.h"
#include "src/screen/palette_encoder.h"
#include "src/screen/vertical_move_search.h"

namespace varnolt::screen {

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
  // Whether content that moved (a scrolled view, or a window dragged up to 64 pixels a frame) is
  // found and sent as a copy within the viewer's picture, so only what it uncovered is encoded.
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
  TileEncoder(const EncoderSettings& settings, std::unique_ptr<JpegEncoder> jpeg);

  // A copy that brings part of the changed rows [top, bottom) in line with the picture, of a kind
  // still looked for (vertical: a scroll; free: a move in any direction within a short reach); the
  // kind found is crossed off.
  std::optional<Copy> FindMove(const FrameView& frame, int top, int bottom, bool& vertical, bool& free);

  EncoderSettings settings_;
  std::unique_ptr<JpegEncoder> jpeg_;
  PaletteEncoder palette_;
  ChangeTracker tracker_;
  ChangeSamples samples_;
  VerticalMoveSearch vertical_search_;
  FreeMoveSearch free_search_;
  MoveMatcher matcher_;
  std::atomic<bool> key_frame_requested_{false};
  std::vector<std::uint8_t> as_jpeg_;  // per tile column of the current tile row: too many colours
};

}  // namespace varnolt::screen
