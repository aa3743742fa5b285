// The agent binary with a state folder that fails it: read-only, full, or the process killed in the
// middle of writing. The window keeps working, an answer that cannot be kept says so, and what the
// folder held before is never damaged: every state file is absent or a whole, valid value.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <set>

#include "src/base/json.h"
#include "src/base/text.h"
#include "src/config/device_code.h"
#include "tests/support/agent_window.h"

namespace varnolt {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr std::string_view kMsgNotSaved =
    "Your answer could not be saved on this computer. Check that the program may write to its own folder, then try "
    "again.";
constexpr std::string_view kSeedID = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kSeedLog = "2026/01/02 03:04:05 main: a line from an earlier run\n";

struct Snapshot {
  long status = 0;
  std::string device, lang;
  bool accepted_terms = false;
};

Snapshot ReadState(testing::AgentWindow& agent) {
  const testing::HttpReply http = agent.Api("GET", "/api/state");
  Snapshot s;
  s.status = http.status;
  if (auto doc = json::Parse(http.body)) {
    s.device = doc->StringOr("device");
    s.lang = doc->StringOr("lang");
    if (const json::Value* v = doc->Find("acceptedTerms")) s.accepted_terms = v->AsBool();
  }
  return s;
}

std::optional<std::string> ReadIfThere(const std::string& path) {
  if (!fs::exists(path)) return std::nullopt;
  return testing::ReadText(path);
}

std::vector<std::string> TempFiles(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    // ".<target>.tmp-XXXXXX", the atomic writer's temporaries
    if (e.path().filename().string().find(".tmp-") != std::string::npos) out.push_back(e.path().filename().string());
  }
  return out;
}

const std::vector<std::string> kWrapperAsNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                                   "--clear-groups", "--"};

// A state folder that already holds an identity, a language and an earlier run's log.
class UnwritableState : public ::testing::Test {
 protected:
  UnwritableState() {
    // The agent may run as "nobody": it must reach its binary's folder and write the browser's note.
    fs::permissions(dir_.Path(), fs::perms::all);
    fs::create_directories(dir_ / "seed");
    testing::WriteText(dir_ / "seed/machine_id", std::string(kSeedID));
    testing::WriteText(dir_ / "seed/lang", "fr\n");
    testing::WriteText(dir_ / "seed/varnolt.log", std::string(kSeedLog));
  }
  std::string StateDir() const { return dir_ / "programdata/ZORV/zorv-varnolt"; }

  // The customer's answers meet a folder that keeps nothing; folder is where its files can be read.
  void ExpectAnswersRefusedAndNothingLost(testing::AgentWindow& agent, const std::string& folder,
                                          const std::string& cause) {
    Snapshot before = ReadState(agent);
    ASSERT_EQ(before.status, 200) << agent.Stderr();
    EXPECT_EQ(before.device, config::DeviceCode(kSeedID)) << "the stored identity was not read";
    EXPECT_EQ(before.lang, "fr") << "the stored language was not read";
    EXPECT_FALSE(before.accepted_terms);

    // Terms that cannot be kept are not taken as accepted: the customer will be asked again.
    const testing::HttpReply terms = agent.Api("POST", "/api/terms", R"({"accepted":true})");
    EXPECT_EQ(terms.status, 500);
    auto body = json::Parse(terms.body);
    ASSERT_TRUE(body) << terms.body;
    EXPECT_EQ(body->StringOr("message"), kMsgNotSaved);
    EXPECT_FALSE(ReadState(agent).accepted_terms);
    EXPECT_THAT(agent.Stderr(), HasSubstr("ui: could not write " + StateDir() + "/terms_accepted: " + cause + "\n"));
    EXPECT_THAT(agent.Stderr(), Not(HasSubstr("ui: terms accepted")));

    // A language that cannot be kept still applies to this run; only the log tells.
    const testing::HttpReply lang = agent.Api("POST", "/api/lang", R"({"lang":"de"})");
    EXPECT_EQ(lang.status, 200);
    EXPECT_EQ(lang.body, R"({"ok":true})");
    EXPECT_EQ(ReadState(agent).lang, "de");
    EXPECT_THAT(agent.Stderr(), HasSubstr("ui: could not write " + StateDir() + "/lang: " + cause + "\n"));

    EXPECT_EQ(testing::ReadText(folder + "/machine_id"), kSeedID);
    EXPECT_EQ(testing::ReadText(folder + "/lang"), "fr\n");
    EXPECT_FALSE(fs::exists(folder + "/terms_accepted"));
    EXPECT_EQ(testing::ReadText(folder + "/varnolt.log").substr(0, kSeedLog.size()), kSeedLog);
    EXPECT_THAT(TempFiles(folder), ::testing::IsEmpty());
  }

