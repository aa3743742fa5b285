// Several threads adding, switching and closing sessions at once, with readers watching: nothing
// deadlocks, every snapshot keeps the registry's rules, and every transport and capturer a factory
// made is shut exactly once, with no flag sent after its transport closed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include "src/session/manager.h"
#include "tests/session/fakes.h"

namespace varnolt::session {
namespace {

using testing::CheckedList;
using testing::Rig;
using ::testing::IsEmpty;

constexpr int kWriters = 4;
constexpr int kRounds = 150;

TEST(Concurrency, AddSetModeCloseFromSeveralThreads) {
  Rig rig;
  auto m = rig.Make(30, 2);

  std::atomic<int> adds{0};
  std::atomic<int> closes{0};
  std::atomic<bool> writing{true};
  std::atomic<int> badSnapshots{0};

  // Each writer also tries to close what its neighbour added last, so closes race with closes and
  // with SetMode on the same session; "not found" is then a fair answer.
  std::vector<std::string> lastAdded(kWriters);
  std::mutex lastMu;

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int r = 0; r < kRounds; ++r) {
        AddResult added = m->Add(fmt::format("w{}r{}", w, r));
        ++adds;
        if (added.error) ++badSnapshots;
        const std::string id = added.session.ID;
        {
          std::lock_guard lock(lastMu);
          lastAdded[w] = id;
        }
        (void)m->SetMode(id, ModeFullControl);
        std::string neighbour;
        {
          std::lock_guard lock(lastMu);
          neighbour = lastAdded[(w + 1) % kWriters];
        }
        if (!neighbour.empty()) {
          if (m->Close(neighbour)) ++closes;
        }
        (void)m->SetMode(id, ModeView);
        if (r % 2 == 0 && m->Close(id)) ++closes;
      }
    });
  }
  std::thread reader([&] {
    while (writing) {
      std::vector<Session> list = m->List();
      int actives = 0;
      for (const Session& s : list) {
        if (s.Active) ++actives;
        if (s.FPS != (s.Active ? 30 : 2) || s.Paused) ++badSnapshots;
      }
      if (actives != (list.empty() ? 0 : 1)) ++badSnapshots;
      (void)m->ActiveID();
    }
  });
  for (auto& t : threads) t.join();
  writing = false;
  reader.join();
  EXPECT_EQ(badSnapshots.load(), 0);

  for (const Session& s : CheckedList(*m)) {
    ASSERT_TRUE(m->Close(s.ID).has_value());
    ++closes;
  }
  EXPECT_THAT(CheckedList(*m), IsEmpty());
  EXPECT_EQ(closes.load(), adds.load());

  // Per session code: made once, closed once, closing the last thing its transport heard.
  struct Seen {
    int made = 0;
    int closed = 0;
    bool flagAfterClose = false;
  };
  std::map<std::string, Seen> transports;
  int capturersMade = 0;
  int capturersStopped = 0;
  for (const std::string& call : rig.log->Take()) {
    char code[32] = {};
    char rest[32] = {};
    if (std::sscanf(call.c_str(), "new transport %31s", code) == 1) {
      ++transports[code].made;
    } else if (std::sscanf(call.c_str(), "transport %31s %31s", code, rest) == 2) {
      Seen& seen = transports[code];
      if (std::string_view(rest) == "close") {
        ++seen.closed;
      } else if (seen.closed > 0) {
        seen.flagAfterClose = true;
      }
    } else if (call.starts_with("new capturer")) {
      ++capturersMade;
    } else if (call.ends_with(" stop")) {
      ++capturersStopped;
    }
  }
  EXPECT_EQ(transports.size(), static_cast<std::size_t>(kWriters * kRounds));
  for (const auto& [code, seen] : transports) {
    EXPECT_EQ(seen.made, 1) << code;
    EXPECT_EQ(seen.closed, 1) << code;
    EXPECT_FALSE(seen.flagAfterClose) << code;
  }
  EXPECT_EQ(capturersMade, kWriters * kRounds);
  EXPECT_EQ(capturersStopped, capturersMade);
}

}  // namespace
}  // namespace varnolt::session
