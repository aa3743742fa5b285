// The TURN client against a real coturn of the test's own, as the product uses it: the engineer's
// side allocates, permits and accepts; the agent's side allocates, permits and connects to the
// engineer's relayed address; both then hold a data connection through the relay.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "src/relay/client.h"
#include "src/relay/credentials.h"
#include "tests/support/capture_logger.h"
#include "tests/support/coturn.h"
#include "tests/support/tinyproxy.h"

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

// Mints a fresh credential and fills in options that open successfully as they stand, which lets a
// test break one thing at a time. A negative validity gives a credential that has already expired.
ClientOptions OptionsFor(const Coturn& relay, std::string_view secret, std::chrono::seconds valid = 10min) {
  const std::string s(secret);
  auto credential =
      MintTimeLimitedCredential({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}, UnixIn(valid), "S-test");
  ClientOptions o;
  // The relay is reached by address, while the name beside it is the one its certificate is
  // checked against.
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
  // A Read returns what has arrived, at most 64 KiB here, so a megabyte takes many turns. The end
  // of the stream, an error or ten silent seconds stops the loop, and the caller's comparison then
  // shows the shortfall.
  while (out.size() < n) {
    auto got = s.Read(chunk, 10s);
    if (!got || *got == 0) break;
    out.append(chunk, *got);
  }
  return out;
}

// Gives the same bytes for the same seed, so a lost, repeated or swapped stretch shows up in the
// comparison. Unsigned arithmetic wraps by definition, and bits 16 to 23 are used because the low
// bits of such a generator repeat quickly. For seed 1 the first state is 0x41C67EA6, which gives
// the byte 0xC6.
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

  // The log is declared before the allocation that holds a pointer to it, so it is destroyed after
  // it.
  varnolt::testing::CaptureLogger log;
  auto engineer_options = OptionsFor(relay, secret);
  engineer_options.log = &log;
  auto engineer = Allocation::Open(engineer_options);
  ASSERT_TRUE(engineer.has_value()) << engineer.error().Text() << "\n" << relay.Log();
  auto agent = Allocation::Open(OptionsFor(relay, secret));
  ASSERT_TRUE(agent.has_value()) << agent.error().Text();
  EXPECT_EQ((*engineer)->Relayed().ip, kLoopback.ip);
  // Both allocations share one IP address, so only the port tells them apart; the later check of
  // the accepted peer relies on that.
  EXPECT_NE((*engineer)->Relayed().port, (*agent)->Relayed().port);

  ASSERT_TRUE((*engineer)->Permit(kLoopback).has_value());
  ASSERT_TRUE((*agent)->Permit(kLoopback).has_value());

  // Accept waits on its own thread so that the attempt can be taken and bound while this thread is
  // still in Connect or Write.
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

  // A megabyte each way, checked byte for byte: one way, then the other. (Both at once with a
  // reader that falls behind can stall coturn 4.6.1's TLS relaying for good: its flow control
  // stops reading both sides. A relay limit, not the client's; the agent's channel paces itself.)
  for (const auto& [from, to, seed] :
       {std::tuple{agent_stream, engineer_stream, 1u}, std::tuple{engineer_stream, agent_stream, 2u}}) {
    const std::string bytes = Pattern(1 << 20, seed);
    // A megabyte can be more than the buffers along the way hold, so writing and reading on one
    // thread could block for good. The init-capture gives the writer its own copy of the shared
    // pointer.
    auto writer = std::async(std::launch::async, [&, from = from] { return from->Write(bytes, 10s); });
    const std::string got_bytes = ReadAll(*to, bytes.size());
    EXPECT_TRUE(writer.get().has_value());
    // The comparison is made inside EXPECT_TRUE so that a failure prints how many leading bytes
    // were right and not two megabytes of pattern.
    EXPECT_TRUE(got_bytes == bytes) << got_bytes.size() << " bytes, the first "
                                    << std::mismatch(got_bytes.begin(), got_bytes.end(), bytes.begin()).first -
                                           got_bytes.begin()
                                    << " right";
  }

  // A read that times out leaves the stream as it was.
  char idle[16];
  // Nothing has been written towards the agent at this point, so the read can only time out. The
  // write and read that follow prove that neither the stream nor its TLS state was harmed.
  auto quiet = agent_stream->Read(idle, 50ms);
  ASSERT_FALSE(quiet.has_value());
  EXPECT_TRUE(quiet.error().Is(std::errc::timed_out)) << quiet.error().Text();
  ASSERT_TRUE(engineer_stream->Write("after the wait", 5s).has_value());
  EXPECT_EQ(ReadAll(*agent_stream, 14), "after the wait");

  // Closing one side ends the other's stream.
  agent_stream->Close();
  char byte;
  // The peer's orderly close must arrive as a successful read of zero bytes, which is distinct
  // from the errors given for a time-out or a local Close.
  auto end = engineer_stream->Read({&byte, 1}, 10s);
  ASSERT_TRUE(end.has_value()) << end.error().Text();
  EXPECT_EQ(*end, 0u);

  EXPECT_NE(Joined(log).find("relay: allocated 127.0.0.1:"), std::string::npos) << Joined(log);
  EXPECT_EQ(Joined(log).find(engineer_options.password), std::string::npos) << "the password is never logged";
}