  testing::TempDir dir_;
};

TEST_F(UnwritableState, AReadOnlyFolderKeepsTheWindowAndRefusesToPretendAnswersWereSaved) {
  fs::create_directories(StateDir());
  for (const char* name : {"machine_id", "lang", "varnolt.log"}) {
    fs::copy_file(dir_ / ("seed/" + std::string(name)), StateDir() + "/" + name);
    fs::permissions(StateDir() + "/" + name, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  }
  const auto open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                    fs::perms::others_exec;
  fs::permissions(dir_ / "programdata", open);
  fs::permissions(dir_ / "programdata/ZORV", open);
  fs::permissions(StateDir(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);

  // Root writes through permission bits, so as root the agent runs as "nobody".
  testing::AgentWindow agent(
      dir_.Path(), {"http://127.0.0.1:9", "", {}, ::geteuid() == 0 ? kWrapperAsNobody : std::vector<std::string>{}});
  ASSERT_TRUE(agent.Open()) << agent.Stderr();
  EXPECT_THAT(agent.Stderr(), HasSubstr("main: could not open the log file " + StateDir() + "/varnolt.log: open " +
                                        StateDir() + "/varnolt.log: Permission denied\n"));
  ExpectAnswersRefusedAndNothingLost(agent, StateDir(), "Permission denied");
  agent.Process().Signal(SIGTERM);
  EXPECT_EQ(agent.Process().Wait(), 0) << agent.Stderr();
}

TEST_F(UnwritableState, AFullFolderKeepsTheWindowAndEverythingItHeld) {
  // A small file system of its own, filled to the last block, in a mount namespace of the agent's.
  std::vector<std::string> wrapper = {"/usr/bin/unshare", ::geteuid() == 0 ? "-m" : "-rm"};
  {
    testing::Child probe(wrapper[0], {wrapper[1], "true"}, {}, dir_.Path());
    if (probe.Wait() != 0) GTEST_SKIP() << "no mount namespace here: " << probe.Stderr();
  }
  fs::create_directories(StateDir());
  const std::string script =
      "set -e\n"
      "state=\"$PROGRAMDATA/ZORV/zorv-varnolt\"\n"
      "mount -t tmpfs -o size=64k,mode=0755 varnolt-full \"$state\"\n"
      "cp -p \"$VARNOLT_SEED\"/* \"$state\"/\n"
      "dd if=/dev/zero of=\"$state/filler\" bs=4096 2>/dev/null || true\n"
      "exec \"$@\"\n";
  wrapper.insert(wrapper.end(), {"--", "/bin/sh", "-c", script, "sh"});
  testing::AgentWindow agent(dir_.Path(), {"http://127.0.0.1:9", "", {{"VARNOLT_SEED", dir_ / "seed"}}, wrapper});
  ASSERT_TRUE(agent.Open()) << agent.Stderr();

  // The folder as the agent sees it, inside its own mount namespace.
  const std::string inside = "/proc/" + std::to_string(agent.Process().Pid()) + "/root" + StateDir();
  ASSERT_TRUE(fs::exists(inside + "/filler")) << agent.Stderr();
  ExpectAnswersRefusedAndNothingLost(agent, inside, "No space left on device");
  agent.Process().Signal(SIGTERM);
  EXPECT_EQ(agent.Process().Wait(), 0) << agent.Stderr();
}

// Every state file, after any kill: absent, or a complete value the agent can read back.
class KilledMidWrite : public ::testing::Test {
 protected:
  std::string StateDir() const { return dir_ / "programdata/ZORV/zorv-varnolt"; }

  void ExpectFilesWhole(const std::set<std::string>& langs) {
    if (auto id = ReadIfThere(StateDir() + "/machine_id")) {
      EXPECT_EQ(id->size(), 32u) << "machine_id " << base::QuoteString(*id);
      EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos) << *id;
    }
    if (auto lang = ReadIfThere(StateDir() + "/lang")) {
      EXPECT_TRUE(langs.contains(*lang)) << "lang " << base::QuoteString(*lang);
    }
    if (auto terms = ReadIfThere(StateDir() + "/terms_accepted")) {
      auto doc = json::Parse(*terms);
      ASSERT_TRUE(doc) << "terms_accepted " << base::QuoteString(*terms);
      const json::Value* accepted = doc->Find("accepted");
      EXPECT_TRUE(accepted && accepted->AsBool()) << *terms;
      EXPECT_EQ(doc->StringOr("agent_version"), "1.1.0") << *terms;
      EXPECT_EQ(doc->StringOr("terms_version"), "2026-09-27") << *terms;
      EXPECT_EQ(doc->StringOr("accepted_at").size(), 20u + (doc->StringOr("accepted_at").back() == 'Z' ? 0 : 5))
          << *terms;
      EXPECT_EQ(terms->back(), '\n');
    }
    // The log is appended line by line: it ends at the end of a line, and each line carries its time.
    if (auto log = ReadIfThere(StateDir() + "/varnolt.log"); log && !log->empty()) {
      EXPECT_EQ(log->back(), '\n') << "the log ends inside a line: " << log->substr(log->rfind('\n') + 1);
      for (std::size_t at = 0, end; (end = log->find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = log->substr(at, end - at);
        const bool timed = line.size() > 20 && line[4] == '/' && line[7] == '/' && line[10] == ' ' && line[13] == ':' &&
                           line[16] == ':' && line[19] == ' ';
        EXPECT_TRUE(timed) << "log line " << base::QuoteString(line);
      }
    }
  }

  testing::TempDir dir_;
};

TEST_F(KilledMidWrite, EveryStateFileIsWholeAfterAKillAndIsReadAtTheNextStart) {
  const std::vector<std::string> codes = {"de", "fr", "hi", "pt-BR", "zh-Hant"};
  std::set<std::string> lang_files;
  for (const auto& c : codes) lang_files.insert(c + "\n");

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("random seed " + std::to_string(seed));
  std::mt19937 random(seed);
  constexpr int kRounds = 150;
  const auto budget_end = std::chrono::steady_clock::now() + 45s;
  auto to_window = 100ms;  // how long a start takes until the window is up, as last measured
  std::size_t most_temp_files = 0;
  int rounds = 0, identity_kills = 0, write_kills = 0;
  std::atomic<int> writes{0};

  for (; rounds < kRounds && std::chrono::steady_clock::now() < budget_end && !HasFailure(); ++rounds) {
    SCOPED_TRACE("round " + std::to_string(rounds));
    const std::optional<std::string> id_before = ReadIfThere(StateDir() + "/machine_id");
    const bool kill_at_start = rounds % 4 == 0;
    if (kill_at_start) fs::remove(StateDir() + "/machine_id");

    const auto spawned = std::chrono::steady_clock::now();
    testing::AgentWindow agent(dir_.Path(), {"http://127.0.0.1:9", "", {}, {}});
    if (kill_at_start) {
      // Somewhere in the start, where the identity is made and written.
      std::this_thread::sleep_for(std::chrono::microseconds(
          std::uniform_int_distribution<long>(0, std::chrono::microseconds(to_window).count())(random)));
      agent.Process().Signal(SIGKILL);
      agent.Process().Wait();
      ++identity_kills;
    } else {
      ASSERT_TRUE(agent.Open()) << agent.Stderr();
      to_window = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - spawned);

      // What the previous rounds left is what this start shows.
      const Snapshot shown = ReadState(agent);
      ASSERT_EQ(shown.status, 200);
      const auto id = ReadIfThere(StateDir() + "/machine_id");
      ASSERT_TRUE(id) << "the identity was not written at a start that ran to the window";
      if (id_before) {
        EXPECT_EQ(*id, *id_before) << "a stored identity was replaced";
      }
      EXPECT_EQ(shown.device, config::DeviceCode(*id));
      const auto lang = ReadIfThere(StateDir() + "/lang");
      EXPECT_EQ(shown.lang, lang ? lang->substr(0, lang->size() - 1) : "en");
      EXPECT_EQ(shown.accepted_terms, fs::exists(StateDir() + "/terms_accepted"));

      // Writes as fast as the window takes them, until the kill cuts one short.
      std::atomic<bool> stop{false};
      std::atomic<int> round_writes{0};
      std::thread writer([&] {
        testing::HttpClient own;
        for (std::size_t i = 0; !stop; ++i) {
          const bool terms = i % 2 == 1;
          const std::string choice = R"({"lang":")" + codes[i / 2 % codes.size()] + "\"}";
          auto reply = terms ? agent.Api(own, "POST", "/api/terms", R"({"accepted":true})")
                             : agent.Api(own, "POST", "/api/lang", choice);
          if (reply.status != 200) return;
          ++writes;
          ++round_writes;
        }
      });
      // The kill lands among the writes: after the first has been answered, at a random moment.
      EXPECT_TRUE(testing::WaitUntil([&] { return round_writes > 0; }, 10s)) << agent.Stderr();
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<long>(0, 30'000)(random)));
      agent.Process().Signal(SIGKILL);
      agent.Process().Wait();
      stop = true;
      writer.join();
      ++write_kills;
    }
    ExpectFilesWhole(lang_files);
    most_temp_files = std::max(most_temp_files, TempFiles(StateDir()).size());
  }
  EXPECT_GE(rounds, 40) << "too few rounds to mean anything";

  // A last start on the same folder reads everything and ends normally.
  const auto id = ReadIfThere(StateDir() + "/machine_id");
  testing::AgentWindow agent(dir_.Path(), {"http://127.0.0.1:9", "", {}, {}});
  ASSERT_TRUE(agent.Open()) << agent.Stderr();
  const Snapshot shown = ReadState(agent);
  const auto lang = ReadIfThere(StateDir() + "/lang");
  EXPECT_EQ(shown.lang, lang ? lang->substr(0, lang->size() - 1) : "en");
  EXPECT_EQ(shown.accepted_terms, fs::exists(StateDir() + "/terms_accepted"));
  if (id) {
    EXPECT_EQ(testing::ReadText(StateDir() + "/machine_id"), *id);
  }
  agent.Process().Signal(SIGTERM);
  EXPECT_EQ(agent.Process().Wait(), 0) << agent.Stderr();
  ExpectFilesWhole(lang_files);

  // Temporary files of writes cut short are not removed by anyone; they are reported, not hidden.
  RecordProperty("rounds", rounds);
  RecordProperty("identity_kills", identity_kills);
  RecordProperty("write_kills", write_kills);
  RecordProperty("writes", writes.load());
  RecordProperty("temp_files_left", static_cast<int>(TempFiles(StateDir()).size()));
  RecordProperty("temp_files_most", static_cast<int>(most_temp_files));
  std::printf("rounds %d (identity kills %d, write kills %d, writes %d); temporary files left %zu, most %zu\n", rounds,
              identity_kills, write_kills, writes.load(), TempFiles(StateDir()).size(), most_temp_files);
}

}  // namespace
}  // namespace varnolt
