// The customer's say over an engineer who asks to see this computer from the local network. The
// host service asks (on its connection thread, which may wait); the window shows the request and the
// customer answers Allow, Allow with control or Deny. No answer within the limit is a refusal, and
// so is every request while the window is not open: a page that has not asked for the state for a
// while is not being looked at, and nobody must be taken for having agreed. Nor is anything asked
// before the customer has accepted the terms, or while an engineer is already connected: the
// window names one engineer and what they may do, so a second is refused without asking.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "src/base/error.h"

namespace varnolt::ui {

// Who asks, as the customer is shown it: the engineer's name and role from the verified token,
// their address, and this computer's name.
struct AccessRequest {
  std::string subject;
  std::string role;
  std::string remote;
  std::string device;
  // What the engineer was granted allows viewing only (a view-only support code): the window offers
  // no control, and an answer of control counts as view.
  bool view_only = false;
};

enum class Answer { kDeny, kView, kControl };

// "deny", "view", "control".
std::string_view AnswerWord(Answer answer);
// The page's words: "deny", "allow" (view only) and "control"; nothing for any other text.
std::optional<Answer> AnswerFromPage(std::string_view word);

// The request the window shows: its id (the page answers with it, so an answer meant for one request
// never settles the next) and the whole seconds left.
struct PendingRequest {
  std::string id;
  AccessRequest request;
  std::int64_t seconds_left = 0;
};

struct ConsentSettings {
  std::chrono::milliseconds limit{60'000};  // the customer's time to answer
  // The page polls every 1.5 s; without a poll for this long the window counts as closed.
  std::chrono::milliseconds page_fresh{5'000};
};

class Consent {
 public:
  // Every decision, with why: "customer" (an answer), "timeout", "window closed", "terms not
  // accepted", "busy" (an engineer is connected, or another request is being shown), "withdrawn"
  // (the asker went away), "stopped".
  using Audit = std::function<void(const AccessRequest&, Answer, std::string_view why)>;
  // Whether an engineer is connected now (live support's sessions); absent: never.
  using EngineerConnected = std::function<bool()>;

  explicit Consent(ConsentSettings settings = {}, Audit audit = nullptr, EngineerConnected connected = nullptr);
  Consent(const Consent&) = delete;
  Consent& operator=(const Consent&) = delete;

  // Blocks until the customer answers, the limit passes, withdraw is requested (the asker has gone:
  // the request leaves the window and no answer settles it any more) or Close runs. One request at
  // a time is shown; another asked meanwhile is refused at once.
  Answer Ask(const AccessRequest& request, std::stop_token withdraw = {});

  // The page asked for the state: the window is open, and past its terms when they are accepted.
  void PageSeen(bool terms_accepted);
  // The request being shown, if any.
  std::optional<PendingRequest> Pending() const;
  // The customer's answer to the request with this id. Error "ui: no such request" when it is not
  // the one shown (answered already, timed out, withdrawn, or never asked).
  Result<void> Decide(std::string_view id, Answer answer);

  // Refuses the request being shown and every later one. For the window's end.
  void Close();

 private:
  void Record(const AccessRequest& request, Answer answer, std::string_view why) const;

  const ConsentSettings settings_;
  const Audit audit_;
  const EngineerConnected connected_;
  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  bool closed_ = false;
  std::optional<std::chrono::steady_clock::time_point> page_seen_;
  bool terms_accepted_ = false;  // as of the page's last poll
  // The request being shown, its deadline, its withdrawal, and the answer once given.
  std::optional<PendingRequest> shown_;
  std::chrono::steady_clock::time_point deadline_{};
  std::stop_token withdraw_;
  std::optional<Answer> answer_;
  std::uint64_t next_id_ = 1;
};

}  // namespace varnolt::ui
