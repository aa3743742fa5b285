// The rules of the engineer's viewer page, as pure functions: which request may have what, how the
// page's input messages read, and which key the page means. viewer.cpp applies them to sockets.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "src/base/error.h"
#include "src/live/message.h"

namespace varnolt::screen {
struct Batch;
}  // namespace varnolt::screen

namespace varnolt::engineer {

// The longest input message the page may send; a key message with the longest code fits four times.
inline constexpr std::size_t kMaxViewerInputBytes = 256;

enum class ViewerRoute {
  kPage,              // "/?t=<token>", GET or HEAD
  kScript,            // "/viewer.js?t=<token>"
  kStyle,             // "/viewer.css?t=<token>"
  kSocket,            // "/socket?t=<token>", a WebSocket upgrade from the page's own origin
  kForbidden,         // wrong Host, missing or wrong token, foreign origin: 403
  kNotFound,          // no such path: 404
  kMethodNotAllowed,  // a known path with a method other than GET or HEAD (GET for the socket): 405
};

struct ViewerRequest {
  std::string_view method;
  std::string_view target;
  std::string_view host;    // the Host header
  int host_count = 1;       // how many Host headers the request had
  std::string_view origin;  // the Origin header, empty when absent
  bool upgrade = false;     // a WebSocket upgrade request
};

// The route for a request to the viewer at "127.0.0.1:<port>" whose token is token. Only the exact
// targets above match (no other query parameter, no escapes), so nothing of the request is ever
// interpreted beyond a comparison; the token is compared in constant time. The Host must be exactly
// the viewer's own address (a page elsewhere whose name resolves to 127.0.0.1 is refused), and an
// upgrade must come from "http://127.0.0.1:<port>".
ViewerRoute RouteViewerRequest(const ViewerRequest& request, std::uint16_t port, std::string_view token);

// The USB HID keyboard usage (page 7) for a KeyboardEvent.code of the usual keys: letters, digits,
// punctuation, editing and navigation keys, F1-F24, the keypad and the modifiers; nothing for any
// other code (the key is then not sent).
std::optional<std::uint16_t> HidUsageForKeyCode(std::string_view code);

// Reads one input message of the page, a JSON object of exactly these members:
//   {"type":"move","x":X,"y":Y}            X, Y whole numbers 0 .. 16383 (frame pixels)
//   {"type":"button","button":B,"down":D}  B 1 .. 5 (left, middle, right, back, forward), D boolean
//   {"type":"wheel","dx":DX,"dy":DY}       -32768 .. 32767 each, 1/120 of a notch, dy > 0 away from the user
//   {"type":"key","code":C,"down":D}       C a KeyboardEvent.code, D boolean
// Anything else (another type, a missing, repeated or extra member, a number with a fraction or an
// exponent or out of range, over kMaxViewerInputBytes) is an error "engineer: viewer input: ...".
// A key message with a code HidUsageForKeyCode does not know gives nothing: a valid message with
// nothing to send.
Result<std::optional<live::Message>> ParseViewerInput(std::string_view text);

// The most one update's tiles may paint, in screens: our encoder's tiles never overlap, so they
// paint the screen once at most; a few times over leaves room and still bounds what a page does
// for a few bytes (a one-colour tile of any size takes 13).
inline constexpr std::uint64_t kMaxPaintedScreens = 4;

// The screen updates of one session, checked before the page sees them: each is read with the
// agent's own reader (screen::ReadBatch) and, when it reads, held to the screen the page shows. An
// update that covers the whole frame sets that screen's size; any other must be for that size (so
// its tiles and copies lie on it) and cannot come before the first. The tiles of one update paint
// at most kMaxPaintedScreens times the screen's area. Errors: "engineer: screen update: ...".
class ScreenUpdateCheck {
 public:
  ScreenUpdateCheck();
  ~ScreenUpdateCheck();
  ScreenUpdateCheck(const ScreenUpdateCheck&) = delete;
  ScreenUpdateCheck& operator=(const ScreenUpdateCheck&) = delete;

  // Checks the next update; one refused leaves the screen as it was.
  Result<void> Check(std::string_view update);

 private:
  int width_ = 0;
  int height_ = 0;
  std::unique_ptr<screen::Batch> batch_;  // reused, so an update costs no allocation
};

// Whether bytes are a screen update that covers the whole frame (its "full" mark is set): a viewer
// that joins, or that missed updates, starts painting from such an update.
bool IsWholeFrameUpdate(std::string_view bytes);

// The customer's pointer as notes for the page, which draws it over the picture:
//   {"type":"pointer-shape","width":W,"height":H,"hotX":X,"hotY":Y,"rgba":"<base64>"}, the pixels
//   as the page's ImageData takes them (red, green, blue, alpha, colours not premultiplied);
//   {"type":"pointer","x":X,"y":Y,"shown":true|false}, where its hot spot is.
std::string PointerShapeNote(const live::PointerShape& shape);
std::string PointerAtNote(const live::PointerAt& at);

}  // namespace varnolt::engineer
