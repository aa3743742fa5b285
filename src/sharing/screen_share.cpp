#include "src/sharing/screen_share.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "src/screen/batch.h"

namespace varnolt::sharing {

using Clock = std::chrono::steady_clock;

Result<void> ForEachUpdate(const screen::Batch& batch, std::size_t max_bytes,
                           const std::function<Result<void>(std::span<const std::uint8_t>)>& send,
                           screen::BatchWriter& writer) {
  std::vector<std::uint8_t> wire;
  if (auto written = writer.Write(batch, wire); !written) return written;
  if (max_bytes == 0 || wire.size() <= max_bytes) return send(wire);

  // Tile runs of the batch, each with its bytes, until the next tile might not fit (counted at the
  // most a tile can take, its indices compressed at worst). The copies go first, with the first
  // part: they move what the viewer had before any tile is painted.
  screen::Batch part;
  part.copies = batch.copies;
  const std::size_t empty_part = screen::kBatchHeaderBytes + screen::kIndexStreamOverhead;
  std::size_t part_bytes = empty_part + batch.copies.size() * screen::kCopyBytes;
  if (part_bytes > max_bytes) {
    return Fail(fmt::format("sharing: {} copies take {} bytes, over the {} an update may hold", batch.copies.size(),
                            part_bytes, max_bytes));
  }
  bool first = true;
  auto flush = [&]() -> Result<void> {
    if (part.tiles.empty() && part.copies.empty()) return {};
    part.width = batch.width;
    part.height = batch.height;
    part.full = batch.full && first;
    first = false;
    if (auto written = writer.Write(part, wire); !written) return written;
    auto sent = send(wire);
    part.Clear();
    part_bytes = empty_part;
    return sent;
  };
  for (const screen::Tile& tile : batch.tiles) {
    const std::size_t tile_bytes = screen::MaxWireBytes(tile);
    if (empty_part + tile_bytes > max_bytes) {
      return Fail(fmt::format("sharing: a {}x{} tile takes up to {} bytes, over the {} an update may hold", tile.width,
                              tile.height, tile_bytes, max_bytes));
    }
    if (part_bytes + tile_bytes > max_bytes) {
      if (auto sent = flush(); !sent) return sent;
    }
    const auto bytes = batch.Data(tile);
    screen::Tile copy = tile;
    copy.offset = static_cast<std::uint32_t>(part.data.size());
    part.data.insert(part.data.end(), bytes.begin(), bytes.end());
    part.tiles.push_back(copy);
    part_bytes += tile_bytes;
  }
  return flush();
}

std::vector<live::Message> PointerMessages(const platform::PointerState& now, const platform::PointerState* last) {
  std::vector<live::Message> out;
  const bool fits = now.width >= 1 && now.width <= live::kMaxPointerSide && now.height >= 1 &&
                    now.height <= live::kMaxPointerSide &&
                    now.argb.size() == static_cast<std::size_t>(now.width) * static_cast<std::size_t>(now.height);
  if (now.shown && fits && (last == nullptr || last->serial != now.serial)) {
    live::PointerShape shape;
    shape.width = now.width;
    shape.height = now.height;
    shape.hot_x = std::clamp(now.hot_x, 0, now.width - 1);
    shape.hot_y = std::clamp(now.hot_y, 0, now.height - 1);
    shape.argb.reserve(now.argb.size() * 4);
    for (const std::uint32_t p : now.argb) {
      const auto alpha = static_cast<char>(p >> 24);
      shape.argb.push_back(alpha);
      for (const int shift : {16, 8, 0}) {
        shape.argb.push_back(static_cast<char>(std::min(p >> 24, (p >> shift) & 0xff)));
      }
    }
    out.emplace_back(std::move(shape));
  }
  const bool shown = now.shown && fits;
  if (last == nullptr || last->shown != shown || last->x != now.x || last->y != now.y || !out.empty()) {
    out.emplace_back(live::PointerAt{now.x, now.y, shown});
  }
  return out;
}

ScreenShare::ScreenShare(Options options) : options_(std::move(options)) {}

ScreenShare::~ScreenShare() {
  (void)Stop();
  if (thread_.joinable()) thread_.join();
}

void ScreenShare::Start() {
  std::lock_guard lock(mu_);
  if (thread_.joinable() || stopped_) return;
  thread_ = std::thread([this] { Run(); });
}

Result<void> ScreenShare::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  stop_.request_stop();
  changed_.notify_all();
  return {};
}

