// The engineer's viewer: a page on 127.0.0.1 that shows the live channel's screen updates on a
// canvas and sends the pointer and keys back, served with a fresh random token in its address.
// The page and the tool talk over one WebSocket on the same origin; one viewer at a time. The
// network code stays behind this interface so that only viewer.cpp compiles Beast and Asio.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/live/message.h"

namespace varnolt::engineer {

// At most this many updates wait for a slow viewer; past it the waiting ones are dropped and the
// viewer resumes from the next whole frame. A few frames' worth keeps a short stall invisible.
inline constexpr std::size_t kMaxQueuedUpdates = 8;
inline constexpr std::size_t kMaxQueuedBytes = 32u << 20;

struct ViewerOptions {
  // Called on the viewer's thread. on_viewer: a page connected (it shows what comes from now on);
  // on_viewer_gone: it left; on_key_frame: it fell behind and needs a whole frame; on_input: one
  // input message the page sent, validated.
  std::function<void()> on_viewer;
  std::function<void()> on_viewer_gone;
  std::function<void()> on_key_frame;
  std::function<void(const live::Message&)> on_input;
  // Receives one line per notable event (a refused request, a bad message), without a line feed;
  // empty: standard error.
  std::function<void(std::string_view line)> log;
  // How long a page request may take, and how long the socket's opening handshake.
  std::chrono::milliseconds deadline{10'000};
};

class Viewer {
 public:
  // Listens on 127.0.0.1 (a port the system picks) and serves on a thread of its own.
  static Result<std::unique_ptr<Viewer>> Start(ViewerOptions options);
  ~Viewer();
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  // "http://127.0.0.1:<port>/?t=<token>": the page, and the only way in.
  const std::string& URL() const;
  std::uint16_t Port() const;

  // Hands one screen update to the connected viewer. A viewer that just connected or fell behind
  // is sent nothing until an update that covers the whole frame. Without a viewer, nothing.
  void SendUpdate(std::string update);

  // Hands the viewer a note about the customer's pointer (PointerShapeNote, PointerAtNote); the
  // latest shape and place are kept, so a page that connects later draws the pointer at once.
  void SendPointer(std::string note, bool shape);

  // Tells the viewer the session ended and why, closes its socket and waits until that is done (at
  // most wait); a viewer that connects later is told the same and closed. Returns whether a viewer
  // was told.
  bool End(std::string_view reason, std::chrono::milliseconds wait);

  // Closes the listener and every connection and waits for the thread. Idempotent.
  void Stop();

 private:
  struct Impl;
  explicit Viewer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnolt::engineer
