#include "src/live/channel.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "src/base/crypto.h"
#include "src/live/record.h"
#include "src/rbac/agent_statement.h"

namespace varnolt::live {
namespace {

using Clock = std::chrono::steady_clock;
using Stream = crypto_secretstream_xchacha20poly1305_state;

// Seal and Open size their buffers with kRecordOverheadBytes, so it must equal what the cipher
// really adds.
static_assert(crypto_secretstream_xchacha20poly1305_ABYTES == kRecordOverheadBytes);
static_assert(crypto_secretstream_xchacha20poly1305_KEYBYTES == 32 && crypto_kdf_KEYBYTES == 32);
// Two session keys of 32 bytes, rx and tx, fill the 64-byte ee and se buffers exactly.
static_assert(crypto_kx_SESSIONKEYBYTES == 32);

constexpr std::array<std::uint8_t, 4> kMagic = {'Z', 'V', 'L', 0x02};
constexpr std::string_view kLabel = "ZORV Varnolt live channel v2";
constexpr char kKdfContext[crypto_kdf_CONTEXTBYTES + 1] = "ZVLive02";
constexpr std::uint64_t kKeyIdEngineerToAgent = 1;
constexpr std::uint64_t kKeyIdAgentToEngineer = 2;
constexpr std::uint8_t kConfirmType = 0x01;
constexpr std::size_t kHeaderBytes = crypto_secretstream_xchacha20poly1305_HEADERBYTES;
constexpr std::size_t kEngineerHelloBytes = kMagic.size() + 32 + 32;
// The agent's hello up to its statement, whose length ends it.
constexpr std::size_t kAgentHelloBytes = kMagic.size() + 32 + 32 + kHeaderBytes + 2;
// Each read asks for at most this much; the record reader holds one record and one read.
constexpr std::size_t kReadChunkBytes = 64 * 1024;
// How long Close waits for a Send in progress before it closes without the end message.
constexpr std::chrono::milliseconds kCloseGrace{1'000};

const std::uint8_t* U8(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }
std::string_view Chars(std::span<const std::uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Zeroes a buffer that held key material when it goes out of scope.
template <class Buffer>
struct Wiped {
  // A reference, not a copy: declare the guard after its buffer, so that it is destroyed first and
  // wipes memory that still exists.
  Buffer& b;
  ~Wiped() { sodium_memzero(b.data(), b.size()); }
};

// Rounds up, so 0.4 ms left becomes a wait of 1 ms. Rounding down would give 0 and make the
// callers' loops spin until the deadline. A deadline in the past gives 0, never a negative wait.
std::chrono::milliseconds Left(Clock::time_point deadline) {
  return std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()), std::chrono::milliseconds(0));
}

// Reads from the stream into the record reader until want() has something, or the deadline passes.
template <class T, class Want>
Result<T> ReadUntil(ByteStream& stream, RecordReader& reader, Clock::time_point deadline, Want want) {
  // The chunk is separate from the reader: bytes read beyond what want() takes stay in the reader
  // for the next step or for the first Receive.
  std::string chunk(kReadChunkBytes, '\0');
  for (;;) {
    // Asked before the first read, because an earlier read may have brought this item too: the
    // agent sends its hello and its confirmation in one write. An outer error means bad data, an
    // empty optional means more bytes are needed.
    auto got = want();
    if (!got) return Fail(got.error());
    if (*got) return std::move(**got);
    if (Clock::now() >= deadline) {
      return Fail(Error("live: handshake: no answer in time", std::make_error_code(std::errc::timed_out)));
    }
    auto n = stream.Read(chunk, Left(deadline));
    if (!n) return Fail(Error::Wrap("live: handshake", n.error()));
    if (*n == 0) return Fail("live: handshake: the peer closed the connection");
    reader.Append(std::string_view(chunk.data(), *n));
  }
}

Result<std::string> ReadRaw(ByteStream& stream, RecordReader& reader, Clock::time_point deadline, std::size_t n) {
  return ReadUntil<std::string>(stream, reader, deadline,
                                [&]() -> Result<std::optional<std::string>> { return reader.TakeRaw(n); });
}

Result<std::string> ReadRecord(ByteStream& stream, RecordReader& reader, Clock::time_point deadline) {
  return ReadUntil<std::string>(stream, reader, deadline, [&] { return reader.Next(); });
}

// The keys of both directions and the transcript hash, wiped when they go.
struct Keys {
  std::array<std::uint8_t, 32> engineer_to_agent{};
  std::array<std::uint8_t, 32> agent_to_engineer{};
  std::array<std::uint8_t, 32> transcript{};
  ~Keys() {
    sodium_memzero(engineer_to_agent.data(), 32);
    sodium_memzero(agent_to_engineer.data(), 32);
  }
};

void HashWithLength(crypto_generichash_state& h, std::string_view bytes) {
  const auto len = static_cast<std::uint32_t>(bytes.size());
  const std::array<std::uint8_t, 4> len_be = {static_cast<std::uint8_t>(len >> 24),
                                              static_cast<std::uint8_t>(len >> 16), static_cast<std::uint8_t>(len >> 8),
                                              static_cast<std::uint8_t>(len)};
  crypto_generichash_update(&h, len_be.data(), 4);
  crypto_generichash_update(&h, U8(bytes), bytes.size());
}

// Everything both sides must agree on, beside the keys the exchanges use.
struct Transcript {
  PublicKey engineer_eph{};
  PublicKey agent_eph{};
  PublicKey engineer_static{};
  PublicKey agent_static{};
  std::string_view nonce;
  std::string_view device_code;
  std::string_view ok_line;
  std::string_view statement;
};

using Exchange = std::array<std::uint8_t, 64>;

// ee, se and es are the three crypto_kx results in the client's order (rx then tx).
void Derive(const Exchange& ee, const Exchange& se, const Exchange& es, const Transcript& t, Keys& out) {
  crypto_generichash_state h;
  crypto_generichash_init(&h, nullptr, 0, 32);
  crypto_generichash_update(&h, U8(kLabel), kLabel.size());
  const std::uint8_t zero = 0;
  crypto_generichash_update(&h, &zero, 1);
  crypto_generichash_update(&h, t.engineer_eph.data(), 32);
  crypto_generichash_update(&h, t.agent_eph.data(), 32);
  crypto_generichash_update(&h, t.engineer_static.data(), 32);
  crypto_generichash_update(&h, t.agent_static.data(), 32);
  HashWithLength(h, t.nonce);
  HashWithLength(h, t.device_code);
  HashWithLength(h, t.ok_line);
  HashWithLength(h, t.statement);
  crypto_generichash_final(&h, out.transcript.data(), 32);

  std::array<std::uint8_t, 192> ikm{};
  std::array<std::uint8_t, 32> master{};
  Wiped<std::array<std::uint8_t, 192>> wipe_ikm{ikm};
  Wiped<std::array<std::uint8_t, 32>> wipe_master{master};
  std::copy(ee.begin(), ee.end(), ikm.begin());
  std::copy(se.begin(), se.end(), ikm.begin() + 64);
  std::copy(es.begin(), es.end(), ikm.begin() + 128);
  crypto_generichash(master.data(), 32, ikm.data(), ikm.size(), out.transcript.data(), 32);
  crypto_kdf_derive_from_key(out.engineer_to_agent.data(), 32, kKeyIdEngineerToAgent, kKdfContext, master.data());
  crypto_kdf_derive_from_key(out.agent_to_engineer.data(), 32, kKeyIdAgentToEngineer, kKdfContext, master.data());
}

// One type byte and the 32-byte transcript, 33 bytes in all. Both sides send the same plaintext,
// but each under its own direction's key.
std::string ConfirmPlaintext(const Keys& keys) {
  std::string p(1, static_cast<char>(kConfirmType));
  p += Chars(keys.transcript);
  return p;
}

// Encrypts one plaintext into a whole record (header and ciphertext).
std::string Seal(Stream& push, std::string_view plaintext, std::uint8_t tag) {
  // The header states the ciphertext's length, not the plaintext's: a 33-byte confirmation with
  // the cipher's 17 bytes of overhead gives n = 50.
  const std::size_t n = plaintext.size() + kRecordOverheadBytes;
  std::string record = RecordHeader(n);
  record.resize(kRecordHeaderBytes + n);
  crypto_secretstream_xchacha20poly1305_push(&push,
                                             reinterpret_cast<unsigned char*>(record.data() + kRecordHeaderBytes),
                                             nullptr, U8(plaintext), plaintext.size(), nullptr, 0, tag);
  return record;
}

// Decrypts one record's ciphertext; none when it does not authenticate under the stream.
std::optional<std::string> Open(Stream& pull, std::string_view ciphertext, std::uint8_t& tag) {
  // The ciphertext must be at least kRecordOverheadBytes long, or this subtraction wraps round.
  std::string plain(ciphertext.size() - kRecordOverheadBytes, '\0');
  unsigned long long n = 0;
  if (crypto_secretstream_xchacha20poly1305_pull(&pull, reinterpret_cast<unsigned char*>(plain.data()), &n, &tag,
                                                 U8(ciphertext), ciphertext.size(), nullptr, 0) != 0) {
    return std::nullopt;
  }
  plain.resize(static_cast<std::size_t>(n));
  return plain;
}

// A plain integer fits the atomic last_sent; Receive turns it back into a time point.
std::int64_t Ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

}  // namespace

struct SecureChannel::Impl {
  std::shared_ptr<ByteStream> stream;
  Settings settings;

