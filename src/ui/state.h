// What the customer's window shows, in one record behind a mutex. The page reads it by polling
// GET /api/state; the join and the session link write it. It knows nothing of HTTP or files.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "src/ui/consent.h"

namespace varnolt::ui {

// A copy of the state taken in one locked step; its JSON form (SnapshotJSON) is the body of the
// state call.
struct Snapshot {
  std::string version;
  std::string device;
  std::string session;
  std::string message;
  std::string reason;
  std::string portal;
  std::string lang;
  bool accepted_terms = false;
  std::string terms_url;
  std::string capability;
  // Live support on the local network: the engineer asking to connect (filled in by the window's
  // API from the consent desk, not kept in the state), and who is connected since when.
  std::optional<PendingRequest> request;
  std::string engineer;
  std::string since;
};

// Every key, in this order, empty texts included, with <, > and & escaped as \u003c and so on.
// Live support adds keys only while they say something, so the state of a run without it reads as
// it always did: "request" ({"device","id","remote","role","secondsLeft","subject"}) while an
// engineer waits for an answer, "engineer" and "since" once one has been connected.
std::string SnapshotJSON(const Snapshot& s);

class State {
 public:
  // version, device, portal and terms_url never change afterwards; the session starts "idle",
  // the capability "view", the language "en", the terms unaccepted.
  State(std::string version, std::string device, std::string portal, std::string terms_url);
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Replaces the session word, its sentence and its reason together; empty texts clear.
  void SetSession(std::string_view session, std::string_view message, std::string_view reason);
  std::string Session() const;
  // "control" only for exactly "control"; anything else, the empty text included, is "view".
  void SetCapability(std::string_view capability);
  // An empty code changes nothing. Callers pass codes that match the language pattern.
  void SetLang(std::string_view lang);
  void SetAcceptedTerms(bool accepted);
  // An engineer's live channel opened: "connected", with who ("subject at remote"), since when
  // (RFC 3339) and the capability the customer granted; the sentence and reason are cleared.
  void SetLive(std::string_view engineer, std::string_view since, bool control);
  // The channel ended: "ended"; who and since stay for the page to show.
  void EndLive();
  ui::Snapshot Snapshot() const;

 private:
  mutable std::mutex mu_;
  const std::string version_;
  const std::string device_;
  const std::string portal_;
  const std::string terms_url_;
  std::string session_ = "idle";
  std::string session_message_;
  std::string reason_;
  std::string capability_ = "view";
  std::string lang_ = "en";
  bool accepted_terms_ = false;
  std::string engineer_;
  std::string since_;
};

std::unique_ptr<State> NewState(std::string version, std::string device, std::string portal, std::string terms_url);

}  // namespace varnolt::ui
