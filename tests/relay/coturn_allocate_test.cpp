// The message layer against a real relay: coturn answers an Allocate for a TCP allocation with the
// challenge (401 with REALM and NONCE), takes the retry signed with the long-term key of a
// time-limited credential minted from its secret, and refuses one from another secret or past its
// expiry.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "src/relay/credentials.h"
#include "src/relay/stun.h"
#include "tests/support/coturn.h"

namespace varnolt::relay {
namespace {

// One TCP connection to the relay; messages framed by their headers, each exchange bounded.
class Connection {
 public:
  explicit Connection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // The limit holds for each recv: a silent relay makes recv return -1 after five seconds, which
    // Exchange turns into an error instead of hanging the test.
    timeval limit{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // A constructor cannot return a Result, so the outcome is kept for Connected(), which the test
    // asserts before its first Exchange.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Connection() { ::close(fd_); }
  bool Connected() const { return connected_; }

  // Writes one request and blocks until one whole answer has arrived. The empty default key goes
  // with requests whose integrity flag is unset; a signed request needs the key of the same
  // credential whose username it carries.
  Result<Message> Exchange(const Message& request, std::span<const std::uint8_t> key = {}) {
    auto wire = WriteMessage(request, key);
    if (!wire) return Fail(wire.error());
    if (::send(fd_, wire->data(), wire->size(), 0) != static_cast<ssize_t>(wire->size())) return Fail("test: send");
    std::vector<std::uint8_t> in;
    for (;;) {
      // There are three outcomes: an error when the bytes cannot be framed, an empty optional
      // while too few have arrived to tell the size, and otherwise the full size of the message.
      // TCP may split an answer anywhere, so the loop reads on until that size is reached.
      auto size = FramedSize(in);
      if (!size) return Fail(size.error());
      if (*size && in.size() >= **size) {
        // The raw bytes are kept because the signature is checked over the wire form, not over the
        // parsed Message.
        last_ = in;
        return ReadMessage(in);
      }
      std::uint8_t chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      // Zero means that the relay closed the connection and a negative value an error or the time
      // limit; the caller gets the same error for both.
      if (n <= 0) return Fail("test: the relay sent no answer");
      in.insert(in.end(), chunk, chunk + n);
    }
  }
  const std::vector<std::uint8_t>& LastWire() const { return last_; }

 private:
  int fd_;
  bool connected_ = false;
  std::vector<std::uint8_t> last_;
};

// Builds the same unsigned Allocate each time but for its transaction id, whose bytes count up
// from the seed: seed 21 gives 21, 22, 23 and so on. The caller adds the credential's attributes
// and sets integrity for the signed retry.
Message AllocateRequest(std::uint8_t seed) {
  Message m;
  m.method = Method::kAllocate;
  m.type_class = Class::kRequest;
  for (std::size_t i = 0; i < m.transaction.size(); ++i) m.transaction[i] = static_cast<std::uint8_t>(seed + i);
  m.AddRequestedTransport(kTransportTcp);
  m.fingerprint = true;
  return m;
}

// The span only points into the string, so the string must outlive every use of it.
std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A negative duration gives a time in the past, which is how the expired credential is made.
std::int64_t UnixIn(std::chrono::seconds from_now) {
  return std::chrono::duration_cast<std::chrono::seconds>(
             (std::chrono::system_clock::now() + from_now).time_since_epoch())
      .count();
}

TEST(CoturnAllocate, ATimeLimitedCredentialFromTheRelaysSecretGetsATcpAllocation) {
  const std::string secret = "secret-of-this-run";
  varnolt::testing::Coturn relay(secret);
  ASSERT_TRUE(relay.Up()) << relay.Log();

  struct Case {
    const char* name;
    std::string secret;
    std::chrono::seconds lifetime;
    bool allocated;
  };
  const std::vector<Case> cases = {
      {"minted from its secret", secret, std::chrono::minutes(5), true},
      {"minted from another secret", "another secret", std::chrono::minutes(5), false},
      {"past its expiry", secret, -std::chrono::seconds(5), false},
  };
  // Every request moves the seed on by 20. STUN's transaction ids are 12 bytes long, so the ranges
  // never overlap (1 to 12, then 21 to 32), and the sixth request ends at 112, well within a byte.
  std::uint8_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn(relay.Port());
    ASSERT_TRUE(conn.Connected());
    // Unsigned first: the relay's challenge.
    auto challenge = conn.Exchange(AllocateRequest(seed));
    seed += 20;
    ASSERT_TRUE(challenge.has_value()) << challenge.error().Text();
    EXPECT_EQ(challenge->type_class, Class::kError);
    ASSERT_TRUE(challenge->Error().has_value());
    EXPECT_EQ(challenge->Error()->code, 401);
    // Both values exist only in the challenge, so the unsigned request has to come first: the
    // realm goes into the key and the nonce must be sent back in the retry.
    const auto realm = challenge->Text(attr::kRealm);
    const auto nonce = challenge->Text(attr::kNonce);
    ASSERT_TRUE(realm && nonce);
    EXPECT_EQ(*realm, varnolt::testing::Coturn::kRealm);

    auto credential = MintTimeLimitedCredential(Bytes(c.secret), UnixIn(c.lifetime), "S-test");
    ASSERT_TRUE(credential.has_value()) << credential.error().Text();
    // The key is derived from the username, realm and password together, so the username and realm
    // added to the request below must be the very same ones.
    auto key = LongTermKey(credential->username, *realm, credential->password);
    ASSERT_TRUE(key.has_value());
    // The retry is a new transaction with its own id, not the first request sent again.
    Message signed_request = AllocateRequest(seed);
    seed += 20;
    signed_request.AddText(attr::kUsername, credential->username);
    signed_request.AddText(attr::kRealm, *realm);
    signed_request.AddText(attr::kNonce, *nonce);
    signed_request.integrity = true;
    auto answer = conn.Exchange(signed_request, *key);
    ASSERT_TRUE(answer.has_value()) << answer.error().Text();
    // Ties the answer to the retry and not to the challenge exchange that went before it on the
    // same connection.
    EXPECT_EQ(answer->transaction, signed_request.transaction);
    // A wrong secret and a passed expiry look alike from outside: both come back as another 401,
    // although the nonce is fresh.
    if (!c.allocated) {
      EXPECT_EQ(answer->type_class, Class::kError);
      ASSERT_TRUE(answer->Error().has_value());
      EXPECT_EQ(answer->Error()->code, 401);
      continue;
    }
    ASSERT_EQ(answer->type_class, Class::kSuccess) << (answer->Error() ? answer->Error()->reason : "");
    // LastWire holds only the latest answer, so this check must come before any further Exchange
    // on the connection.
    EXPECT_TRUE(VerifyIntegrity(conn.LastWire(), *key).has_value()) << "the relay signs its answer with our key";
    auto relayed = answer->XorAddress(attr::kXorRelayedAddress);
    ASSERT_TRUE(relayed.has_value());
    // The relay runs on loopback, so the address is known beforehand while the port is the relay's
    // choice and can only be checked for being set.
    EXPECT_EQ(relayed->ip, (std::vector<std::uint8_t>{127, 0, 0, 1}));
    EXPECT_NE(relayed->port, 0);
    ASSERT_TRUE(answer->Lifetime().has_value());
    EXPECT_GT(*answer->Lifetime(), 0u);
  }
}

}  // namespace
}  // namespace varnolt::relay
