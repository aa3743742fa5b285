// The live channel end to end over loopback TCP: the handshake and messages both ways, what a host
// in the middle can and cannot do, and the deadlines.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "src/live/channel.h"
#include "tests/live/live_test_util.h"
#include "tests/support/agent_identity.h"

namespace varnolt::live {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::Framed;
using testing::LoopbackPair;
using testing::Relay;
using testing::SocketStream;
using varnolt::testing::AgentIdentityFor;
using varnolt::testing::AgentStatementFor;
using varnolt::testing::ExpectAgent;
using varnolt::testing::kTestDevice;
using varnolt::testing::TestSigner;

// Both sides get this text, AcceptChannel directly and OpenChannel inside the expectation. The
// handshake covers it, so a line that differs between them fails the key confirmation, as one case
// below shows.
constexpr std::string_view kOkLine = R"({"type":"ok","device":"CUSTOMER-PC"})";

// Reaches the agent inside the token and the engineer as a separate argument; the handshake
// succeeds when the two agree.
constexpr std::string_view kNonce = "5f1c0a9e3b7d4c21a8e6f0b2d9c4e7a1";

// Short deadlines, so failures show in a test's time; the handshake's stays roomy.
Settings Quick() {
  // A waiting side has about six keep-alive intervals (400 / 60) within one silence limit, so a
  // single late one does not end the channel. The silence test depends on these figures: its
  // expected text says 400 ms.
  Settings s;
  s.handshake_timeout = 5s;
  s.keepalive_interval = 60ms;
  s.silence_limit = 400ms;
  s.write_timeout = 2s;
  return s;
}

// Holds one set of genuine parties: an engineer's key pair, a portal, and an agent the portal
// vouches for. Tests start from these and change one thing, so that a refusal can be traced to
// that change.
class ChannelTest : public ::testing::Test {
 protected:
  ChannelTest() : engineer_(*GenerateEngineerKeyPair()), me_(AgentIdentityFor(portal_)) {}

  // A plain token with no signature, as AcceptChannel takes it. Its scope decides which engineer
  // key the agent will accept.
  rbac::RoleToken Token(std::string scope) {
    return {"eng@portal",           "admin",          "2026-01-01T00:00:00Z",
            "2026-01-01T00:05:00Z", std::move(scope), std::string(kNonce)};
  }
  // Names the fixture's own engineer key, the one most handshakes here use.
  rbac::RoleToken Token() { return Token("view " + ScopeKeyWord(engineer_.public_key)); }

  // Both outcomes are kept as results, since many tests expect one side or both to fail.
  struct Sides {
    Result<SecureChannel> agent;
    Result<SecureChannel> engineer;
  };

  // Runs both handshakes at once over the given ends.
  Sides Handshake(std::shared_ptr<ByteStream> agent_end, std::shared_ptr<ByteStream> engineer_end,
                  const rbac::RoleToken& token, const EngineerKeyPair& keys, std::string_view nonce,
                  Settings settings = Quick()) {
    // Fills in the genuine agent and the matching expectation, for tests that vary the streams,
    // the token, the keys or the nonce.
    return Handshake(agent_end, engineer_end, token, keys, nonce, me_, Expected(), settings);
  }

  // The same with the agent's identity and what the engineer expects of it.
  Sides Handshake(std::shared_ptr<ByteStream> agent_end, std::shared_ptr<ByteStream> engineer_end,
                  const rbac::RoleToken& token, const EngineerKeyPair& keys, std::string_view nonce,
                  const AgentIdentity& me, const AgentExpectation& expect, Settings settings = Quick()) {
    // The agent runs on its own thread because the two sides wait for each other's bytes; called
    // one after the other, the first would sit until its timeout. The lambda borrows the
    // parameters, which works because get() below waits for it before they go out of scope.
    auto agent = std::async(std::launch::async, [&] { return AcceptChannel(agent_end, token, me, kOkLine, settings); });
    auto engineer = OpenChannel(engineer_end, keys, nonce, expect, settings);
    return {agent.get(), std::move(engineer)};
  }

  // What the engineer insists on: a statement from portal_ for kTestDevice, together with the ok
  // line.
  AgentExpectation Expected() const { return ExpectAgent(portal_, kTestDevice, kOkLine); }

  Sides Handshake(const testing::StreamPair& pair) {
    return Handshake(pair.agent, pair.engineer, Token(), engineer_, kNonce);
  }

