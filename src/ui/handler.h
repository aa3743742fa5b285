// Everything the window answers, apart from the sockets: the Host check, routing, the page with
// its token and nonce, the built-in files, the security headers and the JSON API. Requests come in
// as plain records and answers go out through a callback, so the network code in server.cpp only
// moves bytes.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "src/base/error.h"
#include "src/base/json.h"
#include "src/ui/server.h"
#include "src/ui/worker.h"

namespace varnolt::ui {

// The largest request body read; an API call with a larger one is a bad request.
inline constexpr std::size_t kMaxBodyBytes = 64 * 1024;

struct Request {
  std::string method;
  std::string target;
  std::string host;            // the Host header; empty when absent
  bool host_repeated = false;  // more than one Host header
  std::string token;           // the X-Varnolt-Token header; empty when absent
  std::string body;
  bool body_too_large = false;  // the body was over kMaxBodyBytes and was not read
  std::string accept_encoding{};  // the Accept-Encoding headers, joined by ", "; empty when absent
};

struct Response {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order first set
  std::string body;
  bool no_body = false;  // 204: neither a body nor a Content-Length

  // Sets the header, replacing an earlier value of the same name.
  void Set(std::string_view name, std::string value);
  const std::string* Find(std::string_view name) const;
};

using Reply = std::function<void(Response)>;

class Handler {
 public:
  // The build steps after the page was read; see Server::New for the errors.
  static Result<std::unique_ptr<Handler>> NewWithIndex(Options options, std::string page);
  // Stops a pending quit timer and the join's worker and waits for both.
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Set once, by Start, before the first request: "127.0.0.1:<port>".
  void SetHostWant(std::string host) { host_want_ = std::move(host); }
  const std::string& HostWant() const { return host_want_; }
  const std::string& Token() const { return token_; }
  varnolt::Logger& Log() const { return *log_; }

  // The entry for every request. reply is called exactly once, on this thread or, for a join,
  // on the join's worker thread once the portal has answered.
  void ServeHTTP(Request req, const Reply& reply);

  // Cancels a running join through its stop token and waits for it; later joins are dropped
  // unanswered. For the server's end, while the I/O threads still run.
  void StopJoins() { join_worker_.Stop(); }

  // The answer to a request the HTTP layer could not read: 400 "bad request" or 431.
  Response Unreadable(unsigned status) const;

 private:
  explicit Handler(Options options) : opts_(std::move(options)) {}

  void LoadPersisted();
  bool TokenMatches(std::string_view candidate) const;

  static void SecurityHeaders(Response& res, std::string_view nonce);
  static void PlainError(Response& res, unsigned status, std::string_view message);
  Response ServeIndex(const Request& req, std::string_view query) const;
  Response ServeStatic(const Request& req, std::string_view name) const;

  // The API under /api/ (api.cpp).
  void ServeAPI(const Request& req, const Reply& reply, std::string_view rest);
  static bool Allow(Response& res, const Request& req, std::string_view method);
  static bool ReadJSON(Response& res, const Request& req, const json::Binder& record);
  static void WriteJSON(Response& res, unsigned status, const json::Value& value);
  Response HandleTerms(const Request& req);
  Response HandleLang(const Request& req);
  void HandleJoin(const Request& req, const Reply& reply);
  Response HandleConsent(const Request& req);
  Response HandleStopLive();
  Response HandleQuit();

  Options opts_;
  NullLogger null_log_;
  varnolt::Logger* log_ = &null_log_;
  std::string token_;
  std::string index_;
  bool use_nonce_ = false;
  std::string host_want_;

  // One join at a time, only ever tried. A flag rather than a mutex, because the turn begins on an
  // I/O thread and ends on the join's worker.
  std::shared_ptr<std::atomic_flag> join_busy_ = std::make_shared<std::atomic_flag>();
  std::once_flag quit_once_;  // the quit acts once
  std::jthread quit_timer_;
  Worker join_worker_;  // last: stopped first, while everything its task uses still exists
};

}  // namespace varnolt::ui
