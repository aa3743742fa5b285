// Choosing the connection that makes room at the window's cap, with connections that change under
// the chooser the way real ones do on other threads: they begin a request, or end, between the
// scan and the claim.
#include <gtest/gtest.h>

#include <functional>

#include "src/ui/room.h"

namespace varnolt::ui {
namespace {

constexpr long kBusy = -1;
constexpr long kEvicted = -2;

// Stands for the lock the window holds while it chooses: a connection that ends while it is held
// would take it again on the same thread.
bool g_lock_held = false;
int g_ended_under_lock = 0;

struct FakeConnection {
  using Rep = long;
  explicit FakeConnection(Rep idle_since) : since(idle_since) {}
  ~FakeConnection() {
    if (g_lock_held) ++g_ended_under_lock;
  }
  Rep IdleSince() const { return since; }
  bool ClaimForRoom(Rep seen) {
    if (before_claim) before_claim();
    if (since != seen) return false;
    since = kEvicted;
    return true;
  }
  Rep since;
  std::function<void()> before_claim;  // what happens on another thread just before the claim
};

using Conns = std::list<std::weak_ptr<FakeConnection>>;

struct Chosen {
  Room room;
  std::shared_ptr<FakeConnection> victim;
};

Chosen Choose(const Conns& live, std::size_t cap) {
  std::vector<std::shared_ptr<FakeConnection>> keep;
  Chosen out;
  g_lock_held = true;
  out.room = MakeRoom(live, cap, kEvicted, keep, out.victim);
  g_lock_held = false;
  return out;  // keep goes here, after the lock
}

class RoomTest : public ::testing::Test {
 protected:
  void SetUp() override { g_ended_under_lock = 0; }
  std::shared_ptr<FakeConnection> Add(long since) {
    auto c = std::make_shared<FakeConnection>(since);
    live_.push_back(c);
    return c;
  }
  Conns live_;
};

TEST_F(RoomTest, TheLongestIdleMakesRoomAndBusyOnesNever) {
  auto busy = Add(kBusy), newer = Add(20), older = Add(10);
  auto chosen = Choose(live_, 3);
  EXPECT_EQ(chosen.room, Room::kMade);
  EXPECT_EQ(chosen.victim, older);
  EXPECT_EQ(older->since, kEvicted);
  EXPECT_EQ(newer->since, 20);

  EXPECT_EQ(Choose(live_, 4).room, Room::kFree) << "below the cap";
  // The evicted one is on its way out: it leaves room for one.
  EXPECT_EQ(Choose(live_, 3).room, Room::kFree);
}

TEST_F(RoomTest, EveryConnectionBusyTurnsTheNewcomerAway) {
  auto a = Add(kBusy), b = Add(kBusy);
  auto chosen = Choose(live_, 2);
  EXPECT_EQ(chosen.room, Room::kNone);
  EXPECT_EQ(chosen.victim, nullptr);
}

TEST_F(RoomTest, AClaimLostToANewRequestScansAgain) {
  auto first = Add(10), second = Add(20);
  first->before_claim = [&] { first->since = kBusy; };  // it began a request after the scan
  auto chosen = Choose(live_, 2);
  EXPECT_EQ(chosen.room, Room::kMade);
  EXPECT_EQ(chosen.victim, second);
  EXPECT_EQ(first->since, kBusy);
}

TEST_F(RoomTest, AConnectionThatEndsDuringTheRetryEndsOnlyAfterTheLock) {
  // The first choice begins a request and then, on its own thread, finishes and lets go of its
  // last reference: the chooser's is the only one left when it scans again.
  auto first = Add(10), second = Add(20);
  std::weak_ptr<FakeConnection> first_seen = first;
  bool ended = false;
  first->before_claim = [&first, &ended] {
    if (ended) return;
    ended = true;
    first->since = kBusy;
    first.reset();
  };
  auto chosen = Choose(live_, 2);
  EXPECT_EQ(chosen.room, Room::kMade);
  EXPECT_EQ(chosen.victim, second);
  EXPECT_EQ(g_ended_under_lock, 0) << "a connection ended while the lock was held: its end would deadlock";
  EXPECT_TRUE(first_seen.expired()) << "it ended once the lock was released";
}

TEST_F(RoomTest, ClaimsThatKeepFailingGiveUp) {
  auto restless = Add(10);
  restless->before_claim = [&] { restless->since += 1; };  // a new request before every claim
  auto chosen = Choose(live_, 1);
  EXPECT_EQ(chosen.room, Room::kNone);
  EXPECT_EQ(chosen.victim, nullptr);
}

}  // namespace
}  // namespace varnolt::ui
