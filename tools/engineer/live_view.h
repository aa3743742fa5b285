// The engineer's side of a live session shown in a browser: the channel's screen updates go to the
// viewer page (viewer.h), the page's input goes back over the channel.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/live/channel.h"
#include "src/live/message.h"

namespace varnolt::engineer {

struct LiveViewOptions {
  // Where to write the viewer's address (mode 0600: it holds the token); empty: nowhere. Removed
  // when the session ends.
  std::string url_file;
  // Receives the lines the engineer reads: the viewer's address, the end.
  std::function<void(std::string_view line)> print;
  // Whether the engineer asked to stop (Ctrl-C); checked once the channel has ended.
  std::function<bool()> interrupted;
  // How long the viewer has to take the end notice.
  std::chrono::milliseconds end_wait{5'000};
};

// What the page's status line says about an end the agent sent.
std::string EndReasonText(live::EndReason reason);

// Pauses the agent's screen until a viewer connects (which then gets a whole frame first), serves
// the viewer and relays both ways until the channel ends: by the agent's end message, by an error,
// or by a Close from another thread (the engineer's stop). The viewer is told the end before this
// returns. Fails ("engineer: ...") when the viewer cannot start or the channel broke.
Result<void> RunLiveView(live::SecureChannel& channel, const LiveViewOptions& options);

}  // namespace varnolt::engineer
