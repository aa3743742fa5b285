// The live channel: screen frames from the agent to the engineer and input from the engineer to
// the agent, over the connection the host service admitted, encrypted and authenticated end to end
// and bound to that admission.
//
// Who is who. The engineer's tool holds a long-term X25519 key pair (engineer_key.h); the role token
// that admitted it names the public half in its scope, and names this computer's device code
// beside it. The agent holds a long-term X25519 pair of its own (agent_key.h), and the portal vouches
// for its public half with a signed statement that binds it to the device code and an expiry
// (rbac/agent_statement.h). Only the holder of the engineer's secret key can read the customer's
// screen or send input, and the engineer's tool talks only to the holder of the key the portal
// vouched for as the device it asked for: a host that answers at the agent's address, watches,
// relays or rewrites the exchange, or copied the token line and presented it first, derives no keys.
//
// Protocol, version 2. It starts right after the host service's "ok" line. "E" is the engineer,
// "A" the agent; eE/eA are fresh ephemeral X25519 (crypto_kx) key pairs, sE/sA the static pairs of
// the engineer and the agent, nonce is the admitted token's nonce, device the agent's device code,
// ok the exact "ok" line the service wrote (its line feed not included), statement the portal's
// signed statement for sA.pk (a JSON envelope, 1 to 4096 bytes). MAGIC is the 4 bytes "ZVL" 0x02
// (the last byte is the version; version 1 had no agent key and is no longer spoken).
//
//   1. E -> A  hello   MAGIC | eE.pk (32) | sE.pk (32)                               68 bytes
//      A refuses a different MAGIC, and an sE.pk other than the key the token names.
//   2. A -> E  hello   MAGIC | eA.pk (32) | sA.pk (32) | secretstream header A->E (24) |
//                      u16be(length of statement) | statement                     94 + length bytes
//      E refuses a different MAGIC, and a statement that does not verify against the portal key,
//      has expired, or names another device or another key than sA.pk; then nothing more is sent.
//   3. A -> E  record  confirm (sent with the hello; E checks it before it sends anything keyed)
//   4. E -> A  header  secretstream header E->A (24)                                  24 bytes
//   5. E -> A  record  confirm
//   6. records both ways until one side ends.
//
// Keys. Three Diffie-Hellman results, each through crypto_kx with E as client and A as server,
// give 64 bytes each (the client's rx key then tx key; the server computes the same bytes):
//   ee = kx(eE, eA.pk)      se = kx(sE, eA.pk)      es = kx(eE, sA.pk)
// se needs the engineer's static secret key (or eA's, which never leaves the agent); es needs the
// agent's static secret key (or eE's, which never leaves the engineer). Then, with lp(x) =
// u32be(length of x) | x,
//   th     = BLAKE2b-256("ZORV Varnolt live channel v2" 0x00 | eE.pk | eA.pk | sE.pk | sA.pk |
//                        lp(nonce) | lp(device) | lp(ok) | lp(statement))
//   master = BLAKE2b-256(key = th, message = ee | se | es)
//   k(E->A) = crypto_kdf(master, id 1, context "ZVLive02"), k(A->E) = crypto_kdf(master, id 2, same)
// Each direction is one crypto_secretstream_xchacha20poly1305 stream under its key, opened by its
// header. Ephemeral secrets and every intermediate are wiped once the streams are set up; the
// stream states are wiped when the channel goes.
//
// Key confirmation: each side's first record is the plaintext 0x01 | th (33 bytes). A side that
// cannot decrypt it, or reads anything else, fails the channel: a wrong key, a wrong nonce, another
// device code or "ok" line on the two sides, or any byte changed in steps 1 to 4 ends here. The
// confirm type is valid nowhere else.
//
// Records: a 4-byte big-endian length, then that many bytes of secretstream ciphertext (record.h;
// 18 bytes to 4 MiB). The plaintext is one message (message.h). Every message is pushed with
// TAG_MESSAGE, except the last one a side sends, an end message, with TAG_FINAL. A record that does
// not decrypt (changed, cut, reordered or replayed: the stream's nonces are implicit and counted),
// a length out of bounds, a message that does not decode, a final tag on anything but an end or an
// end without it, and the stream closing without a final record all end the channel.
//
// Liveness: a side sends a keep-alive when it has sent nothing for keepalive_interval, and ends the
// channel when it has received no byte for silence_limit. Keep-alives are sent from within Receive
// (the side that waits for the peer is the one that knows it has been quiet), and never reach the
// caller.
//
// Pacing (congestion.h): the agent writes a ping (id u32, counting from 0 by one) after the messages
// whose delivery it wants to time; the engineer's channel answers each with a pong of the same id
// from within Receive as soon as it reads the ping, before anything it reads after it, so a pong
// says the engineer has read every byte up to its ping. Neither reaches the caller. The agent's
// channel takes only the answer to its oldest unanswered ping; a pong at any other time, a ping at
// the agent or a pong at the engineer ends the channel (kProtocolError is not sent: the stream just
// closes). Both message types are part of version 2: a side that sends no pings gets no pongs.
//
// Threads: one thread may Send while another Receives; Close may come from any thread and makes a
// Receive or Send in progress return. The channel must outlive both calls.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/live/agent_key.h"
#include "src/live/byte_stream.h"
#include "src/live/congestion.h"
#include "src/live/engineer_key.h"
#include "src/live/message.h"
#include "src/rbac/token.h"

