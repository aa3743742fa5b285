#include "tools/engineer/live_view.h"

#include <fmt/format.h>
#include <unistd.h>

#include <variant>

#include "src/base/text.h"
#include "src/platform/files.h"
#include "tools/engineer/viewer.h"
#include "tools/engineer/viewer_rules.h"

namespace varnolt::engineer {

std::string EndReasonText(live::EndReason reason) {
  switch (reason) {
    case live::EndReason::kNormal:
      return "the agent ended the session";
    case live::EndReason::kCustomerEnded:
      return "the customer ended the session";
    case live::EndReason::kConsentWithdrawn:
      return "the customer withdrew permission";
    case live::EndReason::kTimeout:
      return "the engineer's side went silent";
    case live::EndReason::kProtocolError:
      return "the agent refused a message";
    case live::EndReason::kShutdown:
      return "the agent is stopping";
  }
  return "the session ended";
}

Result<void> RunLiveView(live::SecureChannel& channel, const LiveViewOptions& options) {
  // Nothing is drawn until someone watches; the viewer's Resume then brings a whole frame.
  if (auto paused = channel.Send(live::Pause{}); !paused) return Fail(paused.error());

  ViewerOptions vo;
  // These run on the viewer's thread, the only one that sends from here on; a failed send means a
  // broken channel, which the receiving loop below reports.
  vo.on_viewer = [&channel] { (void)channel.Send(live::Resume{}); };
  vo.on_viewer_gone = [&channel] { (void)channel.Send(live::Pause{}); };
  vo.on_key_frame = [&channel] {
    // Resume after a pause sends the next frame whole.
    if (channel.Send(live::Pause{})) (void)channel.Send(live::Resume{});
  };
  vo.on_input = [&channel](const live::Message& m) { (void)channel.Send(m); };
  auto viewer = Viewer::Start(std::move(vo));
  if (!viewer) {
    channel.Close(live::EndReason::kNormal);
    return Fail(viewer.error());
  }
  options.print(fmt::format("viewer: {}", (*viewer)->URL()));
  if (!options.url_file.empty()) {
    if (auto ec = platform::WriteFileAtomic(options.url_file, (*viewer)->URL(), 0600)) {
      channel.Close(live::EndReason::kNormal);
      (*viewer)->Stop();
      return Fail(Error::FromCode(fmt::format("engineer: cannot write {}", base::QuoteString(options.url_file)), ec));
    }
  }

  std::string why;
  Result<void> outcome;
  live::EndReason close_reason = live::EndReason::kNormal;
  // Every update is read here, with the agent's own reader, before the page sees it.
  ScreenUpdateCheck updates;
  for (;;) {
    auto message = channel.Receive();
    if (!message) {
      if (options.interrupted && options.interrupted()) {
        why = "stopped by the engineer";
      } else {
        why = "connection lost";
        outcome = Fail(message.error());
      }
      break;
    }
    if (auto* frame = std::get_if<live::Frame>(&*message)) {
      if (auto shown = updates.Check(frame->data); !shown) {
        why = "the agent sent a screen update that cannot be shown";
        outcome = Fail(shown.error());
        close_reason = live::EndReason::kProtocolError;
        break;
      }
      (*viewer)->SendUpdate(std::move(frame->data));
    } else if (const auto* shape = std::get_if<live::PointerShape>(&*message)) {
      (*viewer)->SendPointer(PointerShapeNote(*shape), true);
    } else if (const auto* at = std::get_if<live::PointerAt>(&*message)) {
      (*viewer)->SendPointer(PointerAtNote(*at), false);
    } else if (const auto* end = std::get_if<live::End>(&*message)) {
      why = EndReasonText(end->reason);
      break;
    }
    // Pause and resume from the agent change nothing here; input never comes from it.
  }
  channel.Close(close_reason);
  options.print(fmt::format("live: ended: {}", why));
  (*viewer)->End(why, options.end_wait);
  (*viewer)->Stop();
  if (!options.url_file.empty()) ::unlink(options.url_file.c_str());
  return outcome;
}

}  // namespace varnolt::engineer
