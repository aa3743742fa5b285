// The host service: lets an engineer on the local network open a session to this computer with a
// portal-signed role token. Admission needs, in this order, a request line within the deadline, a
// token that verifies with a role that may view, a nonce never admitted before, and the operator's
// consent (or the unattended setting). Every refusal and admission goes to the audit callback.
//
// All network work runs on one Asio thread with deadlines; the operator prompt and the session
// consumer run on threads of their own. The Asio types stay in service.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "src/base/error.h"
#include "src/lan/replay.h"
#include "src/rbac/token.h"

namespace varnolt::lan {

// An audit field is a text, except "unattended", a boolean.
using AuditValue = std::variant<std::string, bool>;
using AuditFields = std::map<std::string, AuditValue>;

// What the operator at this computer answered: no, view only, or view and control.
enum class OperatorAnswer { kDeny, kView, kControl };

struct ServiceConfig {
  int port = 0;  // 0: the system picks a free port
  std::string portal_public_key_b64;
  std::string device_name;  // returned to an admitted engineer
  // This computer's device code: a token must name it in its scope ("device:<code>") and name the
  // engineer's key ("key:<base64>"), or it is refused before anything else happens.
  std::string device_code;
  // Whether a token that passed every check of its own could be served now; the text says why not
  // (refused at stage "unavailable", before the operator is asked). Absent: it could.
  std::function<std::optional<std::string>(const rbac::RoleToken& token)> unavailable;
  bool unattended = false;
  // The operator prompt: the verified token and the engineer's address -> the operator's answer; may
  // take as long as it likes. withdrawn is raised when the engineer goes meanwhile (the connection
  // closed, or sent more than its request): the prompt should stop asking, and the engineer is
  // refused at stage "withdrawn" whatever it answers. Absent: every engineer is refused.
  std::function<OperatorAnswer(const rbac::RoleToken& token, const std::string& remote, std::stop_token withdrawn)>
      on_connect;
  std::function<void(const std::string& event, const AuditFields& fields)> audit;
  std::function<void(bool on)> indicator;

  // Where to listen; the agent listens on all addresses, tests on 127.0.0.1.
  std::string listen_address = "0.0.0.0";
  std::chrono::milliseconds read_deadline{10'000};  // from accept to the end of the request line
  std::chrono::milliseconds deny_deadline{10'000};  // to write a refusal
  // Connections still reading their request line at once. Each holds a descriptor until its line
  // or its deadline, and the process shares its descriptors with the window: at the cap a
  // newcomer makes the oldest reader be refused at once, so a flood cannot spend them all.
  std::size_t max_reading = 256;
  NonceLedger::Clock ledger_clock;  // absent: the system clock
};

// An admitted engineer's connection, now owned by the consumer: blocking reads and writes, closed
// when the last holder lets go (or by Close).
class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Some bytes (at least one), or an error at the end of the stream.
  Result<std::size_t> Read(std::span<char> into);
  Result<void> Write(std::string_view bytes);
  void Close();

  // The same with a deadline. Read waits at most timeout for bytes: some (at least one), 0 at the
  // end of the stream, or an error. Write fails when the peer takes no byte for timeout (the wait is
  // per step, so a slow reader that keeps taking bytes is not cut off). A time-out's error carries
  // std::errc::timed_out. On a socket in blocking mode the last step of a write can still wait for
  // buffer room; Shutdown from another thread ends it.
  Result<std::size_t> Read(std::span<char> into, std::chrono::milliseconds timeout);
  Result<void> Write(std::string_view bytes, std::chrono::milliseconds timeout);
  // Ends both directions but keeps the socket open: safe while another thread is in a call on this
  // connection, which then returns (unlike Close, which must not race with other calls).
  void Shutdown();

  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

struct Session {
  std::shared_ptr<Connection> conn;  // open, no deadlines
  rbac::Role role;
  rbac::RoleToken token;  // the verified content
  std::string remote;     // "a.b.c.d:port"
  std::string reply;      // the "ok" line written, without its line feed
  // The operator allowed control as well as viewing; false for an unattended admission, which
  // nobody answered.
  bool control = false;
};

class Service {
 public:
  static std::unique_ptr<Service> NewService(ServiceConfig config);
  ~Service();  // stops, and waits for the network thread
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Consumer of admitted sessions, called on a thread of its own. Absent: sessions wait for
  // TakeSession until Stop closes them. Set before Start.
  std::function<void(Session)> on_session;

  // Listens and accepts. Error: "lan: service listen: <cause>" (the cause kept). Called once.
  Result<void> Start();
  // Stops accepting and closes admitted connections nobody took; connections being checked finish
  // their own steps within their deadlines. A second call does nothing.
  void Stop();
  // "a.b.c.d:port" once listening.
  std::optional<std::string> Addr() const;

  // The next admitted session when on_session is absent, waiting at most wait; none after Stop.
  std::optional<Session> TakeSession(std::chrono::milliseconds wait);

 private:
  struct Impl;
  explicit Service(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace varnolt::lan