  EngineerKeyPair engineer_;
  // Stands before me_ because members are built in the order of declaration: me_ is made from
  // portal_, which has to exist by then.
  TestSigner portal_;
  AgentIdentity me_;
};

// A success gives a fixed text instead of calling error(), so a test that expected a refusal fails
// with something readable.
std::string ErrorText(const Result<SecureChannel>& r) { return r ? "(open)" : r.error().Text(); }
std::string ErrorText(const Result<Message>& r) { return r ? "(a message)" : r.error().Text(); }

// Covers the normal life of a channel: traffic both ways at once, order kept in each direction,
// and one side's Close ending it for both.
TEST_F(ChannelTest, FramesGoToTheEngineerAndInputToTheAgentUntilOneSideEnds) {
  auto pair = LoopbackPair();
  auto sides = Handshake(pair);
  ASSERT_TRUE(sides.agent.has_value()) << ErrorText(sides.agent);
  ASSERT_TRUE(sides.engineer.has_value()) << ErrorText(sides.engineer);
  SecureChannel& agent = *sides.agent;
  SecureChannel& engineer = *sides.engineer;

  // A large frame (beyond one read) and a small one, while input flows the other way at once.
  const std::string big(3 * 1024 * 1024 + 17, '\x5a');
  // Sent from a second thread, since the engineer starts to read frames after the input has gone
  // through. Over 3 MiB may not fit the socket buffers, and a Send on the test thread would then
  // block with nobody reading.
  std::thread frames([&] {
    EXPECT_TRUE(agent.Send(Frame{big}).has_value());
    EXPECT_TRUE(agent.Send(Frame{"tile"}).has_value());
    EXPECT_TRUE(agent.Send(Pause{}).has_value());
  });
  const std::vector<Message> input = {PointerMove{100, -5}, PointerButton{Button::kLeft, true},
                                      Wheel{0, -120},       Key{0x28, true},
                                      Key{0x28, false},     Resume{}};
  // The whole input is sent before the agent is asked for any of it; these records are small
  // enough to wait in the socket buffers.
  for (const auto& m : input) ASSERT_TRUE(engineer.Send(m).has_value());
  for (const auto& want : input) {
    auto got = agent.Receive();
    ASSERT_TRUE(got.has_value()) << ErrorText(got);
    EXPECT_EQ(*got, want);
  }
  for (const Message& want : std::vector<Message>{Frame{big}, Frame{"tile"}, Pause{}}) {
    auto got = engineer.Receive();
    ASSERT_TRUE(got.has_value()) << ErrorText(got);
    EXPECT_EQ(TypeOf(*got), TypeOf(want));
    // EXPECT_TRUE does not print its operands, which here run to 3 MiB; the type check above gives
    // the readable failure.
    EXPECT_TRUE(*got == want);
  }
  // Joined before Close, so that the frames thread is done with the channel when it ends.
  frames.join();

  // The agent ends: the engineer reads the reason, then the channel is finished on both sides.
  agent.Close(EndReason::kCustomerEnded);
  auto end = engineer.Receive();
  ASSERT_TRUE(end.has_value()) << ErrorText(end);
  EXPECT_EQ(*end, Message(End{EndReason::kCustomerEnded}));
  EXPECT_FALSE(engineer.Receive().has_value());
  EXPECT_FALSE(agent.Send(Frame{"late"}).has_value());
  EXPECT_FALSE(engineer.Send(End{}).has_value()) << "an end goes through Close";
}

TEST_F(ChannelTest, APingIsAnsweredAtOnceAndTimedWithoutReachingEitherCaller) {
  auto pair = LoopbackPair();
  auto sides = Handshake(pair);
  ASSERT_TRUE(sides.agent.has_value()) << ErrorText(sides.agent);
  ASSERT_TRUE(sides.engineer.has_value()) << ErrorText(sides.engineer);
  SecureChannel& agent = *sides.agent;
  SecureChannel& engineer = *sides.engineer;
  // Kept for the whole test: the object stays the same, and Now gives a fresh reading at each
  // call.
  const auto pacing = agent.Pacing();
  ASSERT_NE(pacing, nullptr);
  // The engineer's channel has no pacing object; it answers pings and sends none of its own.
  EXPECT_EQ(engineer.Pacing(), nullptr);
  EXPECT_FALSE(engineer.SendPing().has_value()) << "only the agent's channel paces";

  // In flight: every record up to the last ping (a one-byte frame's is 4 + 2 + 17 bytes, a ping's
  // 4 + 5 + 17), and nothing is answered while the engineer reads nothing.
  ASSERT_TRUE(agent.Send(Frame{"a"}).has_value());
  // Closes the first stretch of bytes to be timed: 23 for the frame and 26 for the ping itself, 49
  // together.
  ASSERT_TRUE(agent.SendPing().has_value());
  EXPECT_EQ(pacing->Now().in_flight, 23u + 26u);
  ASSERT_TRUE(agent.Send(Frame{"b"}).has_value());
  ASSERT_TRUE(agent.Send(Frame{"c"}).has_value());
  EXPECT_EQ(pacing->Now().in_flight, 23u + 26u) << "bytes after the last ping wait for the next";
  ASSERT_TRUE(agent.SendPing().has_value());
  // Frame, ping, two frames, ping: 23 + 26 + 23 + 23 + 26 = 121. The second ping took in the 46
  // bytes that were waiting.
  EXPECT_EQ(pacing->Now().in_flight, 2 * (23u + 26u) + 23u);
  EXPECT_EQ(pacing->Now().answered, 0u);
  // 23 bytes past the last ping. They would enter the figure with another ping, and none follows.
  ASSERT_TRUE(agent.Send(Frame{"d"}).has_value());

  // Reading "d", the engineer's channel has read the second ping and answered it.
  for (const Message& want : std::vector<Message>{Frame{"a"}, Frame{"b"}, Frame{"c"}, Frame{"d"}}) {
    auto got = engineer.Receive();
    ASSERT_TRUE(got.has_value()) << ErrorText(got);
    EXPECT_EQ(*got, want) << "the pings never reach the engineer's caller";
  }
  // Both answers were written before the key: the agent reads them first, keeps them to itself,
  // and everything it sent is acknowledged.
  ASSERT_TRUE(engineer.Send(Key{0x04, true}).has_value());
  auto key = agent.Receive();
  ASSERT_TRUE(key.has_value()) << ErrorText(key);
  EXPECT_EQ(*key, Message(Key{0x04, true}));
  const auto figures = pacing->Now();
  EXPECT_EQ(figures.answered, 2u);
  EXPECT_EQ(figures.in_flight, 0u) << "the frame after the last ping is not counted";
  // The value depends on the machine, so the test asks just that answered pings have produced one.
  EXPECT_GT(figures.smoothed_rtt, std::chrono::nanoseconds(0));
}

TEST_F(ChannelTest, AnAgentWithoutPacingSendsNoPings) {
  auto pair = LoopbackPair();
  Settings s = Quick();
  // With pacing off, the agent's side behaves like the engineer's: no pacing object, and SendPing
  // is refused with an error rather than ignored.
  s.pacing = false;
  auto sides = Handshake(pair.agent, pair.engineer, Token(), engineer_, kNonce, s);
  ASSERT_TRUE(sides.agent.has_value()) << ErrorText(sides.agent);
  EXPECT_EQ(sides.agent->Pacing(), nullptr);
  EXPECT_EQ(sides.agent->SendPing().error().Text(), "live: this channel does not pace");
}

// A ping or a pong where the other side's channel would never send it: a peer that does is faulty,
// and the channel ends rather than guess what it meant.
struct Misplaced {
  const char* name;
  int pings_first;  // pings the agent's channel sends (and times) before
  bool from_agent;  // who sends the message as it is
  Message message;
  std::string_view refusal;  // what the other side's Receive says
};

// Joins the channel fixture with the parameter, so that the cases can use Handshake.
class MisplacedPingTest : public ChannelTest, public ::testing::WithParamInterface<Misplaced> {};

TEST_P(MisplacedPingTest, EndsTheChannel) {
  const Misplaced& c = GetParam();
  auto pair = LoopbackPair();
  auto sides = Handshake(pair);
  ASSERT_TRUE(sides.agent.has_value()) << ErrorText(sides.agent);
  ASSERT_TRUE(sides.engineer.has_value()) << ErrorText(sides.engineer);
  // Goes out before the stray message, and so is read before it.
  for (int i = 0; i < c.pings_first; ++i) ASSERT_TRUE(sides.agent->SendPing().has_value());
  SecureChannel& sender = c.from_agent ? *sides.agent : *sides.engineer;
  SecureChannel& receiver = c.from_agent ? *sides.engineer : *sides.agent;
  // Plain Send passes a Ping or a Pong on as it is, so the stray message leaves without complaint
  // and the refusal is up to the receiving side.
  ASSERT_TRUE(sender.Send(c.message).has_value());
  if (c.from_agent) {
    // The engineer answers the timed pings first, and the agent takes those answers.
    auto agent_reads = std::async(std::launch::async, [&] { return sides.agent->Receive(); });
    // On its way to the stray pong this Receive also reads the timed ping and answers it, while
    // the agent reads on the other thread.
    EXPECT_EQ(ErrorText(receiver.Receive()), c.refusal);
    EXPECT_FALSE(agent_reads.get().has_value()) << "the engineer's side closed";
  } else {
    EXPECT_EQ(ErrorText(receiver.Receive()), c.refusal);
    EXPECT_FALSE(sender.Receive().has_value()) << "the agent's side closed";
  }
  // The exact refusal is given once; a later call reports just the ended channel.
  EXPECT_EQ(ErrorText(receiver.Receive()), "live: channel ended");
}

// A pong has to match a ping that is waiting: with none sent, id 0 is refused, and after one ping,
// id 1 is. The direction counts as well, so the last two cases are refused for who sent the
// message. The case's name becomes the test's suffix, which is why the names hold letters alone.
INSTANTIATE_TEST_SUITE_P(
    Pacing, MisplacedPingTest,
    ::testing::Values(Misplaced{"PongBeforeAnyPing", 0, false, Pong{0}, "live: a pong that answers no ping"},
                      Misplaced{"PongWithAnotherId", 1, false, Pong{1}, "live: a pong that answers no ping"},
                      Misplaced{"PingFromTheEngineer", 0, false, Ping{0}, "live: a ping from the engineer"},
                      Misplaced{"PongFromTheAgent", 1, true, Pong{0}, "live: a pong from the agent"}),
    [](const ::testing::TestParamInfo<Misplaced>& param_info) { return std::string(param_info.param.name); });

TEST_F(ChannelTest, AHostThatRelaysTheBytesSeesNoneOfTheScreen) {
  Relay relay;
  auto sides = Handshake(relay.agent_end, relay.engineer_end, Token(), engineer_, kNonce);
  ASSERT_TRUE(sides.agent.has_value()) << ErrorText(sides.agent);
  ASSERT_TRUE(sides.engineer.has_value()) << ErrorText(sides.engineer);
  const std::string secret = "customer's screen: account 4711-0815";
  ASSERT_TRUE(sides.agent->Send(Frame{secret}).has_value());
  ASSERT_TRUE(sides.engineer->Send(Key{0x04, true}).has_value());
  auto frame = sides.engineer->Receive();
  ASSERT_TRUE(frame.has_value()) << ErrorText(frame);
  EXPECT_EQ(*frame, Message(Frame{secret}));
  auto key = sides.agent->Receive();
  ASSERT_TRUE(key.has_value()) << ErrorText(key);
  EXPECT_EQ(*key, Message(Key{0x04, true}));
  // Taken after both messages have arrived, so the relay has passed them on by now.
  const std::string seen = relay.Seen();
  // Guards against an empty recording, in which the two searches below would find nothing and
  // pass.
  EXPECT_GT(seen.size(), secret.size());
  EXPECT_EQ(seen.find("account 4711"), std::string::npos);
  // The s suffix keeps the zero byte in the search text; as a plain C string it would end after
  // its first byte.
  EXPECT_EQ(seen.find("\x23\x00\x04\x01"s), std::string::npos);
}

TEST_F(ChannelTest, AManInTheMiddleWithItsOwnKeysIsRefusedOnBothSides) {
  // It copied the token off the network. Towards the engineer it has no key the portal vouched for
  // as this device; towards the real agent it needs the engineer's secret key, and has only its own.
  auto attacker = *GenerateEngineerKeyPair();
  AgentIdentity posing = me_;  // the real agent's statement, copied off the network
  posing.keys = attacker;
  // Two separate connections: a false agent facing the real engineer, and a false engineer facing
  // the real agent. Both agents run on their own threads while the test thread opens the
  // engineers' ends.
  auto to_engineer = LoopbackPair();
  auto to_agent = LoopbackPair();
  auto fake_agent = std::async(std::launch::async,
                               [&] { return AcceptChannel(to_engineer.agent, Token(), posing, kOkLine, Quick()); });
  auto real_agent =
      std::async(std::launch::async, [&] { return AcceptChannel(to_agent.agent, Token(), me_, kOkLine, Quick()); });
  // The copied statement is genuine, but it vouches for the real agent's key while this agent
  // presents its own, and the engineer stops there.
  auto engineer = OpenChannel(to_engineer.engineer, engineer_, kNonce, Expected(), Quick());

  // Its own static key in the hello: the token names another.
  auto as_engineer = OpenChannel(to_agent.engineer, attacker, kNonce, Expected(), Quick());
  auto agent = real_agent.get();
  EXPECT_FALSE(agent.has_value());
  EXPECT_EQ(ErrorText(agent), "live: handshake: the engineer's key is not the one the token names");
  EXPECT_FALSE(as_engineer.has_value());
  EXPECT_EQ(to_agent.agent->Closes(), 1) << "the refused connection is closed";
  EXPECT_EQ(ErrorText(engineer),
            "live: handshake: this is not the computer asked for: rbac: agent statement: it vouches for another "
            "agent key");
  EXPECT_EQ(ErrorText(fake_agent.get()), "live: handshake: the peer closed the connection")
      << "the engineer sent it nothing after its hello";

  // The named public key in the hello, its own secret behind it: the key confirmation fails (at
  // its own end first, as it checks the agent's confirmation before sending its own).
  auto again = LoopbackPair();
  EngineerKeyPair forged = attacker;
  // Gets past the comparison with the token's key, which looks at the public half. The secret half
  // does not belong to it, and that comes out when the two sides confirm their keys.
  forged.public_key = engineer_.public_key;
  auto sides = Handshake(again.agent, again.engineer, Token(), forged, kNonce);
  EXPECT_FALSE(sides.agent.has_value());
  EXPECT_FALSE(sides.engineer.has_value());
  EXPECT_TRUE(ErrorText(sides.engineer).starts_with("live: handshake: key confirmation failed"))
      << ErrorText(sides.engineer);
}

TEST_F(ChannelTest, TheEngineerTalksOnlyToTheAgentThePortalVouchedForAsTheDeviceItAskedFor) {
  // Its signatures are well made, but it is not the portal the engineer's expectation names.
  TestSigner other_portal;
  struct Case {
    const char* name;
    AgentIdentity agent;
    AgentExpectation expect;
    std::string engineer_error;
  };
  // Starts from the genuine identity and lets the case edit it, so what the case leaves alone
  // stays valid and the expected error belongs to the edit.
  auto identity = [&](auto edit) {
    AgentIdentity id = me_;
    edit(id);
    return id;
  };
  // The common start of the refusals that come from the statement itself; the key confirmation has
  // its own wording.
  const std::string not_asked = "live: handshake: this is not the computer asked for: rbac: agent statement: ";
  // Two groups. The first five fail on the statement: its signer, device, expiry, key or form. The
  // last three show a good statement and get as far as the key confirmation. There a missing
  // secret, a changed ok line and a changed device code give the same text, because the
  // confirmation shows that something differs and not what.
  const std::vector<Case> cases = {
      {"a fake agent that vouches for itself",
       identity([&](AgentIdentity& id) { id = AgentIdentityFor(other_portal); }), Expected(),
       not_asked + "signature invalid"},
      {"a real agent of another device that trusts the same portal", AgentIdentityFor(portal_, "ZORV-0000-0000-0002"),
       Expected(), not_asked + "it vouches for ZORV-0000-0000-0002, not " + std::string(kTestDevice)},
      {"a statement past its expiry", identity([&](AgentIdentity& id) {
         // A validity of minus one second: properly signed, and already over.
         id.statement = AgentStatementFor(portal_, id.keys.public_key, kTestDevice, -std::chrono::seconds(1));
       }),
       Expected(), not_asked + "expired"},
      {"a statement for another key", identity([&](AgentIdentity& id) {
         // The statement names a fresh key, while the agent keeps presenting its own.
         id.statement = AgentStatementFor(portal_, GenerateEngineerKeyPair()->public_key);
       }),
       Expected(), not_asked + "it vouches for another agent key"},
      {"a statement that is not one", identity([&](AgentIdentity& id) { id.statement = "{}"; }), Expected(),
       not_asked + "not a signed envelope"},
      {"the vouched public key without its secret",
       identity([&](AgentIdentity& id) { id.keys.secret_key = GenerateEngineerKeyPair()->secret_key; }), Expected(),
       "live: handshake: key confirmation failed: the agent does not hold the key the portal vouched for, or the "
       "exchange was altered"},
      {"an \"ok\" line changed on the way", me_, ExpectAgent(portal_, kTestDevice, R"({"type":"ok","device":"X"})"),
       "live: handshake: key confirmation failed: the agent does not hold the key the portal vouched for, or the "
       "exchange was altered"},
      {"a device code that differs only in the transcript",
       identity([&](AgentIdentity& id) { id.device_code = "ZORV-0000-0000-0002"; }), Expected(),
       "live: handshake: key confirmation failed: the agent does not hold the key the portal vouched for, or the "
       "exchange was altered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = LoopbackPair();
    auto sides = Handshake(pair.agent, pair.engineer, Token(), engineer_, kNonce, c.agent, c.expect);
    // The whole text is compared, because it tells which of the checks refused.
    EXPECT_EQ(ErrorText(sides.engineer), c.engineer_error);
    // Refused before anything keyed went out: the agent's side waited for a header in vain.
    EXPECT_EQ(ErrorText(sides.agent), "live: handshake: the peer closed the connection");
  }
}

TEST_F(ChannelTest, AnAgentWithoutAStatementOpensNoChannel) {
  auto pair = LoopbackPair();
  AgentIdentity bare = me_;
  bare.statement.clear();
  // No engineer takes part, so the call can run on the test thread. Getting this text rather than
  // a timeout shows that the missing statement is noticed before the agent waits for its peer.
  EXPECT_EQ(ErrorText(AcceptChannel(pair.agent, Token(), bare, kOkLine, Quick())),
            "live: this computer has no statement from the portal to show the engineer");
}

TEST_F(ChannelTest, TheChannelIsBoundToTheTokenThatAdmittedIt) {
  struct Case {
    const char* name;
    rbac::RoleToken token;
    std::string nonce;
    std::string agent_error;  // a prefix
  };
  auto other_key = *GenerateEngineerKeyPair();
  // In the first two cases the agent's token is good and the engineer brings a wrong nonce: the
  // engineer gives up first, and the agent just sees the close. In the last two the agent refuses,
  // because the token names another key than the one in the hello, or none at all.
  const std::vector<Case> cases = {
      {"another nonce", Token(), "another-nonce", "live: handshake: the peer closed the connection"},
      {"an empty nonce on the engineer's side", Token(), "", "live: handshake: the peer closed the connection"},
      {"a token that names another key", Token(ScopeKeyWord(other_key.public_key)), std::string(kNonce),
       "live: handshake: the engineer's key is not the one the token names"},
      {"a token without a key", Token("view"), std::string(kNonce),
       "live: this token cannot open a live channel: rbac: the token's scope names no engineer key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = LoopbackPair();
    auto sides = Handshake(pair.agent, pair.engineer, c.token, engineer_, c.nonce);
    EXPECT_FALSE(sides.agent.has_value());
    EXPECT_TRUE(ErrorText(sides.agent).starts_with(c.agent_error)) << ErrorText(sides.agent);
    EXPECT_FALSE(sides.engineer.has_value());
  }
}

// What a host in the middle does to the engineer's records (index 0 is the key confirmation).
struct Tamper {
  const char* name;
  // Gets a record's index and its bytes without the length header, and returns what goes on to the
  // agent instead. An empty string drops the record; nullopt cuts the connection.
  testing::RecordEdit edit;
  // True when the edit hits the key confirmation, so that no channel comes up on the agent's side.
  bool handshake_fails;
  std::string agent_error;  // a prefix of the agent's error
};

class TamperTest : public ChannelTest, public ::testing::WithParamInterface<Tamper> {};

TEST_P(TamperTest, TheAgentRefusesAndEnds) {
  Relay relay(GetParam().edit);
  auto sides = Handshake(relay.agent_end, relay.engineer_end, Token(), engineer_, kNonce);
  // The agent's side is the one looked at, as it is the one that reads the edited record.
  if (GetParam().handshake_fails) {
    EXPECT_FALSE(sides.agent.has_value());
    EXPECT_TRUE(ErrorText(sides.agent).starts_with(GetParam().agent_error)) << ErrorText(sides.agent);
    return;
  }
  ASSERT_TRUE(sides.agent.has_value()) << ErrorText(sides.agent);
  ASSERT_TRUE(sides.engineer.has_value()) << ErrorText(sides.engineer);
  // The handshake used up index 0, so these moves are records 1 to 3 and an edit at index 2 hits
  // the second move. All are sent before the agent reads.
  for (std::int32_t i = 1; i <= 3; ++i) ASSERT_TRUE(sides.engineer->Send(PointerMove{i, i}).has_value());
  std::vector<Message> got;
  // A placeholder: the loop overwrites it before testing it, and leaves the error that ended the
  // channel in r.
  Result<Message> r = Fail("none");
  while ((r = sides.agent->Receive())) got.push_back(*r);
  EXPECT_TRUE(r.error().Text().starts_with(GetParam().agent_error)) << r.error().Text();
  // Only what came before the tampering, unchanged.
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Move number i + 1 carries i + 1 in both fields, so a skipped, repeated or swapped message
    // shows as a wrong value and not merely as a wrong count.
    EXPECT_EQ(got[i], Message(PointerMove{static_cast<std::int32_t>(i + 1), static_cast<std::int32_t>(i + 1)}));
  }
  // Edits at index 2 let the first move through, as does the replay; the reordering lets none
  // through, because record 2 arrives where record 1 belongs.
  EXPECT_LT(got.size(), 3u);
  EXPECT_FALSE(sides.agent->Receive().has_value()) << "the channel stays ended";
  // The end covers both directions: after a failed Receive, sending is refused too.
  EXPECT_FALSE(sides.agent->Send(Frame{"x"}).has_value());
}

// Flips the lowest bit of one byte. The modulo keeps the position inside the record, which must
// not be empty: position 5 in a record of 4 bytes hits byte 1.
std::string Flipped(std::string record, std::size_t at) {
  record[at % record.size()] ^= 0x01;
  return record;
}

// Changed, missing, repeated and moved records give the same error, because a record decrypts at
// its own place in the stream and nowhere else. A dropped record is therefore noticed when the
// next one, index 3, arrives in its place. The grown length adds a byte to the body as well, so
// the agent gets a complete record that does not decrypt.
INSTANTIATE_TEST_SUITE_P(
    Relay, TamperTest,
    ::testing::Values(Tamper{"confirmation_changed",
                             [](std::size_t i, const std::string& r) { return Framed(i == 0 ? Flipped(r, 5) : r); },
                             true, "live: handshake: key confirmation failed"},
                      Tamper{"confirmation_cut",
                             [](std::size_t i, const std::string& r) -> std::optional<std::string> {
                               // Cut at the confirmation, the agent is still in its handshake,
                               // hence a different wording from the later cut.
                               if (i == 0) return std::nullopt;
                               return Framed(r);
                             },
                             true, "live: handshake: the peer closed the connection"},
                      Tamper{"message_changed",
                             [](std::size_t i, const std::string& r) { return Framed(i == 2 ? Flipped(r, 3) : r); },
                             false, "live: a message did not decrypt"},
                      Tamper{"message_tag_changed",
                             [](std::size_t i, const std::string& r) {
                               // The last byte of the record, where the case above changes one
                               // near the start.
                               return Framed(i == 2 ? Flipped(r, r.size() - 1) : r);
                             },
                             false, "live: a message did not decrypt"},
                      Tamper{"message_dropped",
                             [](std::size_t i, const std::string& r) { return i == 2 ? std::string() : Framed(r); },
                             false, "live: a message did not decrypt"},
                      Tamper{"message_replayed",
                             [](std::size_t i, const std::string& r) { return Framed(r) + (i == 1 ? Framed(r) : ""); },
                             false, "live: a message did not decrypt"},
                      Tamper{"messages_reordered",
                             [held = std::make_shared<std::string>()](std::size_t i, const std::string& r) {
                               // held is a shared pointer so that copies of the edit use one
                               // store, and so that the lambda's const call operator can still
                               // write to it. Record 1 is kept back here and goes out behind
                               // record 2.
                               if (i == 1) {
                                 *held = r;
                                 return std::string();
                               }
                               return Framed(r) + (i == 2 ? Framed(*held) : "");
                             },
                             false, "live: a message did not decrypt"},
                      Tamper{"message_cut_short",
                             [](std::size_t i, const std::string& r) -> std::optional<std::string> {
                               // The first move still arrives. Then the stream stops without an
                               // End, which the agent reports as a broken channel and not as a
                               // normal finish.
                               if (i == 2) return std::nullopt;
                               return Framed(r);
                             },
                             false, "live: the peer closed the connection without ending the channel"},
                      Tamper{"record_length_grown",
                             [](std::size_t i,
                                const std::string&
                                    r) { return i == 2 ? RecordHeader(r.size() + 1) + r + "x" : Framed(r); },
                             false, "live: a message did not decrypt"}),
    [](const ::testing::TestParamInfo<Tamper>& param_info) { return std::string(param_info.param.name); });

TEST_F(ChannelTest, ALengthBeyondTheBoundEndsTheChannelBeforeAnyOfItIsRead) {
  auto pair = LoopbackPair();
  auto sides = Handshake(pair);
  ASSERT_TRUE(sides.agent.has_value()) << ErrorText(sides.agent);
  // Writes a bare header straight to the stream, past the engineer's channel, and no body after
  // it. The refusal has to come from the number alone; a reader that waited for the body would run
  // into the silence limit instead.
  ASSERT_TRUE(pair.engineer->Write(RecordHeader(kMaxRecordBytes + 1), 1s).has_value());
  auto r = sides.agent->Receive();
  // kMaxRecordBytes is 4194304, and the header claims one more. The lower bound, 18, is one above
  // the 17 bytes that the pacing test counts on top of a message.
  EXPECT_EQ(ErrorText(r), "live: record length 4194305 outside 18..4194304");
  EXPECT_EQ(pair.engineer->Drain(2s), "") << "the agent closed the connection";
}

TEST_F(ChannelTest, MessagesAfterTheFinalOneAreNeverRead) {
  // The engineer's stream: an end (final), then more records the relay adds from earlier ones.
  auto held = std::make_shared<std::vector<std::string>>();
  Relay relay([held](std::size_t, const std::string& r) {
    held->push_back(r);
    // Index 0 is the confirmation, 1 the pause and 2 the end. So the third record goes out with
    // the pause's record behind it once more.
    return Framed(r) + (held->size() == 3 ? Framed((*held)[1]) : "");
  });
  auto sides = Handshake(relay.agent_end, relay.engineer_end, Token(), engineer_, kNonce);
  ASSERT_TRUE(sides.agent.has_value()) << ErrorText(sides.agent);
  ASSERT_TRUE(sides.engineer->Send(Pause{}).has_value());
  // Sends the End as the engineer's last record, the one the relay adds to.
  sides.engineer->Close(EndReason::kNormal);
  auto pause = sides.agent->Receive();
  ASSERT_TRUE(pause.has_value()) << ErrorText(pause);
  auto end = sides.agent->Receive();
  ASSERT_TRUE(end.has_value()) << ErrorText(end);
  EXPECT_EQ(*end, Message(End{EndReason::kNormal}));
  // The repeated record is lying in the stream by now. The text says that the channel ended, not
  // that a message did not decrypt, so the record was not even tried.
  EXPECT_EQ(ErrorText(sides.agent->Receive()), "live: channel ended");
}

TEST_F(ChannelTest, ASilentPeerEndsTheChannelAtTheDeadline) {
  auto pair = LoopbackPair();
  // The silence counts from the engineer's last byte, which comes during the handshake: the clock
  // starts before it, so no earlier end than the limit can pass.
  const auto start = std::chrono::steady_clock::now();
  auto sides = Handshake(pair);
  ASSERT_TRUE(sides.agent.has_value()) << ErrorText(sides.agent);
  ASSERT_TRUE(sides.engineer.has_value()) << ErrorText(sides.engineer);
  // The engineer never waits in Receive, so it sends no keep-alive.
  auto r = sides.agent->Receive();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  // The figure is silence_limit from Quick and changes with it.
  EXPECT_EQ(r.error().Text(), "live: peer silent for 400 ms");
  EXPECT_TRUE(r.error().Is(std::errc::timed_out));
  EXPECT_GE(took, 400ms);
  // A timeout closes the connection without sending an End, so the other side learns of a broken
  // channel and gets no reason.
  EXPECT_EQ(ErrorText(sides.engineer->Receive()), "live: the peer closed the connection without ending the channel");
}

TEST_F(ChannelTest, KeepAlivesHoldAQuietChannelOpenPastTheDeadline) {
  auto pair = LoopbackPair();
  auto sides = Handshake(pair);
  ASSERT_TRUE(sides.agent.has_value()) << ErrorText(sides.agent);
  ASSERT_TRUE(sides.engineer.has_value()) << ErrorText(sides.engineer);
  // Both wait in Receive for four silence limits with nothing to say; then the engineer speaks.
  auto engineer_side = std::async(std::launch::async, [&] { return sides.engineer->Receive(); });
  // Both sides have to wait in Receive, since that is where keep-alives are sent; a side left out
  // would look silent to the other after 400 ms.
  auto agent_side = std::async(std::launch::async, [&] { return sides.agent->Receive(); });
  // 1600 ms is some 26 keep-alive intervals. The timeout is the wanted result: Receive has neither
  // failed nor returned a keep-alive.
  EXPECT_EQ(agent_side.wait_for(1600ms), std::future_status::timeout);
  // Sends from this thread while another waits in Receive on the same channel, which the channel
  // has to allow.
  ASSERT_TRUE(sides.engineer->Send(Key{0x2c, true}).has_value());
  auto got = agent_side.get();
  ASSERT_TRUE(got.has_value()) << ErrorText(got);
  EXPECT_EQ(*got, Message(Key{0x2c, true})) << "keep-alives never reach the caller";
  // Also lets the engineer's waiting Receive finish, as it returns the End.
  sides.agent->Close(EndReason::kShutdown);
  auto end = engineer_side.get();
  ASSERT_TRUE(end.has_value()) << ErrorText(end);
  EXPECT_EQ(*end, Message(End{EndReason::kShutdown}));
}

TEST_F(ChannelTest, CloseFromAnotherThreadEndsAWaitingReceive) {
  auto pair = LoopbackPair();
  auto sides = Handshake(pair);
  ASSERT_TRUE(sides.agent.has_value()) << ErrorText(sides.agent);
  auto waiting = std::async(std::launch::async, [&] { return sides.agent->Receive(); });
  // Time for the other thread to get into Receive, yet well below the 400 ms of silence that would
  // end the wait by itself.
  std::this_thread::sleep_for(100ms);
  sides.agent->Close(EndReason::kConsentWithdrawn);
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  // The closing side's own Receive fails; the End and its reason go to the peer, as checked below.
  EXPECT_FALSE(waiting.get().has_value());
  auto end = sides.engineer->Receive();
  ASSERT_TRUE(end.has_value()) << ErrorText(end);
  EXPECT_EQ(*end, Message(End{EndReason::kConsentWithdrawn}));
}

TEST_F(ChannelTest, AHandshakeThatNeverStartsTimesOut) {
  auto pair = LoopbackPair();
  Settings s = Quick();
  // Shorter than Quick's five seconds, because the test waits it out in full.
  s.handshake_timeout = 300ms;
  // Nobody writes at the engineer's end, so this can run on the test thread and comes back when
  // the limit is reached.
  auto agent = AcceptChannel(pair.agent, Token(), me_, kOkLine, s);
  ASSERT_FALSE(agent.has_value());
  EXPECT_TRUE(agent.error().Is(std::errc::timed_out)) << agent.error().Text();
  // And a hello of another protocol is refused at once.
  auto other = LoopbackPair();
  // The same settings, but with bytes to read this time, so the refusal names the hello and not a
  // timeout.
  ASSERT_TRUE(other.engineer->Write(std::string(68, 'G'), 1s).has_value());
  EXPECT_EQ(ErrorText(AcceptChannel(other.agent, Token(), me_, kOkLine, s)),
            "live: handshake: not a live channel hello, or another version");
}

}  // namespace
}  // namespace varnolt::live
