// The client against a scripted relay on loopback (plain TCP), for what a real coturn never does on
// cue: answers out of order or unsigned, a stale nonce, a refused refresh, and the peer's first
// bytes in the very segment that carries the ConnectionBind answer.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/relay/client.h"
#include "src/relay/credentials.h"
#include "src/relay/stun.h"

namespace varnolt::relay {
namespace {

using namespace std::chrono_literals;

// The relay derives its signing key from these three values. The client gets the name and password
// through Options but learns the realm from the 401, so a signed answer verifies only if it used
// the realm it was told.
constexpr const char* kUser = "1900000000:S-test";
constexpr const char* kPassword = "password";
constexpr const char* kRealm = "scripted.test";
// These addresses are only written into messages and compared in the tests; the scripted relay
// opens no socket on either.
const Address kRelayed{{127, 0, 0, 1}, 40000};
const Address kPeer{{127, 0, 0, 1}, 40001};

// The defaults describe a well-behaved relay, and each test changes just the field it is about.
struct Script {
  bool sign = true;              // sign success answers with the user's key
  bool stale_first = false;      // answer the first signed Allocate 438 with a new nonce
  bool noise_first = false;      // before each answer: an unknown indication and a stray answer
  int refresh_error = 0;         // answer Refreshes (lifetime > 0) with this error
  std::string bytes_after_bind;  // sent in the same write as the ConnectionBind answer
};

// Lets a table row or a constructor argument name the one changed field inline while the others
// keep their defaults.
template <class Change>
Script With(Change change) {
  Script s;
  change(s);
  return s;
}

class ScriptedRelay {
 public:
  // Sets up everything the threads read, the port and key_ included, before the acceptor starts,
  // so that those members need no lock afterwards.
  explicit ScriptedRelay(Script script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 8);
    // The socket was bound to port 0, so the kernel chose the port and it has to be read back
    // before Options can hand it out.
    socklen_t n = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    key_ = *LongTermKey(kUser, kRealm, kPassword);
    // Each connection gets its own thread because the client keeps its control connection open
    // while it binds a data connection on a second one.
    acceptor_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept(listener_, nullptr, nullptr);
        // The destructor's shutdown of the listener makes accept fail, and that is how this loop
        // ends.
        if (fd < 0) return;
        std::lock_guard lock(mu_);
        fds_.push_back(fd);
        threads_.emplace_back([this, fd] { Serve(fd); });
      }
    });
  }
  ~ScriptedRelay() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    // Once the acceptor is joined, no further descriptor or thread can be added, so the loops
    // below see the complete lists.
    acceptor_.join();
    std::lock_guard lock(mu_);
    // The shutdown wakes the threads blocked in recv, which then return and can be joined. Holding
    // mu_ meanwhile cannot deadlock, as Serve and Answer take only answer_mu_.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    // Closing waits until the threads are joined; otherwise a descriptor number could be reused
    // while a thread still reads from it.
    for (int fd : fds_) ::close(fd);
  }

  std::uint16_t Port() const { return port_; }

  // A ConnectionAttempt on the first (control) connection.
  void SendAttempt(std::uint32_t id) {
    Message m;
    m.method = Method::kConnectionAttempt;
    m.type_class = Class::kIndication;
    m.transaction.fill(7);
    m.AddConnectionId(id);
    m.AddXorAddress(attr::kXorPeerAddress, kPeer);
    // control_fd_ is -1 until a signed Allocate has succeeded, so SendAttempt may be called only
    // after Allocation::Open has returned an allocation.
    Send(control_fd_.load(), *WriteMessage(m));
  }

  ClientOptions Options() const {
    ClientOptions o;
    o.server = {"127.0.0.1", port_, "", false};
    o.username = kUser;
    o.password = kPassword;
    o.step_timeout = 5s;
    return o;
  }

 private:
  // MSG_NOSIGNAL turns a write to a connection the client has already closed into an error, where
  // a SIGPIPE would end the whole test process.
  static void Send(int fd, const std::vector<std::uint8_t>& bytes) {
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }

  // Cuts the byte stream into messages and answers them in order. Bytes beyond one message stay in
  // the buffer for the next turn, so two requests arriving in one read both get answers.
  void Serve(int fd) {
    std::vector<std::uint8_t> in;
    for (;;) {
      auto size = FramedSize(in);
      if (!size) return;
      if (*size && in.size() >= **size) {
        std::vector<std::uint8_t> wire(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(**size));
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(**size));
        auto m = ReadMessage(wire);
        if (!m) return;
        Answer(fd, *m);
        continue;
      }
      std::uint8_t chunk[4096];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      in.insert(in.end(), chunk, chunk + n);
    }
  }

  // Picks the answer by the first rule that fits: an unsigned request gets the 401 challenge
  // whatever its method, then come the scripted refusals, and the remainder succeeds. Only the
  // presence of a signature is looked at, and the nonce is compared for Allocate alone.
  void Answer(int fd, const Message& request) {
    std::lock_guard lock(answer_mu_);  // the nonce is the relay's, shared by its connections
    Message a;
    a.method = request.method;
    a.transaction = request.transaction;
    a.fingerprint = true;
    std::string after;
    // nonce_ is read when fail is called, so a branch that changes it first sends the new value.
    const auto fail = [&](int code, std::string_view reason) {
      a.type_class = Class::kError;
      a.AddErrorCode(code, reason);
      a.AddText(attr::kRealm, kRealm);
      a.AddText(attr::kNonce, nonce_);
    };
    if (!request.integrity) {
      fail(401, "Unauthorized");
    } else if (request.method == Method::kAllocate) {
      // The exchange from -1 to 1 succeeds once per relay. With stale_first, the Allocate signed
      // under "nonce-1" gets a 438 carrying "nonce-2", and the retry then passes the nonce
      // comparison below.
      int expected = -1;
      if (script_.stale_first && stale_sent_.compare_exchange_strong(expected, 1)) {
        nonce_ = "nonce-2";
        fail(438, "Stale Nonce");
      } else if (request.Text(attr::kNonce) != nonce_) {
        fail(438, "Stale Nonce");
      } else {
        // Stored before the answer goes out, so a test that has seen Open succeed can call
        // SendAttempt at once.
        control_fd_ = fd;
        a.type_class = Class::kSuccess;
        a.AddXorAddress(attr::kXorRelayedAddress, kRelayed);
        a.AddLifetime(600);
      }
    } else if (request.method == Method::kRefresh && script_.refresh_error != 0 && request.Lifetime() != 0u) {
      // A Refresh with lifetime 0 is how TURN releases an allocation. It does not come here but is
      // answered with success below, so closing works even when refreshes are refused.
      fail(script_.refresh_error, "Allocation Mismatch");
    } else if (request.method == Method::kConnectionBind) {
      a.type_class = Class::kSuccess;
      after = script_.bytes_after_bind;
    } else {
      a.type_class = Class::kSuccess;
      if (request.method == Method::kRefresh) a.AddLifetime(*request.Lifetime());
    }
    std::vector<std::uint8_t> out;
    if (script_.noise_first) {
      // The copy is taken before the integrity flag is set, so the stray answer is unsigned, and
      // flipping every bit of one id byte ensures that its transaction differs from the request's.
      Message stray = a;
      stray.transaction[0] ^= 0xff;  // another transaction's answer
      Message indication;
      indication.method = Method::kBinding;
      indication.type_class = Class::kIndication;
      for (const auto& m : {stray, indication}) {
        auto w = *WriteMessage(m);
        out.insert(out.end(), w.begin(), w.end());
      }
    }
    // Errors go out unsigned in every script; the sign field matters for successes only.
    a.integrity = a.type_class == Class::kSuccess && script_.sign;
    auto w = *WriteMessage(a, key_);
    out.insert(out.end(), w.begin(), w.end());
    out.insert(out.end(), after.begin(), after.end());
    Send(fd, out);  // one write: the answer and whatever follows it
  }

  Script script_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  Md5Digest key_{};
  std::mutex answer_mu_;
  std::string nonce_ = "nonce-1";  // guarded by answer_mu_
  std::atomic<int> stale_sent_ = -1;
  std::atomic<int> control_fd_ = -1;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
};