  // Guards push and send_done. A plain mutex polled with try_lock where a wait must be bounded: the
  // timed mutex's wait is invisible to ThreadSanitizer (pthread_mutex_clocklock), which then
  // reports the data it guards as racing.
  std::mutex send_mu;
  // Holds the sending key and the running nonce. Sealing and writing must happen under one lock,
  // or two threads could send records in another order than they were sealed.
  Stream push{};
  bool send_done = false;  // the final record went out, or a write failed

  // The receiving thread's own.
  Stream pull{};
  // Filled from the handshake on, so message bytes that arrive right behind the peer's
  // confirmation are kept for Receive.
  RecordReader reader;
  Clock::time_point last_received;
  bool receive_done = false;

  // Written under send_mu but read by Receive without it, hence atomic.
  std::atomic<std::int64_t> last_sent{0};
  // Set by Close and by a failure in either direction. It stops Send and Receive, but not
  // SendLocked, which Close still needs for the end message.
  std::atomic<bool> closed{false};

  // Pacing. agent: this is the agent's side. sent_bytes (under send_mu) counts every record
  // written; pings_sent is the next ping's id, written under send_mu and read by the receiving
  // thread, whose pongs_received is the id the next pong must carry.
  bool agent = false;
  std::shared_ptr<Congestion> congestion;
  std::uint64_t sent_bytes = 0;
  std::atomic<std::uint32_t> pings_sent{0};
  std::uint32_t pongs_received = 0;

