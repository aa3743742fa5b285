#include "src/app/session_link.h"

namespace varnolt::app {

void SessionLink::Joined(const portal::Outcome& outcome) {
  std::lock_guard lock(mu_);
  // A new accepted code always replaces the previous code's session.
  if (!id_.empty()) {
    (void)mgr_.Close(id_);
    id_.clear();
  }
  session::AddResult added = mgr_.Add(outcome.code);
  // The session stays registered even when it could not go live, so the next code closes it.
  id_ = added.session.id;
  if (added.error) {
    logger_.Printf("main: session for case {} could not be brought up: {}", outcome.case_number, added.error->Text());
    state_.SetSession("error", kLocalSessionFailed, "local");
    return;
  }
  if (outcome.capability == "control") (void)mgr_.SetMode(id_, session::kModeFullControl);
  logger_.Printf("main: session {} registered for case {} ({}); waiting for the engineer's side", id_,
                 outcome.case_number, outcome.company);
}

std::string SessionLink::ID() const {
  std::lock_guard lock(mu_);
  return id_;
}

}  // namespace varnolt::app
