// The development portal's behaviour without the network: support codes, the signed answers to
// session joins and update checks, the engineer's console's sessions placed on relays, and the
// plain answers of the development endpoints. The server hands each request in and writes back
// what comes out, so this part is tested without sockets.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "src/base/crypto.h"
#include "src/base/error.h"
#include "src/base/json.h"
#include "tools/devportal/relays.h"

namespace varnolt::devportal {

using TimePoint = std::chrono::system_clock::time_point;
using Clock = std::function<TimePoint()>;

// The sentences a customer reads when a join is refused.
inline constexpr std::string_view kUnknownCode = "That code is not known. Check the digits with your engineer.";
inline constexpr std::string_view kUsedCode = "That code has already been used. Ask your engineer for a fresh one.";
inline constexpr std::string_view kExpiredCode = "That code has expired. Ask your engineer for a fresh one.";
inline constexpr std::string_view kUnreadableRequest =
    "The request could not be read. Please try again or ask your engineer for help.";
inline constexpr std::string_view kUnsupportedAction =
    "That request is not supported. Please ask your engineer for help.";
inline constexpr std::string_view kMissingCode = "Please enter the nine-digit code your engineer gave you.";

// What one support code grants.
struct CodeGrant {
  std::string case_id = "C-1001";  // letters, digits, '.', '_' and '-', at most 64
  std::string company = "Acme Ltd";
  std::string capability = "control";  // "view" or "control"
  std::chrono::seconds lifetime{600};  // 0 gives a code that is already expired
};

struct PortalOptions {
  std::string update_version = "1.1.0";
  std::chrono::seconds skew{0};  // added to server_time only, never to code expiry
  Clock clock{};                 // empty: the system clock
  // How long a statement that vouches for an agent's key holds; the agent asks again when half of
  // it has passed.
  std::chrono::seconds statement_lifetime{24 * 3600};

  // The engineer's console: the bearer it presents (empty: the endpoint refuses everyone), the
  // relays its sessions are placed on, how long the code of a session it opens lives, and how long
  // the live offer a joining agent gets holds (its credential and token end with it).
  std::string engineer_secret{};
  std::vector<RelayNode> relays{};
  std::chrono::seconds engineer_code_lifetime{600};
  std::chrono::seconds live_lifetime{300};
};

// One HTTP answer and the line the request leaves in the log.
struct Reply {
  unsigned status = 200;
  std::string content_type;
  std::string body;
  std::string allow;         // the Allow header of a 405
  std::string log;           // "devportal: POST /api/v1/session -> joined C-1001"
  std::string authenticate;  // the WWW-Authenticate header of a 401
};

class Portal {
 public:
  // Checks the options (a version that fits in a download URL, a bounded skew).
  static Result<std::unique_ptr<Portal>> Create(std::unique_ptr<base::Ed25519KeyPair> keys, PortalOptions options);

  // A fresh random nine-digit code for the grant; codes are single-use.
  Result<std::string> IssueCode(const CodeGrant& grant);

  // Answers one request; authorization is the request's Authorization header. Safe to call from
  // several threads.
  Reply Handle(std::string_view method, std::string_view target, std::string_view content_type, std::string_view body,
               std::string_view authorization = {});

  const base::Ed25519KeyPair& Keys() const { return *keys_; }

 private:
  struct Code {
    CodeGrant grant;
    TimePoint expires;
    bool used = false;
    std::string session;  // the engineer's session the code was opened for; empty for IssueCode's
  };

  // A support session the engineer's console opened, placed on one relay. It is open until it is
  // closed, until its code expires without a join, or, after a join, until the live offer ends.
  struct EngineerSession {
    std::string id;
    std::string code;
    std::size_t relay = 0;
    std::string subject;
    std::string role;
    std::string capability;
    std::string engineer_key;  // standard base64
    TimePoint ends;
    std::string peer;  // the engineer's relayed address once ready
    bool joined = false;
    bool closed = false;
    std::string device_code;           // the joining machine's
    std::optional<json::Value> token;  // the role token of the live offer, when one was made
  };

  Portal(std::unique_ptr<base::Ed25519KeyPair> keys, PortalOptions options);
  TimePoint Now() const;
  Reply Session(std::string_view body);
  Reply Update(std::string_view body);
  Reply Vouch(std::string_view body);
  Reply DevCodes(std::string_view body);
  Reply Engineer(std::string_view body);
  Reply Signed(const json::Value& data, std::string outcome, unsigned status = 200) const;
  // Below: mu_ held.
  Result<std::string> IssueCodeLocked(const CodeGrant& grant, TimePoint now, const std::string& session);
  bool IsOpen(const EngineerSession& s, TimePoint now) const { return !s.closed && now < s.ends; }
  std::size_t PlaceLocked(TimePoint now);
  // The "live" member of a join answer for an engineer's session that is ready; nullopt (with
  // *why) when none can be made. Marks the session joined either way.
  std::optional<json::Value> JoinLiveLocked(EngineerSession& s, const std::string& machine_id, TimePoint now,
                                            std::string* why);

  std::unique_ptr<base::Ed25519KeyPair> keys_;
  PortalOptions options_;
  std::mutex mu_;
  std::unordered_map<std::string, Code> codes_;                // guarded by mu_
  std::unordered_map<std::string, EngineerSession> sessions_;  // guarded by mu_
  std::size_t next_relay_ = 0;                                 // guarded by mu_: where ties start
};

// Whether IssueCode takes the grant; the error says what is wrong.
Result<void> CheckGrant(const CodeGrant& grant);

// The 401 for a request whose Authorization header does not carry secret as its bearer, or nullopt
// when it does (compared in constant time). With an empty secret every request is refused.
std::optional<Reply> CheckBearer(std::string_view authorization, std::string_view secret);

// {"data": data, "signature": standard base64 of Ed25519 over json::Canonical(data)}.
json::Value SignEnvelope(const json::Value& data, const base::Ed25519KeyPair& keys);

// Standard base64 of the public key (44 characters).
std::string PublicKeyBase64(const base::Ed25519KeyPair& keys);

// Lower-case hex of n fresh random bytes.
Result<std::string> RandomHex(std::size_t n);

}  // namespace varnolt::devportal
