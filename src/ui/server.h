// The customer's window: a small HTTP server on 127.0.0.1 at a port the system picks, guarded by
// a token made fresh for every run, serving the built-in page and the page's JSON API.
//
// The network code (Boost.Beast on Asio) stays inside server.cpp; this header is all a caller sees.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/base/logger.h"
#include "src/portal/join.h"
#include "src/ui/state.h"

namespace varnolt::ui {

// Asks the portal about a code: (cancellation, case number, code) -> outcome. It reports every
// failure inside the outcome and may block for as long as its own time-out allows.
using JoinFunc =
    std::function<portal::Outcome(std::stop_token ctx, std::string_view case_number, std::string_view code)>;

struct Options {
  ui::State* state = nullptr;         // required; must outlive the server
  varnolt::Logger* logger = nullptr;  // absent: nothing is logged; must outlive the server
  JoinFunc join;                      // absent: every join is answered "untrusted"
  // After the portal accepted a code, on the join's thread, while no other join can run.
  std::function<void(const portal::Outcome&)> on_joined;
  // Once per run, 300 ms after the first quit request was answered, on a thread of its own.
  std::function<void()> on_quit;
  // Live support: the desk where an engineer's request waits for the customer's answer (absent: the
  // window shows none), and what the Stop of a live session does (absent: "/api/stop" refuses).
  ui::Consent* consent = nullptr;
  std::function<void()> on_stop_live;
  std::string terms_accepted_path;  // empty: the answer is not kept between runs
  std::string lang_path;            // empty: the language is not kept between runs
  // Where OpenBrowser writes the page that forwards the browser to the window's address (POSIX),
  // removed again by Shutdown and the destructor; empty: the browser cannot be opened there.
  std::string browser_page_path;
  std::string agent_version;        // written into the terms file
  std::string terms_version;        // written into the terms file
};

// How long each stage of a connection may take, and how many threads serve the connections. The
// defaults are the window's; other values are for tests.
struct Limits {
  std::chrono::milliseconds header{10'000};   // from the request's first byte to the end of its header
  std::chrono::milliseconds request{30'000};  // from the first byte to the end of the body
  std::chrono::milliseconds write{60'000};    // to write one response
  std::chrono::milliseconds idle{120'000};    // a kept-alive connection waiting for its next request
  // Open connections at most: enough for a browser's parallel connections many times over, so a
  // flood costs at most this many sockets. At the cap a newcomer makes room by closing the
  // connection idle the longest; one busy with a request is never closed for room.
  std::size_t connections = 256;
  // Two, so that a slow disk write of the terms file on one never holds up the other.
  int io_threads = 2;
};

class Server {
 public:
  // Builds the server from the built-in page: makes the token, prepares the page and restores the
  // saved language and terms answer into the state. Errors: "ui: the window's page is missing from
  // this build: ...", "ui: Options.State is required", "ui: index.html carries no %%TOKEN%%
  // placeholder", "ui: no random token: ...".
  static Result<std::unique_ptr<Server>> New(Options options);
  // The same with the page given (New reads the built-in one) and, for tests, other limits.
  static Result<std::unique_ptr<Server>> NewWithIndex(Options options, std::string page, Limits limits = {});

  // Stops serving at once: a running join is cancelled through its stop token.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on 127.0.0.1:0 and serves on background threads. Error: "ui: listen: ...".
  Result<void> Start();
  // Opens the window in the default browser (through the forwarding page, platform::OpenBrowser);
  // a failure is logged with the full address so that the customer can open it by hand.
  void OpenBrowser();
  // Stops accepting, closes idle connections and lets running requests finish, for at most
  // bound; then closes what is left and fails. Removes the forwarding page. Before Start it does
  // nothing.
  Result<void> Shutdown(std::chrono::milliseconds bound);

  std::uint16_t Port() const;        // 0 before Start
  const std::string& Token() const;  // this run's secret
  std::string URL() const;           // "http://127.0.0.1:<port>/?t=<token>"; empty before Start

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnolt::ui
