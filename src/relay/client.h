// The TURN client of the internet path: one TCP allocation on a relay (TURN over TCP or TLS, TCP
// allocations), reached directly or through an HTTP proxy's CONNECT, and the data connections it
// opens to a peer or accepts from one. Both the agent and the engineer's console only ever connect
// out to the relay: the agent Connects to the engineer's relayed address, the engineer accepts
// the ConnectionAttempt that brings, and each side binds a data connection of its own.
//
// The control connection keeps the allocation: it is refreshed before its lifetime runs out, and
// losing it (the relay closed, stopped answering, or refused a refresh) is told to on_lost once.
// A data connection is a plain byte stream to the peer once ConnectionBind succeeded; the relay
// itself ends it when the peer's side closes.
//
// Everything runs on one Asio thread of the allocation's own with deadlines on every step; the
// calls below block the caller (never that thread) until their step is done or its deadline
// passes. No Asio type shows here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/base/logger.h"
#include "src/relay/stun.h"

namespace varnolt::relay {

// Where the relay is: a host name or address and a port; TLS unless plain is asked for (the tests
// of the message layer, a relay inside a trusted network).
struct RelayServer {
  std::string host;
  std::uint16_t port = 0;
  std::string tls_name;  // the name its certificate carries; empty: host
  bool tls = true;
};

// An HTTP proxy that allows CONNECT (no proxy authentication).
struct Proxy {
  std::string host;
  std::uint16_t port = 0;
};

// The proxy the environment names for https (https_proxy, then HTTPS_PROXY: "http://host:port" or
// "host:port"; no_proxy/NO_PROXY naming the relay's host or "*" leaves it out). None when unset.
// Error: a value that is no such address. On Windows, WinHTTP's settings (proxy_windows.cpp).
Result<std::optional<Proxy>> SystemProxy(std::string_view relay_host);

struct ClientOptions {
  RelayServer server;
  std::string username;  // the time-limited credential the portal minted
  std::string password;
  std::optional<Proxy> proxy;
  std::string ca_file;  // see TlsSettings::ca_file
  // Each step (connecting, the proxy's answer, the TLS handshake, one request's answer).
  std::chrono::milliseconds step_timeout{10'000};
  // The lifetime asked for; refreshed when half of what the relay granted has passed.
  std::chrono::seconds lifetime{600};
  // Zero: the allocation is refreshed at half its granted lifetime, permissions every 240 s. Set,
  // both are refreshed that often (tests that cannot wait minutes for the first refresh).
  std::chrono::milliseconds refresh_interval{0};
  Logger* log = nullptr;  // absent: nothing is logged
  // The allocation is gone: the control connection closed or failed, or a refresh was refused.
  // Called once, on the client's thread (keep it short, and do not Close or destroy the allocation
  // from it: that waits for this thread); not after Close.
  std::function<void(const Error& why)> on_lost;
};

// One data connection through the relay: blocking, bounded reads and writes, a close any thread
// may call (the same contract as the live channel's byte stream).
class DataStream {
 public:
  virtual ~DataStream() = default;
  // Some bytes (at least one), 0 at the end of the stream, or an error; a time-out's error carries
  // std::errc::timed_out and leaves the stream usable.
  virtual Result<std::size_t> Read(std::span<char> into, std::chrono::milliseconds timeout) = 0;
  // All of bytes, queued in order: returns once they are queued while at most 256 KiB wait to go,
  // else once the relay has taken everything queued; fails (std::errc::timed_out) when it takes
  // nothing for timeout, and with an earlier write's error.
  virtual Result<void> Write(std::string_view bytes, std::chrono::milliseconds timeout) = 0;
  // Ends both directions, once what was written has gone (at most 2 s later); safe while another
  // thread is in Read or Write, which then return.
  virtual void Close() = 0;
};

// A peer that asked to be connected (a ConnectionAttempt): its address as the relay saw it.
struct Accepted {
  std::shared_ptr<DataStream> stream;
  Address peer;
};

class Allocation {
 public:
  // Connects (through the proxy when one is given), speaks TLS, and allocates with the
  // credential (the first Allocate is answered 401 with the realm and nonce; a 438 stale nonce is
  // retried once with the new one). Errors begin "relay: ": the relay unreachable, the proxy's
  // refusal with its status line, the certificate not trusted, the credential refused (401 after
  // the signed try: "relay: the relay refused the credential (401 ...)"), any other error answer
  // with its code and reason, an answer not signed with the credential's key.
  static Result<std::unique_ptr<Allocation>> Open(ClientOptions options);
  // Releases the allocation (a Refresh with lifetime 0, not waited for long) and closes every
  // connection it opened or accepted.
  ~Allocation();
  Allocation(const Allocation&) = delete;
  Allocation& operator=(const Allocation&) = delete;

  // The allocation's address on the relay, as the relay gave it.
  Address Relayed() const;

  // Lets TCP connections from this address's IP in and out (CreatePermission; the port is
  // ignored). Kept for the allocation's life (refreshed with it).
  Result<void> Permit(const Address& peer);

  // Connect to the peer (a permitted address), then a data connection of its own bound to the
  // connection the relay made. Errors: the relay's answer (403 not permitted, 446 connection
  // already exists, 447 connection timed out or failed), or the data connection's.
  Result<std::shared_ptr<DataStream>> Connect(const Address& peer);

  // Waits for the next ConnectionAttempt from a permitted peer and binds a data connection to it.
  // Returns nullopt when stop is requested or wait passes without one.
  Result<std::optional<Accepted>> Accept(std::chrono::milliseconds wait, std::stop_token stop = {});

  // Releases now (as the destructor does); on_lost is not called.
  void Close();

  struct Impl;
  explicit Allocation(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// "a.b.c.d:port" or "[v6]:port".
std::string FormatAddress(const Address& address);
// The same forms back, numeric only. Error: anything else.
Result<Address> ParseAddress(std::string_view text);

}  // namespace varnolt::relay