TEST(RelayClientStrict, APeersFirstBytesInTheSegmentOfTheBindAnswerAreTheStreamsFirstBytes) {
  ScriptedRelay relay(With([](Script& s) { s.bytes_after_bind = "hello from the peer"; }));
  auto allocation = Allocation::Open(relay.Options());
  ASSERT_TRUE(allocation.has_value()) << allocation.error().Text();
  EXPECT_EQ((*allocation)->Relayed(), kRelayed);
  relay.SendAttempt(1234);
  auto accepted = (*allocation)->Accept(10s);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().Text();
  ASSERT_TRUE(accepted->has_value());
  EXPECT_EQ((*accepted)->peer, kPeer);
  char buffer[64];
  // The 19 bytes were sent together with the bind answer, so the client has to keep what it read
  // past that answer and return it from the stream.
  auto n = (*accepted)->stream->Read(buffer, 5s);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(std::string(buffer, *n), "hello from the peer");
  // "No limit" as the largest time-out is a wait, not a deadline wrapped into the past; a close
  // from another thread ends it.
  auto stream = (*accepted)->stream;
  auto reader = std::async(std::launch::async, [&] { return stream->Read(buffer, std::chrono::milliseconds::max()); });
  EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout);
  stream->Close();
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  auto closed = reader.get();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().Text(), "relay: the connection is closed");
}

