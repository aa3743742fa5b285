// The window state: its snapshot's JSON form, the capability and language rules, and that a
// snapshot never mixes two updates.
#include "src/ui/state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace varnolt::ui {
namespace {

// Comparing the whole string pins the key order. It also shows that empty values such as "message"
// are still written, while "request", "engineer" and "since" are left out until there is something
// to put in them.
TEST(State, FreshSnapshotHasEveryKeyInOrder) {
  State s("1.1.0", "ZORV-1A2B-3C4D-5E6F", "https://portal.example", "");
  EXPECT_EQ(
      SnapshotJSON(s.Snapshot()),
      R"({"version":"1.1.0","device":"ZORV-1A2B-3C4D-5E6F","session":"idle","message":"","reason":"",)"
      R"("portal":"https://portal.example","lang":"en","acceptedTerms":false,"termsUrl":"","capability":"view"})");
}

TEST(State, LiveSessionIsConnectedThenEndedAndKeepsWhoAndSince) {
  State s("1.1.0", "d", "p", "");
  // An error comes first so that the empty message and reason below prove SetLive cleared them; on
  // a fresh state they would be empty anyway.
  s.SetSession("error", "Earlier failure", "local");
  s.SetLive("ana@portal at 192.0.2.7:50123", "2026-12-15T18:00:00Z", false);
  auto snap = s.Snapshot();
  EXPECT_EQ(snap.session, "connected");
  EXPECT_EQ(snap.message, "");
  EXPECT_EQ(snap.reason, "");
  EXPECT_EQ(snap.capability, "view");
  // Ending changes the session word alone here: engineer and since stay in the JSON, after
  // capability.
  s.EndLive();
  EXPECT_EQ(SnapshotJSON(s.Snapshot()),
            R"({"version":"1.1.0","device":"d","session":"ended","message":"","reason":"","portal":"p","lang":"en",)"
            R"("acceptedTerms":false,"termsUrl":"","capability":"view","engineer":"ana@portal at 192.0.2.7:50123",)"
            R"("since":"2026-12-15T18:00:00Z"})");
}

// The engineer waiting for an answer: the request's keys in byte order, and "viewOnly" only for a
// request that grants viewing only, so a request from the local network reads as it always did.
TEST(State, SnapshotNamesTheWaitingRequestAndSaysViewOnlyOnlyWhenSo) {
  State s("1.1.0", "d", "p", "");
  s.SetSession("joining", "", "");
  s.SetAcceptedTerms(true);
  // Stops short of the request's closing brace, so each tail below either closes both objects at
  // once or adds "viewOnly" first.
  const std::string head =
      R"({"version":"1.1.0","device":"d","session":"joining","message":"","reason":"","portal":"p","lang":"en",)"
      R"("acceptedTerms":true,"termsUrl":"","capability":"view","request":{"device":"desk-7","id":"r3",)"
      R"("remote":"relay relay.example","role":"admin","secondsLeft":42,"subject":"ana@portal")";
  for (auto [view_only, tail] : {std::pair{false, "}}"}, {true, R"(,"viewOnly":true}})"}}) {
    SCOPED_TRACE(view_only);
    ui::Snapshot snap = s.Snapshot();
    // The request goes into the copied snapshot, not into the state. Its initializer runs id,
    // subject, role, remote, device, flag, seconds, which is not the order of the JSON keys.
    snap.request = PendingRequest{"r3", {"ana@portal", "admin", "relay relay.example", "desk-7", view_only}, 42};
    EXPECT_EQ(SnapshotJSON(snap), head + tail);
  }
}

TEST(State, SnapshotEscapesMarkupFromThePortal) {
  State s("1.1.0", "d", "p", "t");
  s.SetSession("refused", "Code <b>gone</b> & \"done\"", "refused");
  EXPECT_NE(SnapshotJSON(s.Snapshot()).find(R"("message":"Code \u003cb\u003egone\u003c/b\u003e \u0026 \"done\"")"),
            std::string::npos)
      << SnapshotJSON(s.Snapshot());
}

TEST(State, CapabilityIsControlOnlyForTheExactWord) {
  State s("v", "d", "p", "t");
  for (auto [given, stored] :
       {std::pair{"control", "control"}, {"Control", "view"}, {"", "view"}, {" control", "view"}, {"view", "view"}}) {
    // Starting from "control" makes each refused word actively fall back to "view". A refused word
    // that was merely ignored would leave "control" and fail.
    s.SetCapability("control");
    s.SetCapability(given);
    EXPECT_EQ(s.Snapshot().capability, stored) << "given " << given;
  }
}

TEST(State, EmptyLanguageKeepsThePreviousOne) {
  State s("v", "d", "p", "t");
  // "hi" differs from the initial "en", so a reset to the default would fail too.
  s.SetLang("hi");
  s.SetLang("");
  EXPECT_EQ(s.Snapshot().lang, "hi");
}

TEST(State, NewSessionClearsTheEarlierReason) {
  State s("v", "d", "p", "t");
  s.SetSession("error", "Could not reach ZORV.", "unreachable");
  s.SetSession("joining", "Checking the code with ZORV...", "");
  Snapshot snap = s.Snapshot();
  EXPECT_EQ(snap.session, "joining");
  EXPECT_EQ(snap.message, "Checking the code with ZORV...");
  EXPECT_EQ(snap.reason, "");
  EXPECT_EQ(s.Session(), "joining");
}

TEST(State, SnapshotNeverMixesTwoUpdates) {
  State s("v", "d", "p", "t");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      // Each update's message and reason follow from its session word, so a mixed snapshot shows
      // itself: "error" with "refused message" fails below.
      if (i % 2 == 0) {
        s.SetSession("refused", "refused message", "refused");
      } else {
        s.SetSession("error", "error message", "unreachable");
      }
    }
  });
  // Until both updates have been seen many times, so that the two threads really overlapped.
  int refused = 0, error = 0;
  // The cap ends the loop even if one update is hardly ever seen; the counts checked at the end
  // then fail the test.
  for (long i = 0; (refused < 1000 || error < 1000) && i < 100'000'000; ++i) {
    Snapshot snap = s.Snapshot();
    // Before the writer's first update the message is still empty and would not match the session
    // word.
    if (snap.session == "idle") continue;
    (snap.session == "refused" ? refused : error)++;
    ASSERT_EQ(snap.message, snap.session + " message");
    ASSERT_EQ(snap.reason, snap.session == "refused" ? "refused" : "unreachable");
  }
  // Must come before the join, since the writer loops until it sees this.
  stop = true;
  writer.join();
  EXPECT_GE(refused, 1000);
  EXPECT_GE(error, 1000);
}

}  // namespace
}  // namespace varnolt::ui