void ScreenShare::SetRate(int fps, bool paused) {
  {
    std::lock_guard lock(mu_);
    fps_ = fps;
    paused_ = paused || fps < 1;
  }
  changed_.notify_all();
}

void ScreenShare::SetViewerPaused(bool paused) {
  {
    std::lock_guard lock(mu_);
    if (viewer_paused_ && !paused) key_frame_ = true;  // what changed meanwhile is not known: all of it
    viewer_paused_ = paused;
  }
  changed_.notify_all();
}

void ScreenShare::RequestKeyFrame() { key_frame_ = true; }

bool ScreenShare::Running() const { return !stopped_ && !paused_ && !viewer_paused_ && fps_ >= 1; }

void ScreenShare::Run() {
  auto fail = [this](const std::string& why) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
    }
    if (options_.on_failed) options_.on_failed(why);
  };
  auto encoder = screen::TileEncoder::Create(options_.encoder);
  if (!encoder) return fail(encoder.error().Text());
  std::unique_ptr<platform::ScreenCapture> screen;
  screen::Batch batch;
  screen::BatchWriter writer;
  // What the viewer was last told of the pointer (none: nothing yet, or it must hear it all again).
  std::optional<platform::PointerState> pointer_told;

  auto next = Clock::now();
  for (;;) {
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return stopped_ || Running(); });
      if (stopped_) return;
      // One frame's time after the last one, or at once after a pause.
      changed_.wait_until(lock, next, [&] { return stopped_ || !Running(); });
      if (stopped_) return;
      if (!Running()) continue;
      next = std::max(next + std::chrono::microseconds(1'000'000 / fps_), Clock::now());
    }
    // The path is full: no frame until an answer makes room; the one taken then carries every
    // change since the last one sent.
    if (options_.pacing && !options_.pacing->HasRoom()) {
      ++counters_.waits;
      if (!options_.pacing->WaitForRoom(stop_.get_token())) return;
      std::lock_guard lock(mu_);
      if (stopped_) return;
      if (!Running()) continue;
    }

    if (!screen) {
      auto opened = options_.open();
      if (!opened) return fail("sharing: screen: " + opened.error().text);
      screen = std::move(*opened);
      // A screen opened again (a new size) tells the pointer afresh.
      pointer_told.reset();
    }
    // Read where the capture left it: no copy of the whole screen per frame where that is possible.
    auto captured = screen->CaptureView();
    if (!captured) {
      // A new screen size (a monitor added, the resolution changed): open it again at the next frame.
      if (captured.error().kind == platform::CaptureError::Kind::kSizeChanged) {
        screen.reset();
        continue;
      }
      return fail("sharing: screen: " + captured.error().text);
    }
    ++counters_.frames;
    if (key_frame_.exchange(false)) {
      (*encoder)->RequestKeyFrame();
      pointer_told.reset();
    }
    const auto size = screen->Size();
    auto encoded = (*encoder)->Encode({captured->pixels, size.width, size.height, captured->stride}, batch);
    if (!encoded) return fail(encoded.error().Text());
    bool sent_any = false;
    // The pointer after the picture it stands on; small, it follows the update without asking the
    // window again.
    auto tell_pointer = [&]() -> Result<void> {
      const platform::PointerState* pointer = screen->Pointer();
      if (pointer == nullptr || !options_.send_pointer) return {};
      const auto messages = PointerMessages(*pointer, pointer_told ? &*pointer_told : nullptr);
      if (messages.empty()) return {};
      for (const live::Message& m : messages) {
        if (auto sent = options_.send_pointer(m); !sent) return sent;
      }
      sent_any = true;
      pointer_told = *pointer;
      return {};
    };
    if (!batch.tiles.empty() || !batch.copies.empty()) {
      auto sent = ForEachUpdate(
          batch, options_.max_update_bytes,
          [&](std::span<const std::uint8_t> update) {
            ++counters_.updates;
            counters_.bytes += update.size();
            sent_any = true;
            return options_.send(update);
          },
          writer);
      if (!sent) return fail(sent.error().Text());
    }
    if (auto told = tell_pointer(); !told) return fail(told.error().Text());
    if (sent_any && options_.pacing && options_.ping) {
      if (auto pinged = options_.ping(); !pinged) return fail(pinged.error().Text());
    }
  }
}

}  // namespace varnolt::sharing
