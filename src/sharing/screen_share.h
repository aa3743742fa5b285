// The capturer of a live session: a thread that takes the screen at the rate the session manager's
// policy gives the session, compares each frame with the last in tiles, and hands the changed tiles
// (the update's wire form) to a sink, the session's encrypted channel. Nothing is taken while the
// rate is below one frame a second or the engineer has paused the picture.
//
// With pacing (live/congestion.h), a frame is taken only while the path has room for it: when the
// bytes in flight fill the window the thread waits for an answer instead of capturing, so the rate
// drops to what the path carries and nothing queues. The next frame then carries every change since
// the last one sent (the comparison is with the last frame taken, which is the last one sent), and
// a ping after each frame's messages times its delivery.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "src/base/error.h"
#include "src/live/congestion.h"
#include "src/live/message.h"
#include "src/platform/screen_capture.h"
#include "src/screen/tile_encoder.h"
#include "src/session/session.h"

namespace varnolt::sharing {

using ScreenOpener = std::function<std::expected<std::unique_ptr<platform::ScreenCapture>, platform::CaptureError>()>;
// Sends one update; an error ends the capture (the channel is gone).
using UpdateSink = std::function<Result<void>(std::span<const std::uint8_t> update)>;
// Sends messages (the pointer's); an error ends the capture too.
using MessageSink = std::function<Result<void>(const live::Message& message)>;

// What tells a viewer about the pointer since what it was last told (last: nothing yet when null):
// the shape when it changed (sizes the viewer cannot take are left out, colours brought within their
// alpha), then where it is and whether it shows when that changed. Nothing when nothing did.
std::vector<live::Message> PointerMessages(const platform::PointerState& now, const platform::PointerState* last);

// Splits an update whose wire form is over max_bytes into several, each under it, in tile order; the
// first keeps the "full" mark and carries the copies. One tile over max_bytes on its own cannot be
// sent: error. The writer keeps its compressor's memory from call to call.
Result<void> ForEachUpdate(const screen::Batch& batch, std::size_t max_bytes,
                           const std::function<Result<void>(std::span<const std::uint8_t>)>& send,
                           screen::BatchWriter& writer);

struct ShareCounters {
  std::atomic<std::uint64_t> frames{0};   // captures taken
  std::atomic<std::uint64_t> updates{0};  // updates handed to the sink (frames with a change)
  std::atomic<std::uint64_t> bytes{0};    // their bytes
  std::atomic<std::uint64_t> waits{0};    // frames put off until the path had room
};

class ScreenShare final : public session::Capturer {
 public:
  struct Options {
    ScreenOpener open;  // required
    UpdateSink send;    // required
    // The pointer, where the screen keeps it beside the picture: sent after the frame's update
    // whenever it moved, changed shape or showed or hid, and again whole after a key frame.
    MessageSink send_pointer;
    screen::EncoderSettings encoder;
    std::size_t max_update_bytes = 0;  // 0: no limit
    // The path's window (none: every frame goes at the rate) and the ping that follows each frame
    // that sent anything; both or neither.
    std::shared_ptr<live::Congestion> pacing;
    std::function<Result<void>()> ping;
    // Why the capture ended by itself (the screen could not be opened or read, the sink failed);
    // called once, on the capture thread, not after Stop.
    std::function<void(const std::string& why)> on_failed;
  };

  explicit ScreenShare(Options options);
  // Stops the thread and waits for it.
  ~ScreenShare() override;

  // Begins taking frames (at the rate set so far). Once.
  void Start();
  Result<void> Stop() override;
  void SetRate(int fps, bool paused) override;
  // The engineer's pause and resume: the picture freezes until resumed, then the next frame is whole.
  void SetViewerPaused(bool paused);
  // The next frame is sent whole.
  void RequestKeyFrame();

  const ShareCounters& Counters() const { return counters_; }

 private:
  void Run();
  bool Running() const;  // with mu_ held: a rate, not paused, not stopped

  Options options_;
  ShareCounters counters_;
  std::mutex mu_;
  std::condition_variable changed_;
  int fps_ = 0;
  bool paused_ = true;
  bool viewer_paused_ = false;
  bool stopped_ = false;
  std::stop_source stop_;  // ends a wait for room
  std::atomic<bool> key_frame_{false};
  std::thread thread_;
};

}  // namespace varnolt::sharing
