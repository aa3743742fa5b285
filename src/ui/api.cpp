// The page's JSON API under /api/: state, terms, lang, join, quit, and for live support consent and
// stop.
#include <chrono>
#include <condition_variable>

#include "src/base/text.h"
#include "src/portal/join.h"
#include "src/ui/handler.h"
#include "src/ui/persisted.h"
#include "src/ui/text.h"

namespace varnolt::ui {
namespace {

using namespace std::chrono_literals;

// The quit's reply gets this long to reach the page before the agent begins to stop.
constexpr auto kQuitDelay = 300ms;

constexpr std::string_view kMsgTermsRequired = "The terms have to be accepted to continue.";
constexpr std::string_view kMsgTermsNotSaved =
    "Your answer could not be saved on this computer. Check that the program may write to its own folder, then "
    "try again.";
constexpr std::string_view kMsgNotALanguage = "That is not a language code.";
constexpr std::string_view kMsgNoJoin =
    "This build of the program cannot start a session. Ask your engineer for the "
    "latest version.";
constexpr std::string_view kMsgBusy = "Still checking the last code. Wait a moment.";
constexpr std::string_view kMsgChecking = "Checking the code with ZORV...";
constexpr std::string_view kMsgTold = "Your engineer has been told. Waiting for them to connect.";
constexpr std::string_view kMsgNotAnAnswer = "The answer must be allow, control or deny.";
constexpr std::string_view kMsgNoRequest = "That request is no longer waiting for an answer.";
constexpr std::string_view kMsgNotLive = "No live session to stop.";

json::Value Text(std::string_view s) { return json::Value::String(std::string(s)); }

// Reply bodies are maps: members in the order of their names.
json::Value Ok() { return json::Value::Object().Add("ok", json::Value::Bool(true)); }
json::Value Refusal(std::string_view message) {
  return json::Value::Object().Add("message", Text(message)).Add("ok", json::Value::Bool(false));
}
json::Value Refusal(std::string_view message, std::string_view reason) {
  return Refusal(message).Add("reason", Text(reason));
}

}  // namespace

void Handler::WriteJSON(Response& res, unsigned status, const json::Value& value) {
  res.Set("Content-Type", "application/json; charset=utf-8");
  res.status = status;
  res.body = json::HtmlEscaped(value) + "\n";
}

bool Handler::Allow(Response& res, const Request& req, std::string_view method) {
  if (req.method == method) return true;
  res.Set("Allow", std::string(method));
  WriteJSON(res, 405, Refusal("method not allowed"));
  return false;
}

// One JSON value from the body (what follows it is not looked at), bound to the record.
bool Handler::ReadJSON(Response& res, const Request& req, const json::Binder& record) {
  bool ok = false;
  if (!req.body_too_large) {
    auto doc = json::ParsePrefix(req.body);
    ok = doc && record.Bind(doc->value).has_value();
  }
  if (!ok) WriteJSON(res, 400, Refusal("bad request"));
  return ok;
}

void Handler::ServeAPI(const Request& req, const Reply& reply, std::string_view rest) {
  Response res;
  SecurityHeaders(res, "");
  // The token first, so that nothing, not even which paths exist, is told without it.
  if (!TokenMatches(req.token)) {
    WriteJSON(res, 403, Refusal("forbidden"));
    return reply(std::move(res));
  }
  std::string_view method;
  if (rest == "join" || rest == "lang" || rest == "quit" || rest == "terms" || rest == "consent" || rest == "stop") {
    method = "POST";
  } else if (rest == "state") {
    method = "GET";
  } else {
    WriteJSON(res, 404, Refusal("not found"));
    return reply(std::move(res));
  }
  if (!Allow(res, req, method)) return reply(std::move(res));

  if (rest == "state") {
    auto snapshot = opts_.state->Snapshot();
    if (opts_.consent != nullptr) {
      opts_.consent->PageSeen(snapshot.accepted_terms);
      snapshot.request = opts_.consent->Pending();
    }
    res.Set("Content-Type", "application/json; charset=utf-8");
    res.body = SnapshotJSON(snapshot) + "\n";
    return reply(std::move(res));
  }
  if (rest == "join") return HandleJoin(req, reply);
  Response answer = rest == "terms"     ? HandleTerms(req)
                    : rest == "lang"    ? HandleLang(req)
                    : rest == "consent" ? HandleConsent(req)
                    : rest == "stop"    ? HandleStopLive()
                                        : HandleQuit();
  for (const auto& [name, value] : answer.headers) res.Set(name, value);
  res.status = answer.status;
  res.body = std::move(answer.body);
  reply(std::move(res));
}

Response Handler::HandleTerms(const Request& req) {
  Response res;
  bool accepted = false;
  if (!ReadJSON(res, req, json::Binder().Boolean("accepted", &accepted))) return res;
  if (!accepted) {
    WriteJSON(res, 400, Refusal(kMsgTermsRequired));
    return res;
  }
  if (!opts_.terms_accepted_path.empty()) {
    if (auto ec = WriteTermsFile(opts_.terms_accepted_path, opts_.agent_version, opts_.terms_version)) {
      // The customer is asked again rather than believing an answer that will not last.
      log_->Printf("ui: could not write {}: {}", opts_.terms_accepted_path, ec.message());
      WriteJSON(res, 500, Refusal(kMsgTermsNotSaved));
      return res;
    }
  }
  opts_.state->SetAcceptedTerms(true);
  // The page that accepted is open and past its terms now, without waiting for its next poll.
  if (opts_.consent != nullptr) opts_.consent->PageSeen(true);
  log_->Printf("ui: terms accepted");
  WriteJSON(res, 200, Ok());
  return res;
}

Response Handler::HandleLang(const Request& req) {
  Response res;
  std::string lang;
  if (!ReadJSON(res, req, json::Binder().Text("lang", &lang))) return res;
  const std::string code(base::TrimSpace(lang));
  if (!IsLanguageCode(code)) {
    WriteJSON(res, 400, Refusal(kMsgNotALanguage));
    return res;
  }
  if (!opts_.lang_path.empty()) {
    // Only this run loses the choice; the window carries on in the language picked.
    if (auto ec = WriteLangFile(opts_.lang_path, code)) {
      log_->Printf("ui: could not write {}: {}", opts_.lang_path, ec.message());
    }
  }
  opts_.state->SetLang(code);
  WriteJSON(res, 200, Ok());
  return res;
}

void Handler::HandleJoin(const Request& req, const Reply& reply) {
  Response res;
  SecurityHeaders(res, "");
  std::string case_number, code;
  if (!ReadJSON(res, req, json::Binder().Text("caseNumber", &case_number).Text("code", &code))) {
    return reply(std::move(res));
  }
  std::string normalized = portal::NormalizeCode(code);
  if (normalized.empty()) {
    WriteJSON(res, 200, Refusal(portal::kMsgTypeCode, "empty"));
    return reply(std::move(res));
  }
  if (!opts_.join) {
    WriteJSON(res, 200, Refusal(kMsgNoJoin, portal::kUntrusted));
    return reply(std::move(res));
  }
  // Tried, never waited for: a second join is told at once that the first is still running.
  if (join_busy_->test_and_set()) {
    WriteJSON(res, 200, Refusal(kMsgBusy, "busy"));
    return reply(std::move(res));
  }
  // The turn ends when the join's work is done, before its reply is written: a client slow to read
  // the reply holds nothing. A task dropped unanswered at shutdown ends it too.
  std::shared_ptr<void> turn(nullptr, [busy = join_busy_](void*) { busy->clear(); });
  opts_.state->SetSession("joining", kMsgChecking, "");

  // The portal call may take its whole time-out, so it runs on the worker, not on an I/O
  // thread: the page's state polls are answered meanwhile. The page going away does not cancel
  // it; only the server's end does.
  join_worker_.Post([this, res = std::move(res), reply, turn = std::move(turn),
                     case_number = std::string(base::TrimSpace(case_number)),
                     normalized = std::move(normalized)](std::stop_token stop) mutable {
    const portal::Outcome outcome = opts_.join(stop, case_number, normalized);
    if (outcome.ok) {
      opts_.state->SetCapability(outcome.capability);
      opts_.state->SetSession("joining", kMsgTold, "");
      log_->Printf("ui: code accepted by the portal for case {} ({}), capability={}", outcome.case_number,
                   outcome.company, outcome.capability);
      if (opts_.on_joined) opts_.on_joined(outcome);
      WriteJSON(res, 200, Ok().Add("session", Text(opts_.state->Session())));
    } else {
      opts_.state->SetSession(outcome.reason == portal::kRefused ? "refused" : "error", outcome.message,
                              outcome.reason);
      log_->Printf("ui: join not accepted ({})", outcome.reason);
      WriteJSON(res, 200, Refusal(outcome.message, outcome.reason));
    }
    turn.reset();
    reply(std::move(res));
  });
}

Response Handler::HandleConsent(const Request& req) {
  Response res;
  std::string id, word;
  if (!ReadJSON(res, req, json::Binder().Text("answer", &word).Text("id", &id))) return res;
  const auto answer = AnswerFromPage(word);
  if (!answer) {
    WriteJSON(res, 400, Refusal(kMsgNotAnAnswer));
    return res;
  }
  if (opts_.consent == nullptr || !opts_.consent->Decide(id, *answer)) {
    // Answered already, timed out or withdrawn meanwhile (the engineer left), or never asked: the
    // page's next poll shows the request gone.
    WriteJSON(res, 409, Refusal(kMsgNoRequest));
    return res;
  }
  WriteJSON(res, 200, Ok());
  return res;
}

Response Handler::HandleStopLive() {
  Response res;
  if (!opts_.on_stop_live) {
    WriteJSON(res, 409, Refusal(kMsgNotLive));
    return res;
  }
  log_->Printf("ui: the customer stopped the live session");
  opts_.on_stop_live();
  WriteJSON(res, 200, Ok());
  return res;
}

Response Handler::HandleQuit() {
  Response res;
  WriteJSON(res, 200, Ok());
  std::call_once(quit_once_, [this] {
    log_->Printf("ui: quit requested from the window");
    auto fire = [this](std::stop_token stop) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait_for(lock, stop, kQuitDelay, [] { return false; });
      if (!stop.stop_requested() && opts_.on_quit) opts_.on_quit();
    };
    try {
      quit_timer_ = std::jthread(fire);
    } catch (const std::system_error&) {
      if (opts_.on_quit) opts_.on_quit();  // no thread to wait on: act now rather than never
    }
  });
  return res;
}

}  // namespace varnolt::ui
