#include "src/ui/consent.h"

#include <fmt/format.h>

namespace varnolt::ui {

using Clock = std::chrono::steady_clock;

std::string_view AnswerWord(Answer answer) {
  switch (answer) {
    case Answer::kView:
      return "view";
    case Answer::kControl:
      return "control";
    case Answer::kDeny:
      break;
  }
  return "deny";
}

std::optional<Answer> AnswerFromPage(std::string_view word) {
  if (word == "allow") return Answer::kView;
  if (word == "control") return Answer::kControl;
  if (word == "deny") return Answer::kDeny;
  return std::nullopt;
}

Consent::Consent(ConsentSettings settings, Audit audit, EngineerConnected connected)
    : settings_(settings), audit_(std::move(audit)), connected_(std::move(connected)) {}

void Consent::Record(const AccessRequest& request, Answer answer, std::string_view why) const {
  if (audit_) audit_(request, answer, why);
}

Answer Consent::Ask(const AccessRequest& request, std::stop_token withdraw) {
  // Asked before the lock: live support answers under a lock of its own.
  const bool engineer_connected = connected_ && connected_();
  std::unique_lock lock(mu_);
  const auto now = Clock::now();
  std::string_view refusal;
  if (closed_) {
    refusal = "stopped";
  } else if (withdraw.stop_requested()) {
    refusal = "withdrawn";
  } else if (!page_seen_ || now - *page_seen_ > settings_.page_fresh) {
    refusal = "window closed";
  } else if (!terms_accepted_) {
    // The page shows the terms first; a request must never come before them.
    refusal = "terms not accepted";
  } else if (engineer_connected || shown_) {
    refusal = "busy";
  }
  if (!refusal.empty()) {
    lock.unlock();
    Record(request, Answer::kDeny, refusal);
    return Answer::kDeny;
  }

  const std::string id = fmt::format("r{}", next_id_++);
  shown_ = PendingRequest{id, request, 0};
  deadline_ = now + settings_.limit;
  withdraw_ = withdraw;
  answer_.reset();
  changed_.wait_until(lock, withdraw, deadline_, [&] { return answer_.has_value() || closed_; });
  // An answer here was given before any withdrawal: once it is asked, Decide settles nothing.
  Answer answer = answer_.value_or(Answer::kDeny);
  // The page offers no control for a view-only request; an answer of control from elsewhere (an
  // old page, a hand-made call) still lets the engineer only view.
  if (request.view_only && answer == Answer::kControl) answer = Answer::kView;
  std::string_view why = answer_                     ? "customer"
                         : closed_                   ? "stopped"
                         : withdraw.stop_requested() ? "withdrawn"
                                                     : "timeout";
  shown_.reset();
  withdraw_ = {};
  answer_.reset();
  lock.unlock();
  changed_.notify_all();
  Record(request, answer, why);
  return answer;
}

void Consent::PageSeen(bool terms_accepted) {
  std::lock_guard lock(mu_);
  page_seen_ = Clock::now();
  terms_accepted_ = terms_accepted;
}

std::optional<PendingRequest> Consent::Pending() const {
  std::lock_guard lock(mu_);
  if (!shown_ || withdraw_.stop_requested()) return std::nullopt;
  PendingRequest pending = *shown_;
  const auto left = std::chrono::ceil<std::chrono::seconds>(deadline_ - Clock::now()).count();
  pending.seconds_left = left > 0 ? left : 0;
  return pending;
}

Result<void> Consent::Decide(std::string_view id, Answer answer) {
  {
    std::lock_guard lock(mu_);
    if (!shown_ || shown_->id != id || answer_ || withdraw_.stop_requested()) return Fail("ui: no such request");
    answer_ = answer;
  }
  changed_.notify_all();
  return {};
}

void Consent::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  changed_.notify_all();
}

}  // namespace varnolt::ui