  ~Impl() {
    sodium_memzero(&push, sizeof push);
    sodium_memzero(&pull, sizeof pull);
  }

  // Under send_mu.
  Result<void> SendLocked(std::string_view plaintext, std::uint8_t tag, std::chrono::milliseconds timeout) {
    if (send_done) return Fail("live: channel ended");
    const std::string record = Seal(push, plaintext, tag);
    if (tag == crypto_secretstream_xchacha20poly1305_TAG_FINAL) send_done = true;
    if (auto w = stream->Write(record, timeout); !w) {
      send_done = true;
      closed = true;
      stream->Close();
      return Fail(Error::Wrap("live: send", w.error()));
    }
    sent_bytes += record.size();
    last_sent = Ticks(Clock::now());
    return {};
  }

  // The receiving thread's part of pacing: answers a ping on the engineer's side, times a pong on
  // the agent's. An error ends the channel.
  Result<void> OnPing(std::uint32_t id) {
    if (agent) return Fail("live: a ping from the engineer");
    std::lock_guard lock(send_mu);
    if (closed) return Fail("live: channel ended");
    return SendLocked(*EncodeMessage(Pong{id}), crypto_secretstream_xchacha20poly1305_TAG_MESSAGE,
                      settings.write_timeout);
  }
  Result<void> OnPong(std::uint32_t id) {
    if (!agent) return Fail("live: a pong from the agent");
    if (id != pongs_received || pongs_received == pings_sent.load()) return Fail("live: a pong that answers no ping");
    ++pongs_received;
    if (congestion) congestion->Answered(Clock::now());
    return {};
  }

