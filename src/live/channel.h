// The live channel: screen frames from the agent to the engineer and input from the engineer to
// the agent, over the connection the host service admitted, encrypted and authenticated end to end
// and bound to that admission.
//
// Who is who. The engineer's tool holds a long-term X25519 key pair (engineer_key.h); the role token
// that admitted it names the public half in its scope. The agent has no long-term key of its own:
// what it protects is the customer's screen and input, and only the holder of the named secret key
// can read the one or write the other. A host on the network that watches, relays or rewrites the
// exchange, even one that copied the token line and presented it first, cannot derive the keys.
//
// Protocol, version 1. It starts right after the host service's "ok" line. "E" is the engineer,
// "A" the agent; eE/eA are fresh ephemeral X25519 (crypto_kx) key pairs, sE is the engineer's
// static pair, nonce is the admitted token's nonce. MAGIC is the 4 bytes "ZVL" 0x01 (the last byte
// is the version).
//
//   1. E -> A  hello   MAGIC | eE.pk (32) | sE.pk (32)                               68 bytes
//      A refuses a different MAGIC, and an sE.pk other than the key the token names.
//   2. A -> E  hello   MAGIC | eA.pk (32) | secretstream header A->E (24)            60 bytes
//   3. A -> E  record  confirm
//   4. E -> A  header  secretstream header E->A (24)                                  24 bytes
//   5. E -> A  record  confirm
//   6. records both ways until one side ends.
//
// Keys. Two Diffie-Hellman results, each through crypto_kx with E as client and A as server, give
// 64 bytes each (the client's rx key then tx key; the server computes the same bytes):
//   ee = kx(eE, eA.pk)      se = kx(sE, eA.pk)
// se needs the engineer's static secret key (or eA's, which never leaves the agent). Then
//   th     = BLAKE2b-256("ZORV Varnolt live channel v1" 0x00 | eE.pk | eA.pk | sE.pk |
//                        u32be(length of nonce) | nonce)
//   master = BLAKE2b-256(key = th, message = ee | se)
//   k(E->A) = crypto_kdf(master, id 1, context "ZVLive01"), k(A->E) = crypto_kdf(master, id 2, same)
// Each direction is one crypto_secretstream_xchacha20poly1305 stream under its key, opened by its
// header. Ephemeral secrets and every intermediate are wiped once the streams are set up; the
// stream states are wiped when the channel goes.
//
// Key confirmation: each side's first record is the plaintext 0x01 | th (33 bytes). A side that
// cannot decrypt it, or reads anything else, fails the channel: a wrong key, a wrong nonce, or any
// byte changed in steps 1 to 4 ends here. The confirm type is valid nowhere else.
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
// Threads: one thread may Send while another Receives; Close may come from any thread and makes a
// Receive or Send in progress return. The channel must outlive both calls.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "src/base/error.h"
#include "src/live/byte_stream.h"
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
};

class SecureChannel {
 public:
  SecureChannel(SecureChannel&&) noexcept;
  SecureChannel& operator=(SecureChannel&&) noexcept;
  // Closes with EndReason::kNormal unless already closed.
  ~SecureChannel();

  // Encrypts and writes one message (not an end: Close ends). Fails once the channel is closed or
  // broken; a failed write breaks it.
  Result<void> Send(const Message& message);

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

// The agent's side, right after the "ok" line on an admitted connection: token is the verified
// token that admitted it. Fails ("live: ...") when the token's scope names no key, or the
// handshake fails or times out; the stream is closed then.
Result<SecureChannel> AcceptChannel(std::shared_ptr<ByteStream> stream, const rbac::RoleToken& token,
                                    const Settings& settings = {});

// The engineer's side, after reading the "ok" line: keys is the pair the token's scope names and
// nonce that token's nonce. Fails like AcceptChannel.
Result<SecureChannel> OpenChannel(std::shared_ptr<ByteStream> stream, const EngineerKeyPair& keys,
                                  std::string_view nonce, const Settings& settings = {});

}  // namespace varnolt::live
