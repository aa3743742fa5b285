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
using ::testing::IsEmpty;
using testing::Rig;

constexpr int kWriters = 4;
constexpr int kRounds = 150;

TEST(Concurrency, AddSetModeCloseFromSeveralThreads) {
  Rig rig;
  auto m = rig.Make(30, 2);

  std::atomic<int> adds{0};
  std::atomic<int> closes{0};
  std::atomic<bool> writing{true};
  std::atomic<int> bad_snapshots{0};

  // Each writer also tries to close what its neighbour added last, so closes race with closes and
  // with SetMode on the same session; "not found" is then a fair answer.
  std::vector<std::string> last_added(kWriters);
  std::mutex last_mu;

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int r = 0; r < kRounds; ++r) {
        AddResult added = m->Add(fmt::format("w{}r{}", w, r));
        ++adds;
        if (added.error) ++bad_snapshots;
        const std::string id = added.session.id;
        {
          std::lock_guard lock(last_mu);
          last_added[w] = id;
        }
        (void)m->SetMode(id, kModeFullControl);
        std::string neighbour;
        {
          std::lock_guard lock(last_mu);
          neighbour = last_added[(w + 1) % kWriters];
        }
        if (!neighbour.empty()) {
          if (m->Close(neighbour)) ++closes;
        }
        (void)m->SetMode(id, kModeView);
        if (r % 2 == 0 && m->Close(id)) ++closes;
      }
    });
  }
  std::thread reader([&] {
    while (writing) {
      std::vector<Session> list = m->List();
      int actives = 0;
      for (const Session& s : list) {
        if (s.active) ++actives;
        if (s.fps != (s.active ? 30 : 2) || s.paused) ++bad_snapshots;
      }
      if (actives != (list.empty() ? 0 : 1)) ++bad_snapshots;
      (void)m->ActiveID();
    }
  });
  for (auto& t : threads) t.join();
  writing = false;
  reader.join();
  EXPECT_EQ(bad_snapshots.load(), 0);

  for (const Session& s : CheckedList(*m)) {
    ASSERT_TRUE(m->Close(s.id).has_value());
    ++closes;
  }
  EXPECT_THAT(CheckedList(*m), IsEmpty());
  EXPECT_EQ(closes.load(), adds.load());

  // Per session code: made once, closed once, closing the last thing its transport heard.
  struct Seen {
    int made = 0;
    int closed = 0;
    bool flag_after_close = false;
  };
  std::map<std::string, Seen> transports;
  int capturers_made = 0;
  int capturers_stopped = 0;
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
        seen.flag_after_close = true;
      }
    } else if (call.starts_with("new capturer")) {
      ++capturers_made;
    } else if (call.ends_with(" stop")) {
      ++capturers_stopped;
    }
  }
  EXPECT_EQ(transports.size(), static_cast<std::size_t>(kWriters * kRounds));
  for (const auto& [code, seen] : transports) {
    EXPECT_EQ(seen.made, 1) << code;
    EXPECT_EQ(seen.closed, 1) << code;
    EXPECT_FALSE(seen.flag_after_close) << code;
  }
  EXPECT_EQ(capturers_made, kWriters * kRounds);
  EXPECT_EQ(capturers_stopped, capturers_made);
}

}  // namespace
}  // namespace varnolt::session
