// The Schannel engine on its own, without a server: what it writes first, and what it makes of
// answers that are not a TLS server's. (The handshake with real servers is tests/wine/relay_tls_test.cpp.)
#ifdef _WIN32
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "src/relay/tls_engine.h"

namespace varnolt::relay {
namespace {

std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(SchannelEngine, StartsWithAClientHelloAndSendsNothingBeforeTheHandshake) {
  auto engine = NewTlsEngine({"relay.varnolt.test", ""});
  ASSERT_TRUE(engine.has_value()) << engine.error().Text();
  const std::string hello = (*engine)->TakeOutgoing();
  ASSERT_GE(hello.size(), 5u);
  EXPECT_EQ(static_cast<std::uint8_t>(hello[0]), 22) << "a handshake record";
  EXPECT_EQ(static_cast<std::uint8_t>(hello[5]), 1) << "a ClientHello";
  EXPECT_TRUE((*engine)->TakeOutgoing().empty()) << "taken once";
  EXPECT_FALSE((*engine)->HandshakeDone());
  auto sent = (*engine)->Send(Bytes("too early"));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().Text(), "relay: tls: application data before the handshake is done");
  EXPECT_TRUE((*engine)->TakeOutgoing().empty());

  EXPECT_FALSE(NewTlsEngine({"", ""}).has_value()) << "a name to check is required";
}

TEST(SchannelEngine, AnAnswerThatIsNoTlsServersEndsTheConnectionWithAnError) {
  const std::string cases[] = {
      "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n",  // a web server or proxy
      std::string("\x15\x03\x03\x00\x02\x02\x28", 7),           // a fatal handshake_failure alert
      std::string("\x16\x03\x03\x00\x04\x02\x00\x00\x00", 9),   // a ServerHello with nothing in it
  };
  for (const std::string& answer : cases) {
    auto engine = NewTlsEngine({"relay.varnolt.test", ""});
    ASSERT_TRUE(engine.has_value());
    (*engine)->TakeOutgoing();
    auto got = (*engine)->Received(Bytes(answer));
    ASSERT_FALSE(got.has_value()) << "answer of " << answer.size() << " bytes";
    EXPECT_EQ(got.error().Text().rfind("relay: tls: ", 0), 0u) << got.error().Text();
    EXPECT_EQ(got.error().Text().find("not trusted"), std::string::npos) << got.error().Text();
    EXPECT_FALSE((*engine)->HandshakeDone());
    // The connection stays failed: more bytes give the same error.
    auto again = (*engine)->Received(Bytes(answer));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().Text(), got.error().Text());
  }
}

TEST(SchannelEngine, AHandshakeRecordInPiecesWaitsForTheRest) {
  auto engine = NewTlsEngine({"relay.varnolt.test", ""});
  ASSERT_TRUE(engine.has_value());
  (*engine)->TakeOutgoing();
  // The first bytes of a record announcing 64 bytes: nothing to do yet, and no error.
  EXPECT_TRUE((*engine)->Received(Bytes(std::string("\x16\x03\x03\x00\x40\x02", 6))).has_value());
  EXPECT_TRUE((*engine)->TakeOutgoing().empty());
  EXPECT_FALSE((*engine)->HandshakeDone());
}

}  // namespace
}  // namespace varnolt::relay
#endif  // _WIN32
