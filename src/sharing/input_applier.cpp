/*
 * Picks the injector call by the message's type and turns its failure into error text; one mutex
 * covers opening, injecting and releasing, so callers on different threads take turns.
 */
#include "src/sharing/input_applier.h"

#include <variant>

namespace varnolt::sharing {

Result<void> InputApplier::Apply(const live::Message& input) {
  std::lock_guard lock(mu_);
  if (!injector_) {
    if (!open_error_.empty()) return Fail("sharing: input: " + open_error_);
    auto opened = open_();
    if (!opened) {
      open_error_ = opened.error().text;
      return Fail("sharing: input: " + open_error_);
    }
    injector_ = std::move(*opened);
  }
  // Starts out as success, so the final else has to return: falling through would report a message
  // that injected nothing as applied.
  std::expected<void, platform::InjectionError> done;
  if (const auto* m = std::get_if<live::PointerMove>(&input)) {
    done = injector_->MovePointer(m->x, m->y);
  } else if (const auto* b = std::get_if<live::PointerButton>(&input)) {
    done = injector_->SetButton(static_cast<platform::MouseButton>(b->button), b->down);
  } else if (const auto* w = std::get_if<live::Wheel>(&input)) {
    done = injector_->TurnWheel(w->dx, w->dy);
  } else if (const auto* k = std::get_if<live::Key>(&input)) {
    done = injector_->SetKey(k->code, k->down);
  } else {
    return Fail("sharing: input: not an input message");
  }
  if (!done) return Fail("sharing: input: " + done.error().text);
  return {};
}

void InputApplier::ReleaseAll() {
  std::lock_guard lock(mu_);
  // Null until Apply has opened the injector; with nothing injected there is nothing to release.
  if (injector_) (void)injector_->ReleaseAll();
}

}  // namespace varnolt::sharing