TEST(RelayClientStrict, OpenTakesOnlyItsOwnSignedAnswer) {
  struct Case {
    const char* name;
    Script script;
    std::string error;  // empty: opens
  };
  const std::vector<Case> cases = {
      {"a stale nonce is retried once with the new one", With([](Script& s) { s.stale_first = true; }), ""},
      {"an indication and another transaction's answer are passed over", With([](Script& s) { s.noise_first = true; }),
       ""},
      {"an unsigned success is refused", With([](Script& s) { s.sign = false; }),
       "relay: the relay's answer to the allocation is not signed with the credential's key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRelay relay(c.script);
    auto allocation = Allocation::Open(relay.Options());
    if (c.error.empty()) {
      ASSERT_TRUE(allocation.has_value()) << allocation.error().Text();
      EXPECT_EQ((*allocation)->Relayed(), kRelayed);
      // The noise precedes each answer, not just the one to Allocate, so a granted permission
      // shows that later requests pass over it too.
      EXPECT_TRUE((*allocation)->Permit(kPeer).has_value());
    } else {
      ASSERT_FALSE(allocation.has_value());
      // Only the start is compared, which leaves the client free to add details after it.
      EXPECT_TRUE(allocation.error().Text().starts_with(c.error)) << allocation.error().Text();
    }
  }
}

TEST(RelayClientStrict, ARefusedRefreshIsToldOnceAsTheLoss) {
  ScriptedRelay relay(With([](Script& s) { s.refresh_error = 437; }));
  std::promise<std::string> why;
  std::atomic<int> told = 0;
  auto o = relay.Options();
  o.refresh_interval = 50ms;
  o.on_lost = [&](const Error& e) {
    // A second set_value would throw, so only the first call sets the reason while the counter
    // goes on recording further ones.
    if (told++ == 0) why.set_value(e.Text());
  };
  auto allocation = Allocation::Open(o);
  ASSERT_TRUE(allocation.has_value()) << allocation.error().Text();
  // The loss may come before this line, since the first refresh is due after 50 ms; a promise
  // keeps a value set before its future is taken.
  auto reason = why.get_future();
  ASSERT_EQ(reason.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reason.get(), "relay: the relay refused the refresh (437 Allocation Mismatch)");
  auto after = (*allocation)->Accept(1s);
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(after.error().Text().starts_with("relay: the allocation is lost")) << after.error().Text();
  // Destroying the allocation first means that a second report made during teardown would still be
  // counted below.
  allocation->reset();
  EXPECT_EQ(told.load(), 1);
}

}  // namespace
}  // namespace varnolt::relay