namespace varnolt::live {

// The whole handshake must finish within this: as long as the host service allows for its request
// line, the same patience for a peer that is about to prove who it is.
inline constexpr std::chrono::milliseconds kHandshakeTimeout{10'000};
// Sending a keep-alive after this long without sending anything keeps the peer's silence limit
// from firing on a still screen or an idle engineer; a quarter of that limit leaves room for a
// receiver busy with a large frame and a congested link.
inline constexpr std::chrono::milliseconds kKeepAliveInterval{5'000};
// A peer that sent no byte for this long is taken for gone (unplugged, asleep, crashed behind a
// network that drops packets silently), and the customer's screen stops being shared with it.
inline constexpr std::chrono::milliseconds kSilenceLimit{20'000};
// A peer that takes no byte of a record for this long is as gone as a silent one.
inline constexpr std::chrono::milliseconds kWriteTimeout{20'000};

struct Settings {
  std::chrono::milliseconds handshake_timeout = kHandshakeTimeout;
  std::chrono::milliseconds keepalive_interval = kKeepAliveInterval;
  std::chrono::milliseconds silence_limit = kSilenceLimit;
  std::chrono::milliseconds write_timeout = kWriteTimeout;
  // The agent's side: whether its channel paces the picture (Pacing()); the engineer's ignores it.
  bool pacing = true;
};

class SecureChannel {
 public:
  SecureChannel(SecureChannel&&) noexcept;
  SecureChannel& operator=(SecureChannel&&) noexcept;
  // Closes with EndReason::kNormal unless already closed.
  ~SecureChannel();

  // Encrypts and writes one message (not an end: Close ends). Fails once the channel is closed or
  // broken; a failed write breaks it. A ping or a pong goes as it is, untimed: SendPing and Receive
  // do pacing's part, and the peer's channel holds any ping or pong to the rules above.
  Result<void> Send(const Message& message);

  // The agent's side with pacing: writes a ping after everything sent so far and tells Pacing() of
  // it; the answer is timed by Receive. Fails like Send, and where the channel does not pace.
  Result<void> SendPing();
  // The window of the agent's channel with pacing, told of every ping and its answer; none on the
  // engineer's side or without pacing.
  std::shared_ptr<Congestion> Pacing() const;

  // The next message from the peer, waiting as long as the peer keeps the channel alive. An End is
  // the peer's last message; after it, and after any error, the channel is finished: every further
  // call fails. Errors begin "live: ..."; a silent peer gives "live: peer silent for ..." and its
  // error carries std::errc::timed_out.
  Result<Message> Receive();

  // Sends End(reason) as the final record when the sender is free within a short grace, then closes
  // the stream. Safe from any thread, more than once.
  void Close(EndReason reason = EndReason::kNormal);

  struct Impl;
  explicit SecureChannel(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Who the agent is: its key pair, its device code and the portal's statement for the key.
struct AgentIdentity {
  AgentKeyPair keys;
  std::string device_code;
  std::string statement;
};

// What the engineer expects of the agent: the portal key the statement must verify against, the
// device it asked for, and the "ok" line it read (without its line feed).
struct AgentExpectation {
  std::string portal_public_key_b64;
  std::string device_code;
  std::string ok_line;
};

// The agent's side, right after the "ok" line on an admitted connection: token is the verified
// token that admitted it and ok_line the line written (without its line feed). Fails ("live: ...")
// when the token's scope names no key, the identity has no statement, or the handshake fails or
// times out; the stream is closed then.
Result<SecureChannel> AcceptChannel(std::shared_ptr<ByteStream> stream, const rbac::RoleToken& token,
                                    const AgentIdentity& me, std::string_view ok_line, const Settings& settings = {});

// The engineer's side, after reading the "ok" line: keys is the pair the token's scope names and
// nonce that token's nonce. Fails like AcceptChannel, and with "live: handshake: this is not the
// computer asked for: ..." when the agent's statement does not hold.
Result<SecureChannel> OpenChannel(std::shared_ptr<ByteStream> stream, const EngineerKeyPair& keys,
                                  std::string_view nonce, const AgentExpectation& expect,
                                  const Settings& settings = {});

}  // namespace varnolt::live