  // Ends the channel after a receiving failure.
  std::unexpected<Error> Broken(Error e) {
    receive_done = true;
    closed = true;
    stream->Close();
    return Fail(std::move(e));
  }
};

SecureChannel::SecureChannel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A moved-from channel has no impl_, and the methods do not check for that: it may only be
// destroyed or assigned to.
SecureChannel::SecureChannel(SecureChannel&&) noexcept = default;
SecureChannel& SecureChannel::operator=(SecureChannel&& other) noexcept {
  if (this != &other) {
    // The channel being replaced is ended first, so its peer gets an end message rather than a
    // bare disconnect.
    if (impl_) Close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
SecureChannel::~SecureChannel() {
  if (impl_) Close();
}

Result<void> SecureChannel::Send(const Message& message) {
  // An end needs the final tag, which this path never sets; the peer would reject it as a broken
  // channel.
  if (std::holds_alternative<End>(message)) return Fail("live: end the channel with Close");
  auto plaintext = EncodeMessage(message);
  if (!plaintext) return Fail(plaintext.error());
  Impl& c = *impl_;
  std::lock_guard lock(c.send_mu);
  // Checked under the lock: a Send that was waiting when Close began gives up here at once, which
  // leaves the mutex to Close.
  if (c.closed) return Fail("live: channel ended");
  return c.SendLocked(*plaintext, crypto_secretstream_xchacha20poly1305_TAG_MESSAGE, c.settings.write_timeout);
}

Result<void> SecureChannel::SendPing() {
  Impl& c = *impl_;
  if (!c.congestion) return Fail("live: this channel does not pace");
  std::lock_guard lock(c.send_mu);
  if (c.closed) return Fail("live: channel ended");
  const std::string plaintext = *EncodeMessage(Ping{c.pings_sent.load()});
  // Told before the write, so that however soon the answer comes it finds its ping; the time the
  // write waits for room in the stream is queueing too.
  c.congestion->Pinged(c.sent_bytes + kRecordHeaderBytes + plaintext.size() + kRecordOverheadBytes, Clock::now());
  ++c.pings_sent;
  return c.SendLocked(plaintext, crypto_secretstream_xchacha20poly1305_TAG_MESSAGE, c.settings.write_timeout);
}

std::shared_ptr<Congestion> SecureChannel::Pacing() const { return impl_->congestion; }

Result<Message> SecureChannel::Receive() {
  Impl& c = *impl_;
  std::string chunk;
  for (;;) {
    if (c.receive_done || c.closed) return Fail("live: channel ended");
    auto record = c.reader.Next();
    if (!record) return c.Broken(record.error());
    if (*record) {
      std::uint8_t tag = 0;
      auto plaintext = Open(c.pull, **record, tag);
      // Changed, cut, replayed or reordered bytes all fail here: the stream counts its nonces.
      if (!plaintext) return c.Broken(Error("live: a message did not decrypt"));
      auto message = DecodeMessage(*plaintext);
      if (!message) return c.Broken(message.error());
      const bool is_end = std::holds_alternative<End>(*message);
      const bool is_final = tag == crypto_secretstream_xchacha20poly1305_TAG_FINAL;
      if (is_end != is_final) return c.Broken(Error("live: an end must be the final message, and only an end"));
      if (!is_final && tag != crypto_secretstream_xchacha20poly1305_TAG_MESSAGE) {
        return c.Broken(Error("live: unexpected stream tag"));
      }
      if (is_end) {
        c.receive_done = true;
        return message;
      }
      if (std::holds_alternative<KeepAlive>(*message)) continue;
      if (const auto* ping = std::get_if<Ping>(&*message)) {
        if (auto answered = c.OnPing(ping->id); !answered) return c.Broken(answered.error());
        continue;
      }
      if (const auto* pong = std::get_if<Pong>(&*message)) {
        if (auto timed = c.OnPong(pong->id); !timed) return c.Broken(timed.error());
        continue;
      }
      return message;
    }

    const auto now = Clock::now();
    const auto silent_until = c.last_received + c.settings.silence_limit;
    auto quiet_until = Clock::time_point(Clock::duration(c.last_sent.load())) + c.settings.keepalive_interval;
    if (now >= quiet_until) {
      // A sender busy with a record is not quiet: then no keep-alive is needed.
      std::unique_lock lock(c.send_mu, std::try_to_lock);
      if (lock.owns_lock() && !c.closed) {
        static const std::string keepalive = *EncodeMessage(KeepAlive{});
        if (auto sent =
                c.SendLocked(keepalive, crypto_secretstream_xchacha20poly1305_TAG_MESSAGE, c.settings.write_timeout);
            !sent) {
          c.receive_done = true;
          return Fail(sent.error());
        }
      }
      quiet_until = Clock::now() + c.settings.keepalive_interval;
    }

    if (chunk.empty()) chunk.resize(kReadChunkBytes);
    // Past the silence limit this still looks once: bytes may have waited while nobody received.
    auto n = c.stream->Read(chunk, Left(std::min(silent_until, quiet_until)));
    if (c.closed) return c.Broken(Error("live: channel closed"));
    if (!n && n.error().Is(std::errc::timed_out)) {
      if (Clock::now() < silent_until) continue;
      return c.Broken(Error(fmt::format("live: peer silent for {} ms", c.settings.silence_limit.count()),
                            std::make_error_code(std::errc::timed_out)));
    }
    if (!n) return c.Broken(Error::Wrap("live: receive", n.error()));
    if (*n == 0) return c.Broken(Error("live: the peer closed the connection without ending the channel"));
    c.last_received = Clock::now();
    c.reader.Append(std::string_view(chunk.data(), *n));
  }
}

void SecureChannel::Close(EndReason reason) {
  Impl& c = *impl_;
  // The first caller does the work and later ones return at once. The same holds after a failure,
  // which has set closed and closed the stream already.
  if (c.closed.exchange(true)) return;
  std::unique_lock lock(c.send_mu, std::defer_lock);
  // The wait for the lock and the write of the end message are each bounded by kCloseGrace, so a
  // stuck peer holds Close up for about two seconds at most.
  const auto give_up = Clock::now() + kCloseGrace;
  while (!lock.try_lock() && Clock::now() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (lock.owns_lock() && !c.send_done) {
    const std::string end = *EncodeMessage(End{reason});
    (void)c.SendLocked(end, crypto_secretstream_xchacha20poly1305_TAG_FINAL,
                       std::min(c.settings.write_timeout, std::chrono::milliseconds(kCloseGrace)));
  }
  // Without the lock, this is what makes the Send still in progress return, and the peer sees a
  // disconnect with no end message.
  c.stream->Close();
}

namespace {

std::unique_ptr<SecureChannel::Impl> NewImpl(std::shared_ptr<ByteStream> stream, const Settings& settings) {
  auto impl = std::make_unique<SecureChannel::Impl>();
  impl->stream = std::move(stream);
  impl->settings = settings;
  return impl;
}

// Reads the peer's confirmation record and checks it against the transcript.
Result<void> CheckConfirm(SecureChannel::Impl& impl, const Keys& keys, Clock::time_point deadline,
                          std::string_view who) {
  auto record = ReadRecord(*impl.stream, impl.reader, deadline);
  if (!record) return Fail(record.error());
  std::uint8_t tag = 0;
  auto plaintext = Open(impl.pull, *record, tag);
  const std::string want = ConfirmPlaintext(keys);
  if (!plaintext || tag != crypto_secretstream_xchacha20poly1305_TAG_MESSAGE ||
      !base::ConstantTimeEqual(*plaintext, want)) {
    return Fail(fmt::format("live: handshake: key confirmation failed: {}", who));
  }
  return {};
}

SecureChannel Ready(std::unique_ptr<SecureChannel::Impl> impl) {
  const auto now = Clock::now();
  impl->last_received = now;
  impl->last_sent = Ticks(now);
  return SecureChannel(std::move(impl));
}

// The hello's magic and version.
bool HasMagic(std::string_view hello) { return std::equal(kMagic.begin(), kMagic.end(), U8(hello)); }

PublicKey KeyAt(std::string_view bytes, std::size_t at) {
  PublicKey k{};
  std::copy_n(U8(bytes) + at, 32, k.begin());
  return k;
}

std::uint16_t U16At(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>((U8(bytes)[at] << 8) | U8(bytes)[at + 1]);
}

// Closes the stream when the handshake fails.
template <class T>
Result<T> ClosingOnFailure(ByteStream& stream, Result<T> r) {
  // Covers every early return of the handshake in one place, so Accept and Open can simply return
  // their errors.
  if (!r) stream.Close();
  return r;
}

Result<SecureChannel> Accept(std::shared_ptr<ByteStream> stream, const rbac::RoleToken& token, const AgentIdentity& me,
                             std::string_view ok_line, const Settings& settings) {
  if (auto r = base::EnsureSodium(); !r) return Fail(r.error());
  auto named = EngineerKeyFromScope(token.scope);
  if (!named) return Fail(Error::Wrap("live: this token cannot open a live channel", named.error()));
  if (me.statement.empty() || me.statement.size() > rbac::kMaxAgentStatementBytes) {
    return Fail("live: this computer has no statement from the portal to show the engineer");
  }
  const auto deadline = Clock::now() + settings.handshake_timeout;
  auto impl = NewImpl(std::move(stream), settings);
  impl->agent = true;
  if (settings.pacing) impl->congestion = std::make_shared<Congestion>();
  ByteStream& s = *impl->stream;

  // 1. The engineer's hello.
  auto hello = ReadRaw(s, impl->reader, deadline, kEngineerHelloBytes);
  if (!hello) return Fail(hello.error());
  if (!HasMagic(*hello)) return Fail("live: handshake: not a live channel hello, or another version");
  Transcript t;
  t.engineer_eph = KeyAt(*hello, kMagic.size());
  t.engineer_static = KeyAt(*hello, kMagic.size() + 32);
  // Only a courtesy: the key exchange below fails anyway for anyone without the named secret key.
  if (t.engineer_static != *named) return Fail("live: handshake: the engineer's key is not the one the token names");

  // 2. Our ephemeral key and the three exchanges, as the server side of crypto_kx.
  std::array<std::uint8_t, 32> agent_secret{};
  Wiped<std::array<std::uint8_t, 32>> wipe_secret{agent_secret};
  crypto_kx_keypair(t.agent_eph.data(), agent_secret.data());
  t.agent_static = me.keys.public_key;
  Exchange ee{}, se{}, es{};
  Wiped<Exchange> wipe_ee{ee}, wipe_se{se}, wipe_es{es};
  // The server's tx is the client's rx: each result is written in the client's order.
  if (crypto_kx_server_session_keys(ee.data() + 32, ee.data(), t.agent_eph.data(), agent_secret.data(),
                                    t.engineer_eph.data()) != 0 ||
      crypto_kx_server_session_keys(se.data() + 32, se.data(), t.agent_eph.data(), agent_secret.data(),
                                    t.engineer_static.data()) != 0 ||
      crypto_kx_server_session_keys(es.data() + 32, es.data(), me.keys.public_key.data(), me.keys.secret_key.data(),
                                    t.engineer_eph.data()) != 0) {
    return Fail("live: handshake: the engineer's keys are unusable");
  }
  sodium_memzero(agent_secret.data(), agent_secret.size());
  t.nonce = token.nonce;
  t.device_code = me.device_code;
  t.ok_line = ok_line;
  t.statement = me.statement;
  Keys keys;
  Derive(ee, se, es, t, keys);

  // 2-3. Our hello with our static key, our stream's header and the portal's statement, and our
  // confirmation.
  std::array<std::uint8_t, kHeaderBytes> header{};
  crypto_secretstream_xchacha20poly1305_init_push(&impl->push, header.data(), keys.agent_to_engineer.data());
  std::string out(Chars(kMagic));
  out += Chars(t.agent_eph);
  out += Chars(t.agent_static);
  out += Chars(header);
  out += static_cast<char>(me.statement.size() >> 8);
  out += static_cast<char>(me.statement.size() & 0xff);
  out += me.statement;
  out += Seal(impl->push, ConfirmPlaintext(keys), crypto_secretstream_xchacha20poly1305_TAG_MESSAGE);
  if (auto w = s.Write(out, Left(deadline)); !w) return Fail(Error::Wrap("live: handshake", w.error()));

  // 4-5. The engineer's stream header and confirmation.
  auto their_header = ReadRaw(s, impl->reader, deadline, kHeaderBytes);
  if (!their_header) return Fail(their_header.error());
  if (crypto_secretstream_xchacha20poly1305_init_pull(&impl->pull, U8(*their_header), keys.engineer_to_agent.data()) !=
      0) {
    return Fail("live: handshake: bad stream header");
  }
  if (auto confirmed = CheckConfirm(*impl, keys, deadline,
                                    "the engineer does not hold the key the token names, or the exchange was altered");
      !confirmed) {
    return Fail(confirmed.error());
  }
  return Ready(std::move(impl));
}

Result<SecureChannel> Open(std::shared_ptr<ByteStream> stream, const EngineerKeyPair& keys_in, std::string_view nonce,
                           const AgentExpectation& expect, const Settings& settings) {
  if (auto r = base::EnsureSodium(); !r) return Fail(r.error());
  const auto deadline = Clock::now() + settings.handshake_timeout;
  auto impl = NewImpl(std::move(stream), settings);
  ByteStream& s = *impl->stream;

  // 1. Our hello.
  Transcript t;
  std::array<std::uint8_t, 32> engineer_secret{};
  Wiped<std::array<std::uint8_t, 32>> wipe_secret{engineer_secret};
  crypto_kx_keypair(t.engineer_eph.data(), engineer_secret.data());
  t.engineer_static = keys_in.public_key;
  std::string hello(Chars(kMagic));
  hello += Chars(t.engineer_eph);
  hello += Chars(keys_in.public_key);
  if (auto w = s.Write(hello, Left(deadline)); !w) return Fail(Error::Wrap("live: handshake", w.error()));

  // 2. The agent's hello, and the portal's word that its key is the device we asked for.
  auto reply = ReadRaw(s, impl->reader, deadline, kAgentHelloBytes);
  if (!reply) return Fail(reply.error());
  if (!HasMagic(*reply)) return Fail("live: handshake: not a live channel hello, or another version");
  const std::size_t statement_bytes = U16At(*reply, kAgentHelloBytes - 2);
  if (statement_bytes == 0 || statement_bytes > rbac::kMaxAgentStatementBytes) {
    return Fail("live: handshake: this is not the computer asked for: it shows no statement from the portal");
  }
  auto statement = ReadRaw(s, impl->reader, deadline, statement_bytes);
  if (!statement) return Fail(statement.error());
  t.agent_eph = KeyAt(*reply, kMagic.size());
  t.agent_static = KeyAt(*reply, kMagic.size() + 32);
  if (auto vouched = rbac::CheckAgentStatement(expect.portal_public_key_b64, *statement, expect.device_code,
                                               t.agent_static, rbac::SystemNow());
      !vouched) {
    return Fail(Error::Wrap("live: handshake: this is not the computer asked for", vouched.error()));
  }

  Exchange ee{}, se{}, es{};
  Wiped<Exchange> wipe_ee{ee}, wipe_se{se}, wipe_es{es};
  if (crypto_kx_client_session_keys(ee.data(), ee.data() + 32, t.engineer_eph.data(), engineer_secret.data(),
                                    t.agent_eph.data()) != 0 ||
      crypto_kx_client_session_keys(se.data(), se.data() + 32, keys_in.public_key.data(), keys_in.secret_key.data(),
                                    t.agent_eph.data()) != 0 ||
      crypto_kx_client_session_keys(es.data(), es.data() + 32, t.engineer_eph.data(), engineer_secret.data(),
                                    t.agent_static.data()) != 0) {
    return Fail("live: handshake: the agent's key is unusable");
  }
  sodium_memzero(engineer_secret.data(), engineer_secret.size());
  t.nonce = nonce;
  t.device_code = expect.device_code;
  t.ok_line = expect.ok_line;
  t.statement = *statement;
  Keys keys;
  Derive(ee, se, es, t, keys);
  if (crypto_secretstream_xchacha20poly1305_init_pull(&impl->pull, U8(*reply) + kMagic.size() + 64,
                                                      keys.agent_to_engineer.data()) != 0) {
    return Fail("live: handshake: bad stream header");
  }

  // 3. The agent's confirmation first: it shows the agent holds the vouched key's secret half, and
  // nothing keyed goes to a peer that has not shown it.
  if (auto confirmed = CheckConfirm(
          *impl, keys, deadline, "the agent does not hold the key the portal vouched for, or the exchange was altered");
      !confirmed) {
    return Fail(confirmed.error());
  }

  // 4-5. Our stream header and confirmation.
  std::array<std::uint8_t, kHeaderBytes> header{};
  crypto_secretstream_xchacha20poly1305_init_push(&impl->push, header.data(), keys.engineer_to_agent.data());
  std::string out(Chars(header));
  out += Seal(impl->push, ConfirmPlaintext(keys), crypto_secretstream_xchacha20poly1305_TAG_MESSAGE);
  if (auto w = s.Write(out, Left(deadline)); !w) return Fail(Error::Wrap("live: handshake", w.error()));
  return Ready(std::move(impl));
}

}  // namespace

Result<SecureChannel> AcceptChannel(std::shared_ptr<ByteStream> stream, const rbac::RoleToken& token,
                                    const AgentIdentity& me, std::string_view ok_line, const Settings& settings) {
  return ClosingOnFailure(*stream, Accept(stream, token, me, ok_line, settings));
}

Result<SecureChannel> OpenChannel(std::shared_ptr<ByteStream> stream, const EngineerKeyPair& keys,
                                  std::string_view nonce, const AgentExpectation& expect, const Settings& settings) {
  return ClosingOnFailure(*stream, Open(stream, keys, nonce, expect, settings));
}

}  // namespace varnolt::live
