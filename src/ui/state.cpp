/*
 * Every setter and Snapshot take the same mutex, so a reader gets the fields of one moment, never
 * half an update. SnapshotJSON then works on that copy without the lock. The copy's request is
 * empty; unless the caller fills it in between the two steps, the JSON has no "request" key.
 */
#include "src/ui/state.h"

#include "src/base/json.h"

namespace varnolt::ui {

std::string SnapshotJSON(const Snapshot& s) {
  auto text = [](const std::string& v) { return json::Value::String(v); };
  json::Value v = json::Value::Object();
  v.Add("version", text(s.version))
      .Add("device", text(s.device))
      .Add("session", text(s.session))
      .Add("message", text(s.message))
      .Add("reason", text(s.reason))
      .Add("portal", text(s.portal))
      .Add("lang", text(s.lang))
      .Add("acceptedTerms", json::Value::Bool(s.accepted_terms))
      .Add("termsUrl", text(s.terms_url))
      .Add("capability", text(s.capability));
  if (s.request) {
    const PendingRequest& r = *s.request;
    json::Value request = json::Value::Object();
    request.Add("device", text(r.request.device))
        .Add("id", text(r.id))
        .Add("remote", text(r.request.remote))
        .Add("role", text(r.request.role))
        .Add("secondsLeft", json::Value::Number(std::to_string(r.seconds_left)))
        .Add("subject", text(r.request.subject));
    // Only a view-only request says so, so a request from the local network reads as it always did
    // (the request's keys are in byte order, this one last).
    if (r.request.view_only) request.Add("viewOnly", json::Value::Bool(true));
    v.Add("request", std::move(request));
  }
  // Only the engineer's name is tested. EndLive and SetSession leave it set, so both keys stay
  // after the session word changes.
  if (!s.engineer.empty()) v.Add("engineer", text(s.engineer)).Add("since", text(s.since));
  return json::HtmlEscaped(v);
}

State::State(std::string version, std::string device, std::string portal, std::string terms_url)
    : version_(std::move(version)),
      device_(std::move(device)),
      portal_(std::move(portal)),
      terms_url_(std::move(terms_url)) {}

void State::SetSession(std::string_view session, std::string_view message, std::string_view reason) {
  std::lock_guard lock(mu_);
  session_ = session;
  session_message_ = message;
  reason_ = reason;
}

std::string State::Session() const {
  std::lock_guard lock(mu_);
  return session_;
}

void State::SetCapability(std::string_view capability) {
  std::lock_guard lock(mu_);
  capability_ = capability == "control" ? "control" : "view";
}

void State::SetLang(std::string_view lang) {
  if (lang.empty()) return;
  std::lock_guard lock(mu_);
  lang_ = lang;
}

void State::SetAcceptedTerms(bool accepted) {
  std::lock_guard lock(mu_);
  accepted_terms_ = accepted;
}

// One lock for all six fields, so a poll cannot see "connected" beside the previous engineer or
// capability.
void State::SetLive(std::string_view engineer, std::string_view since, bool control) {
  std::lock_guard lock(mu_);
  session_ = "connected";
  session_message_.clear();
  reason_.clear();
  capability_ = control ? "control" : "view";
  engineer_ = engineer;
  since_ = since;
}

void State::EndLive() {
  std::lock_guard lock(mu_);
  session_ = "ended";
}

// The values are matched to the struct's members by position, with nullopt holding the request's
// place. Keep both orders alike: two swapped strings would still compile and show under each
// other's key. The copy is complete before the lock is released.
Snapshot State::Snapshot() const {
  std::lock_guard lock(mu_);
  return {version_,        device_,    session_,    session_message_, reason_,   portal_, lang_,
          accepted_terms_, terms_url_, capability_, std::nullopt,     engineer_, since_};
}

std::unique_ptr<State> NewState(std::string version, std::string device, std::string portal, std::string terms_url) {
  return std::make_unique<State>(std::move(version), std::move(device), std::move(portal), std::move(terms_url));
}

}  // namespace varnolt::ui