TEST(RelayClient, OpenRefusalsSayWhatWasRefused) {
  const std::string secret = "secret-of-this-run";
  Coturn relay(secret, CoturnOptions{.tls = true});
  ASSERT_TRUE(relay.Up()) << relay.Log();

  struct Case {
    const char* name;
    std::function<void(ClientOptions&)> change;
    std::string error;
    std::optional<std::errc> cause;
  };
  const std::uint16_t nobody = varnolt::testing::FreeLoopbackPort();
  // Each change is applied to options that would otherwise open, so the refusal can only come from
  // that one difference. The row with an empty tls_name has no error because it must still open:
  // the certificate is then accepted for the address itself. The 401 texts stop before the reason,
  // whose wording is the relay's own.
  const std::vector<Case> cases = {
      {"another secret", [&](ClientOptions& o) { o = OptionsFor(relay, "another secret"); },
       "relay: the relay refused the credential (401 ", std::nullopt},
      {"an expired credential", [&](ClientOptions& o) { o = OptionsFor(relay, secret, -5s); },
       "relay: the relay refused the credential (401 ", std::nullopt},
      {"a certificate nobody vouches for", [](ClientOptions& o) { o.ca_file.clear(); },
       "relay: tls: the relay's certificate is not trusted: self-signed certificate", std::nullopt},
      {"a certificate for another name", [](ClientOptions& o) { o.server.tls_name = "other.varnolt.test"; },
       "relay: tls: the relay's certificate is not trusted: hostname mismatch", std::nullopt},
      {"the relay's address as the name", [](ClientOptions& o) { o.server.tls_name.clear(); }, "", std::nullopt},
      {"nothing listening", [&](ClientOptions& o) { o.server.port = nobody; },
       "relay: cannot connect to the relay at 127.0.0.1:" + std::to_string(nobody), std::errc::connection_refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions o = OptionsFor(relay, secret);
    c.change(o);
    const auto started = std::chrono::steady_clock::now();
    auto opened = Allocation::Open(o);
    if (c.error.empty()) {
      EXPECT_TRUE(opened.has_value()) << opened.error().Text();
      continue;
    }
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(opened.error().Text().starts_with(c.error)) << opened.error().Text();
    // Only the refused TCP connection has a system error code behind it; the other refusals are
    // told apart by their text.
    if (c.cause) {
      EXPECT_TRUE(opened.error().Is(*c.cause)) << opened.error().Text();
    }
    // Without this bound, a client that waited out its step limit of five seconds and then
    // reported the right text would pass as well.
    EXPECT_LT(std::chrono::steady_clock::now() - started, o.step_timeout) << "refused at once, not by a time-out";
  }
}

TEST(RelayClient, ConnectionsThePermissionsDoNotAllowAreRefused) {
  const std::string secret = "secret-of-this-run";
  Coturn relay(secret, CoturnOptions{.tls = true});
  ASSERT_TRUE(relay.Up()) << relay.Log();
  auto engineer = Allocation::Open(OptionsFor(relay, secret));
  auto agent = Allocation::Open(OptionsFor(relay, secret));
  ASSERT_TRUE(engineer && agent);
  // The agent permits loopback, so the second refusal below is due to the engineer's missing
  // permission alone.
  ASSERT_TRUE((*agent)->Permit(kLoopback).has_value());

  // An address the relay allows no peer at (multicast).
  auto forbidden = (*agent)->Connect(Address{{224, 0, 0, 1}, 80});
  ASSERT_FALSE(forbidden.has_value());
  EXPECT_TRUE(forbidden.error().Text().starts_with("relay: the relay refused the connection to the peer (403"))
      << forbidden.error().Text();

  // The engineer's allocation permits nobody: the relay turns the agent away and the engineer
  // hears of no attempt.
  auto unpermitted = (*agent)->Connect((*engineer)->Relayed());
  ASSERT_FALSE(unpermitted.has_value());
  EXPECT_TRUE(unpermitted.error().Text().starts_with("relay: the relay refused the connection to the peer (447"))
      << unpermitted.error().Text();
  // Nothing to accept is not an error: the result holds a value and the optional inside it is
  // empty. A wait of 0 ms only looks at what has already arrived.
  auto accepted = (*engineer)->Accept(0ms);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().Text();
  EXPECT_FALSE(accepted->has_value());
  // A wait for an attempt ends when its stop is requested.
  std::stop_source stop;
  // The wait of 60 s is far longer than the 10 s allowed below, so only the stop request can end
  // it in time. A stop token stays stopped, so it makes no difference whether the request comes
  // before or after Accept begins to wait.
  auto waiting = std::async(std::launch::async, [&] { return (*engineer)->Accept(60s, stop.get_token()); });
  stop.request_stop();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto stopped = waiting.get();
  ASSERT_TRUE(stopped.has_value()) << stopped.error().Text();
  // A stopped wait looks just like one that ran out: a value holding an empty optional.
  EXPECT_FALSE(stopped->has_value());
}

TEST(RelayClient, ARelayThatDiesIsToldOnceAndEndsTheDataConnections) {
  const std::string secret = "secret-of-this-run";
  Coturn relay(secret, CoturnOptions{.tls = true});
  ASSERT_TRUE(relay.Up()) << relay.Log();

  std::promise<std::string> lost;
  std::atomic<int> lost_count = 0;
  auto engineer_options = OptionsFor(relay, secret);
  engineer_options.on_lost = [&](const Error& why) {
    // The promise takes one value only, so later calls are counted and not passed on to it, where
    // they would throw.
    if (lost_count++ == 0) lost.set_value(why.Text());
  };
  auto engineer = Allocation::Open(engineer_options);
  auto agent = Allocation::Open(OptionsFor(relay, secret));
  ASSERT_TRUE(engineer && agent);
  ASSERT_TRUE((*engineer)->Permit(kLoopback).has_value());
  ASSERT_TRUE((*agent)->Permit(kLoopback).has_value());
  auto accepted = std::async(std::launch::async, [&] { return (*engineer)->Accept(10s); });
  auto agent_stream = (*agent)->Connect((*engineer)->Relayed());
  ASSERT_TRUE(agent_stream.has_value()) << agent_stream.error().Text();
  auto got = accepted.get();
  ASSERT_TRUE(got && *got);
  auto engineer_stream = (*got)->stream;

  // A reader blocked in the engineer's stream while the relay goes away.
  auto reader = std::async(std::launch::async, [&] {
    char byte;
    return engineer_stream->Read({&byte, 1}, 30s);
  });
  // Killing the relay breaks the control connection and the data connection together; the test
  // then waits for each to be noticed by itself, on_lost for the first and the blocked Read for
  // the second.
  relay.Kill();
  auto why = lost.get_future();
  ASSERT_EQ(why.wait_for(20s), std::future_status::ready) << "on_lost was not called";
  EXPECT_TRUE(why.get().starts_with("relay: the control connection to the relay ended"));
  ASSERT_EQ(reader.wait_for(20s), std::future_status::ready) << "the data stream did not end";
  auto end = reader.get();
  // How the broken connection shows depends on how the relay's socket went down, so an error and
  // an end of stream both count; what matters is that the reader wakes.
  EXPECT_TRUE(!end.has_value() || *end == 0u);
  // The allocation is gone: calls fail at once, saying so.
  auto permit = (*engineer)->Permit(kLoopback);
  ASSERT_FALSE(permit.has_value());
  EXPECT_TRUE(permit.error().Text().starts_with("relay: the allocation is lost")) << permit.error().Text();
  auto accept = (*engineer)->Accept(10s);
  // After a loss Accept must fail outright; an empty optional would read as "nobody came yet" and
  // invite the caller to wait again.
  EXPECT_FALSE(accept.has_value());
  // The allocation is destroyed before the count is read, so a second report during its teardown
  // would not go unseen.
  engineer->reset();
  EXPECT_EQ(lost_count.load(), 1);
}

TEST(RelayClient, CloseReleasesAndEndsEveryStreamWhileAnotherThreadWaitsInThem) {
  const std::string secret = "secret-of-this-run";
  Coturn relay(secret, CoturnOptions{.tls = true});
  ASSERT_TRUE(relay.Up()) << relay.Log();
  varnolt::testing::CaptureLogger log;
  auto engineer_options = OptionsFor(relay, secret);
  engineer_options.log = &log;
  bool lost = false;
  engineer_options.on_lost = [&](const Error&) { lost = true; };
  auto engineer = Allocation::Open(engineer_options);
  auto agent = Allocation::Open(OptionsFor(relay, secret));
  ASSERT_TRUE(engineer && agent);
  ASSERT_TRUE((*engineer)->Permit(kLoopback).has_value());
  ASSERT_TRUE((*agent)->Permit(kLoopback).has_value());
  auto accepted = std::async(std::launch::async, [&] { return (*engineer)->Accept(10s); });
  auto agent_stream = (*agent)->Connect((*engineer)->Relayed());
  ASSERT_TRUE(agent_stream.has_value()) << agent_stream.error().Text();
  auto got = accepted.get();
  ASSERT_TRUE(got && *got);
  auto engineer_stream = (*got)->stream;

  // Both waits are given 60 s and checked after at most 10 s, so they cannot pass by running out:
  // Close has to wake them.
  auto reader = std::async(std::launch::async, [&] {
    char byte;
    return engineer_stream->Read({&byte, 1}, 60s);
  });
  auto waiting = std::async(std::launch::async, [&] { return (*engineer)->Accept(60s); });
  (*engineer)->Close();
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(reader.get().has_value());
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  // A wait cut short by Close is an error, unlike one that times out or is stopped, which gives an
  // empty optional.
  EXPECT_FALSE(waiting.get().has_value());
  EXPECT_FALSE(lost) << "Close is not a loss";
  // The streams outlive the allocation; their calls fail at once.
  EXPECT_FALSE(engineer_stream->Write("late", 1s).has_value());
  // The agent's side sees its peer go.
  char byte;
  // The agent's own allocation is still open, so its stream ends only because the other side went
  // away.
  auto end = (*agent_stream)->Read({&byte, 1}, 10s);
  EXPECT_TRUE(!end.has_value() || *end == 0u);
  EXPECT_NE(Joined(log).find("relay: released the allocation 127.0.0.1:"), std::string::npos) << Joined(log);
}

TEST(RelayClient, ThroughAnHttpProxysConnectTheRoadStillWorks) {
  const std::string secret = "secret-of-this-run";
  Coturn relay(secret, CoturnOptions{.tls = true});
  ASSERT_TRUE(relay.Up()) << relay.Log();
  // The proxy is given the relay's port as the one that CONNECT may reach; the control and data
  // connections of both sides all go to that port.
  varnolt::testing::Tinyproxy proxy({relay.Port()});
  ASSERT_TRUE(proxy.Up()) << proxy.Log();

  // Builds the options anew for each side, so each has a credential and a proxy entry of its own.
  auto through_proxy = [&] {
    auto o = OptionsFor(relay, secret);
    o.proxy = Proxy{"127.0.0.1", proxy.Port()};
    return o;
  };
  auto engineer = Allocation::Open(through_proxy());
  ASSERT_TRUE(engineer.has_value()) << engineer.error().Text() << "\n" << proxy.Log();
  auto agent = Allocation::Open(through_proxy());
  ASSERT_TRUE(agent.has_value()) << agent.error().Text();
  ASSERT_TRUE((*engineer)->Permit(kLoopback).has_value());
  ASSERT_TRUE((*agent)->Permit(kLoopback).has_value());
  auto accepted = std::async(std::launch::async, [&] { return (*engineer)->Accept(10s); });
  auto agent_stream = (*agent)->Connect((*engineer)->Relayed());
  ASSERT_TRUE(agent_stream.has_value()) << agent_stream.error().Text();
  auto got = accepted.get();
  ASSERT_TRUE(got && *got);
  ASSERT_TRUE((*agent_stream)->Write("over the proxy", 5s).has_value());
  EXPECT_EQ(ReadAll(*(*got)->stream, 14), "over the proxy");
  ASSERT_TRUE((*got)->stream->Write("and back", 5s).has_value());
  EXPECT_EQ(ReadAll(**agent_stream, 8), "and back");
  // The bytes alone would also arrive over a direct connection; the proxy's log is the proof that
  // the client went through it.
  EXPECT_NE(proxy.Log().find("CONNECT 127.0.0.1:" + std::to_string(relay.Port())), std::string::npos) << proxy.Log();
}

TEST(RelayClient, AProxyThatRefusesConnectIsQuotedInTheError) {
  const std::string secret = "secret-of-this-run";
  Coturn relay(secret, CoturnOptions{.tls = true});
  ASSERT_TRUE(relay.Up()) << relay.Log();
  // CONNECT allowed to another port only.
  varnolt::testing::Tinyproxy proxy({static_cast<std::uint16_t>(relay.Port() == 443 ? 444 : 443)});
  ASSERT_TRUE(proxy.Up()) << proxy.Log();
  auto o = OptionsFor(relay, secret);
  o.proxy = Proxy{"127.0.0.1", proxy.Port()};
  auto opened = Allocation::Open(o);
  ASSERT_FALSE(opened.has_value());
  // The text after the colon is the proxy's own status line, so the client must pass on what the
  // proxy said and not just report a failure.
  EXPECT_TRUE(
      opened.error().Text().starts_with("relay: the proxy refused the connection: HTTP/1.1 403 Access violation"))
      << opened.error().Text();
}

// Polls until done() or the limit passes (readiness with a deadline, not a sleep for a result).
template <class F>
bool Eventually(F done, std::chrono::milliseconds limit = 20s) {
  // The steady clock keeps the limit right when the system time is changed. The condition is
  // tested before the deadline, so it is tried at least once even with a limit of zero.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(RelayClient, RefreshesAreRealRoundTripsThatKeepTheAllocation) {
  const std::string secret = "secret-of-this-run";
  Coturn relay(secret, CoturnOptions{.tls = true});
  ASSERT_TRUE(relay.Up()) << relay.Log();

  // Refreshed every 100 ms, so several real Refresh and CreatePermission round trips happen.
  varnolt::testing::CaptureLogger log;
  // Atomic because on_lost may run on a thread of the allocation while this one reads the flag. It
  // and the log are declared before the allocation, so they outlive the callbacks that use them.
  std::atomic<bool> lost = false;
  auto o = OptionsFor(relay, secret);
  o.refresh_interval = 100ms;
  o.log = &log;
  o.on_lost = [&](const Error&) { lost = true; };
  auto kept = Allocation::Open(o);
  ASSERT_TRUE(kept.has_value()) << kept.error().Text();
  ASSERT_TRUE((*kept)->Permit(kLoopback).has_value());
  // Counts the refreshes through the log lines; each starts_with adds 1 for a matching line and 0
  // for another.
  const auto refreshes = [&] {
    int n = 0;
    for (const auto& line : log.Lines()) n += line.starts_with("relay: refreshed the allocation ");
    return n;
  };
  // Three refreshes need about 300 ms at this interval, so the default limit of 20 s is only a
  // margin for a slow machine.
  EXPECT_TRUE(Eventually([&] { return refreshes() >= 3; })) << Joined(log);
  EXPECT_FALSE(lost.load());
  EXPECT_NE(Joined(log).find(" for 600 s"), std::string::npos) << "the relay's granted lifetime";

  // Still there: a request on it is answered.
  EXPECT_TRUE((*kept)->Permit(kLoopback).has_value());
}

}  // namespace
}  // namespace varnolt::relay
