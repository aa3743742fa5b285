// The TURN client against a real coturn of the test's own, as the product uses it: the engineer's
// side allocates, permits and accepts; the agent's side allocates, permits and connects to the
// engineer's relayed address; both then hold a data connection through the relay.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/relay/client.h"
#include "src/relay/credentials.h"
#include "tests/support/capture_logger.h"
#include "tests/support/coturn.h"

namespace varnolt::relay {
namespace {

using namespace std::chrono_literals;
using varnolt::testing::Coturn;
using varnolt::testing::CoturnOptions;

const Address kLoopback{{127, 0, 0, 1}, 0};

std::string Joined(const varnolt::testing::CaptureLogger& log) {
  std::string out;
  for (const auto& line : log.Lines()) out += line + "\n";
  return out;
}

std::int64_t UnixIn(std::chrono::seconds from_now) {
  return std::chrono::duration_cast<std::chrono::seconds>(
             (std::chrono::system_clock::now() + from_now).time_since_epoch())
      .count();
}

ClientOptions OptionsFor(const Coturn& relay, std::string_view secret, std::chrono::seconds valid = 10min) {
  const std::string s(secret);
  auto credential =
      MintTimeLimitedCredential({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}, UnixIn(valid), "S-test");
  ClientOptions o;
  o.server = {"127.0.0.1", relay.Port(), Coturn::kTlsName, true};
  o.username = credential->username;
  o.password = credential->password;
  o.ca_file = relay.CaFile();
  o.step_timeout = 5s;
  return o;
}

// Reads exactly n bytes (or what comes before the end or an error).
std::string ReadAll(DataStream& s, std::size_t n) {
  std::string out;
  char chunk[65536];
  while (out.size() < n) {
    auto got = s.Read(chunk, 10s);
    if (!got || *got == 0) break;
    out.append(chunk, *got);
  }
  return out;
}

std::string Pattern(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  unsigned x = seed;
  for (char& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return out;
}

// Two allocations on one relay joined by a Connect and an Accept, as the agent and the engineer.
struct Pair {
  std::unique_ptr<Allocation> engineer;
  std::unique_ptr<Allocation> agent;
  std::shared_ptr<DataStream> agent_stream;
  std::shared_ptr<DataStream> engineer_stream;
  Address seen_peer;
};

TEST(RelayClient, TwoAllocationsOverTlsCarryBytesBothWaysAndSeeTheOtherSideClose) {
  const std::string secret = "secret-of-this-run";
  Coturn relay(secret, CoturnOptions{.tls = true});
  ASSERT_TRUE(relay.Up()) << relay.Log();

  varnolt::testing::CaptureLogger log;
  auto engineer_options = OptionsFor(relay, secret);
  engineer_options.log = &log;
  auto engineer = Allocation::Open(engineer_options);
  ASSERT_TRUE(engineer.has_value()) << engineer.error().Text() << "\n" << relay.Log();
  auto agent = Allocation::Open(OptionsFor(relay, secret));
  ASSERT_TRUE(agent.has_value()) << agent.error().Text();
  EXPECT_EQ((*engineer)->Relayed().ip, kLoopback.ip);
  EXPECT_NE((*engineer)->Relayed().port, (*agent)->Relayed().port);

  ASSERT_TRUE((*engineer)->Permit(kLoopback).has_value());
  ASSERT_TRUE((*agent)->Permit(kLoopback).has_value());

  auto accepted = std::async(std::launch::async, [&] { return (*engineer)->Accept(10s); });
  auto connected = (*agent)->Connect((*engineer)->Relayed());
  ASSERT_TRUE(connected.has_value()) << connected.error().Text() << "\n" << relay.Log();
  auto agent_stream = *connected;
  // The agent speaks first, before the engineer's side has bound: the relay keeps it.
  ASSERT_TRUE(agent_stream->Write("first words", 5s).has_value());

  auto got = accepted.get();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_TRUE(got->has_value()) << "no ConnectionAttempt";
  auto engineer_stream = (*got)->stream;
  EXPECT_EQ((*got)->peer, (*agent)->Relayed()) << "the peer is the agent's relayed address";
  EXPECT_EQ(ReadAll(*engineer_stream, 11), "first words");

  // A megabyte each way at once, checked byte for byte.
  const std::string up = Pattern(1 << 20, 1);
  const std::string down = Pattern(1 << 20, 2);
  auto writer_up = std::async(std::launch::async, [&] { return agent_stream->Write(up, 10s); });
  auto writer_down = std::async(std::launch::async, [&] { return engineer_stream->Write(down, 10s); });
  auto reader_up = std::async(std::launch::async, [&] { return ReadAll(*engineer_stream, up.size()); });
  const std::string got_down = ReadAll(*agent_stream, down.size());
  EXPECT_TRUE(writer_up.get().has_value());
  EXPECT_TRUE(writer_down.get().has_value());
  EXPECT_TRUE(reader_up.get() == up);
  EXPECT_TRUE(got_down == down);

  // Closing one side ends the other's stream.
  agent_stream->Close();
  char byte;
  auto end = engineer_stream->Read({&byte, 1}, 10s);
  ASSERT_TRUE(end.has_value()) << end.error().Text();
  EXPECT_EQ(*end, 0u);

  EXPECT_NE(Joined(log).find("relay: allocated 127.0.0.1:"), std::string::npos) << Joined(log);
  EXPECT_EQ(Joined(log).find(engineer_options.password), std::string::npos) << "the password is never logged";
}

}  // namespace
}  // namespace varnolt::relay
