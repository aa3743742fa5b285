// The development portal's behaviour without the network: support codes, the signed answers to
// session joins and update checks, and the plain answers of the development endpoints. The server
// hands each request in and writes back what comes out, so this part is tested without sockets.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "src/base/crypto.h"
#include "src/base/error.h"
#include "src/base/json.h"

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
};

// One HTTP answer and the line the request leaves in the log.
struct Reply {
  unsigned status = 200;
  std::string content_type;
  std::string body;
  std::string allow;  // the Allow header of a 405
  std::string log;    // "devportal: POST /api/v1/session -> joined C-1001"
};

class Portal {
 public:
  // Checks the options (a version that fits in a download URL, a bounded skew).
  static Result<std::unique_ptr<Portal>> Create(std::unique_ptr<base::Ed25519KeyPair> keys, PortalOptions options);

  // A fresh random nine-digit code for the grant; codes are single-use.
  Result<std::string> IssueCode(const CodeGrant& grant);

  // Answers one request. Safe to call from several threads.
  Reply Handle(std::string_view method, std::string_view target, std::string_view content_type, std::string_view body);

  const base::Ed25519KeyPair& Keys() const { return *keys_; }

 private:
  struct Code {
    CodeGrant grant;
    TimePoint expires;
    bool used = false;
  };

  Portal(std::unique_ptr<base::Ed25519KeyPair> keys, PortalOptions options);
  TimePoint Now() const;
  Reply Session(std::string_view body);
  Reply Update(std::string_view body);
  Reply Vouch(std::string_view body);
  Reply DevCodes(std::string_view body);
  Reply Signed(const json::Value& data, std::string outcome) const;

  std::unique_ptr<base::Ed25519KeyPair> keys_;
  PortalOptions options_;
  std::mutex mu_;
  std::unordered_map<std::string, Code> codes_;  // guarded by mu_
};

// {"data": data, "signature": standard base64 of Ed25519 over json::Canonical(data)}.
json::Value SignEnvelope(const json::Value& data, const base::Ed25519KeyPair& keys);

// Standard base64 of the public key (44 characters).
std::string PublicKeyBase64(const base::Ed25519KeyPair& keys);

// Lower-case hex of n fresh random bytes.
Result<std::string> RandomHex(std::size_t n);

}  // namespace varnolt::devportal
