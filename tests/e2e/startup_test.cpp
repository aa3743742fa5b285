// The agent binary end to end: command line, exit codes, version, log file, signals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace varnolt {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Each test starts the built agent as a child process and checks what shows from outside: its exit
// code, its output and the files it leaves. Runs that enter the agent loop go through
// RunUntilSignal, which waits for the start line, sends a signal and collects standard error. Runs
// that end by themselves are simply awaited. The test fixture is made anew for each test, so state
// passes only between runs inside one test, and the append and uninstall tests depend on that.
const std::string kAgent = std::string(VARNOLT_BINARY_DIR) + "/zorv-varnolt";

class Agent : public ::testing::Test {
 protected:
  std::map<std::string, std::string> Env() const {
    // HOME and PROGRAMDATA both lead into the temporary folder, so what a run installs or logs
    // through them lands there.
    return {{"PROGRAMDATA", dir_ / "programdata"},
            {"HOME", dir_ / "home"},
            {"PATH", "/usr/bin:/bin"},
            {"ZORV_AUTO_UPDATE", "0"}};
  }
  // Must follow the PROGRAMDATA value in Env(): the agent keeps varnolt.log and machine_id in
  // ZORV/zorv-varnolt below it.
  std::string StateDir() const { return dir_ / "programdata/ZORV/zorv-varnolt"; }
  std::string LogFile() const { return StateDir() + "/varnolt.log"; }

  testing::TempDir dir_;
};

TEST_F(Agent, VersionPrintsOneLineCreatesTheStateFolderAndNoLog) {
  // One dash and two are both accepted. The second case adds --uninstall to show that the version
  // option wins over it.
  for (std::vector<std::string> args : {std::vector<std::string>{"-version"}, {"--version", "--uninstall"}}) {
    testing::Child agent(kAgent, args, Env(), dir_.Path());
    ASSERT_TRUE(agent.Started());
    EXPECT_EQ(agent.Wait(), 0);
    EXPECT_EQ(agent.Stdout(), "ZORV Varnolt Remote 1.1.0\n");
    // The folder exists even after a run that only prints its version, while opening the log
    // belongs to a later step.
    EXPECT_TRUE(std::filesystem::is_directory(StateDir()));
    EXPECT_FALSE(std::filesystem::exists(LogFile()));
  }
}

TEST_F(Agent, BadOptionsAndHelpEndWithCodeTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string complaint;  // empty: the usage text alone
  };
  // A value after the equals sign must parse as a boolean. The words yes and no do not, while
  // false does, as in -headless=false further down.
  const Case cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus\n"},
      {{"-console=no"}, "invalid boolean value \"no\" for -console: parse error\n"},
      {{"-console=yes"}, "invalid boolean value \"yes\" for -console: parse error\n"},
      {{"-h"}, ""},
      {{"--help"}, ""},
  };
  for (const auto& c : cases) {
    testing::Child agent(kAgent, c.args, Env(), dir_.Path());
    EXPECT_EQ(agent.Wait(), 2) << c.args[0];
    std::string err = agent.Stderr();
    // What stands before the usage header is the complaint. For -h the header is at position 0, so
    // substr(0, 0) gives the empty text of the table. If the header is missing, find returns npos
    // and all of standard error is compared.
    EXPECT_EQ(err.substr(0, err.find("Usage of zorv-varnolt:\n")), c.complaint);
    EXPECT_THAT(err, HasSubstr("  -version\n    \tPrint version and exit\n"));
    EXPECT_EQ(agent.Stdout(), "");
  }
}

// Starts a run, waits for the agent loop, ends it with sig and returns the child's stderr.
std::string RunUntilSignal(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                           const std::string& dir, int sig, int* code) {
  testing::Child agent(kAgent, args, env, dir);
  // Without this wait the signal could arrive before the child handles it, and the default action
  // would end the process instead of an orderly stop. ASSERT needs a void function, so this is an
  // EXPECT, and after a failed wait the child is still signalled.
  EXPECT_TRUE(agent.WaitForStderr(" starting \u2014 device=ZORV-")) << agent.Stderr();
  agent.Signal(sig);
  *code = agent.Wait();
  // Read after Wait, so the lines written while stopping are included.
  return agent.Stderr();
}

TEST_F(Agent, PortableRunLogsToAPrivateFileAndEndsCleanlyOnSignals) {
  // Both runs share one state folder, so the second one meets the log of the first. The count of
  // start lines below depends on it.
  for (int sig : {SIGTERM, SIGINT}) {
    int code = -1;
    std::string err = RunUntilSignal({"-run", "-headless"}, Env(), dir_.Path(), sig, &code);
    EXPECT_EQ(code, 0) << err;
    EXPECT_THAT(err, HasSubstr("installer: running in portable mode (nothing installed)\n"));
    EXPECT_THAT(err, HasSubstr("main: shutdown requested; stopping agent\n"));
  }
  struct stat st {};
  ASSERT_EQ(::stat(LogFile().c_str(), &st), 0);
  // The mask drops the file type bits. What remains, 0600, is read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Appended, never truncated: two runs, two start lines, every line stamped.
  std::string log = testing::ReadText(LogFile());
  // A line such as "2026/01/01 00:00:00 x" fits. regex_match needs the whole line to fit, so a
  // continuation line without its own stamp fails.
  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^\n]+)");
  std::size_t starts = 0, pos = 0;
  while (pos < log.size()) {
    auto nl = log.find('\n', pos);
    ASSERT_NE(nl, std::string::npos) << "the log ends with a line feed";
    std::string one = log.substr(pos, nl - pos);
    EXPECT_TRUE(std::regex_match(one, line)) << one;
    if (one.find(" starting \u2014 ") != std::string::npos) ++starts;
    // After the last line feed pos equals log.size(), which ends the loop.
    pos = nl + 1;
  }
  // Two signals mean two runs. A log emptied at each start would hold only one start line.
  EXPECT_EQ(starts, 2u);
  const std::string machine_id = testing::ReadText(StateDir() + "/machine_id");
  // The file holds 32 characters and no line feed, which would make it 33.
  EXPECT_EQ(machine_id.size(), 32u);
  EXPECT_THAT(log, HasSubstr("ZORV Varnolt Remote v1.1.0 starting \u2014 device=ZORV-"));
  EXPECT_THAT(log, HasSubstr(" profile=full host="));
  EXPECT_THAT(log, HasSubstr(" portal=https://"));
}

TEST_F(Agent, AConsoleRunWritesNoLogFile) {
  int code = -1;
  std::string err = RunUntilSignal({"-console", "-run", "-headless"}, Env(), dir_.Path(), SIGTERM, &code);
  EXPECT_EQ(code, 0);
  EXPECT_THAT(err, HasSubstr("main: shutdown requested; stopping agent\n"));
  EXPECT_FALSE(std::filesystem::exists(LogFile()));
  // The identity file shows that the run did use the state folder, so the missing log is the
  // effect of -console and not of a run that stopped early.
  EXPECT_TRUE(std::filesystem::exists(StateDir() + "/machine_id"));
}

TEST_F(Agent, ALogFileThatCannotBeOpenedFallsBackToStandardError) {
  std::filesystem::create_directories(LogFile());  // a folder where the file should be
  int code = -1;
  std::string err = RunUntilSignal({"-run", "-headless"}, Env(), dir_.Path(), SIGTERM, &code);
  EXPECT_EQ(code, 0);
  // The path appears twice, once in the message of main and once in the error from open. The
  // system's own reason follows and is left unchecked.
  EXPECT_THAT(err, HasSubstr("main: could not open the log file " + LogFile() + ": open " + LogFile() + ": "));
  EXPECT_THAT(err, HasSubstr("main: shutdown requested; stopping agent\n"));
}

TEST_F(Agent, ALogFilePastItsBoundIsMovedAsideAndANewOneBegins) {
  // What a flood wrote before the log had a bound: 10 MiB and a little more.
  std::filesystem::create_directories(StateDir());
  std::string earlier;
  // 10u << 20 is 10485760 bytes. The loop stops at the first size above that, so the file passes
  // the bound by less than one line. The running number makes each line different, so a lost or
  // repeated line would show in the comparison.
  for (int i = 0; earlier.size() <= (10u << 20); ++i)
    earlier += "2026/01/01 00:00:00 lan message from 10.0.0.9:" + std::to_string(i) + ": flood\n";
  testing::WriteText(LogFile(), earlier);
  ::chmod(LogFile().c_str(), 0600);
  int code = -1;
  RunUntilSignal({"-run", "-headless"}, Env(), dir_.Path(), SIGTERM, &code);
  EXPECT_EQ(code, 0);
  // On a mismatch EXPECT_EQ would print both texts, each more than 10 MiB long.
  EXPECT_TRUE(testing::ReadText(LogFile() + ".1") == earlier) << "the earlier log is kept whole beside the new one";
  const std::string log = testing::ReadText(LogFile());
  EXPECT_THAT(log, HasSubstr(" starting \u2014 device=ZORV-"));
  // The word stands in each earlier line, so its absence shows that none of them was carried over.
  EXPECT_THAT(log, Not(HasSubstr("flood")));
  for (const std::string& path : {LogFile(), LogFile() + ".1"}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
  }
}

TEST_F(Agent, DefaultModeInstallsThenRunsInPlace) {
  int code = -1;
  auto env = Env();
  std::string err = RunUntilSignal({"-no-elevate", "-headless=false"}, env, dir_.Path(), SIGTERM, &code);
  EXPECT_EQ(code, 0);
  // Env() sets no XDG_DATA_HOME, so the install folder is the default one below HOME.
  const std::string target = dir_ / "home/.local/share/zorv-varnolt/zorv-varnolt";
  EXPECT_THAT(err, HasSubstr("installer: installed ZORV Varnolt Remote to " + target + "\n"));
  EXPECT_THAT(err, HasSubstr("main: installed to " + target + "\n"));
  EXPECT_THAT(err, Not(HasSubstr("install failed")));
  EXPECT_THAT(err, Not(HasSubstr("running in portable mode (nothing installed)")));
  // This process ran on from where it was started: the installed copy was never started.
  EXPECT_EQ(testing::ReadText(target), testing::ReadText(kAgent));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "home/.config/autostart/zorv-varnolt.desktop"));
}

TEST_F(Agent, UninstallRunsAloneAndReportsItsResult) {
  int code = -1;
  RunUntilSignal({"-install", "-headless", "-no-elevate"}, Env(), dir_.Path(), SIGTERM, &code);
  ASSERT_TRUE(std::filesystem::exists(dir_ / "home/.local/share/zorv-varnolt/zorv-varnolt"));

  // -uninstall wins over the -install beside it. The child ends by itself, so it is awaited
  // without a signal.
  testing::Child agent(kAgent, {"-uninstall", "-install", "-no-elevate"}, Env(), dir_.Path());
  EXPECT_EQ(agent.Wait(), 0);
  EXPECT_THAT(agent.Stderr(), HasSubstr("installer: uninstalled ZORV Varnolt Remote\n"));
  EXPECT_THAT(agent.Stderr(), Not(HasSubstr("starting")));
  // The search is for "installed to", because "installed" alone also occurs in "uninstalled".
  EXPECT_THAT(agent.Stderr(), Not(HasSubstr("installed to")));
  EXPECT_THAT(agent.Stderr(), Not(HasSubstr("install failed")));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "home/.local/share/zorv-varnolt"));
  EXPECT_TRUE(std::filesystem::exists(StateDir() + "/machine_id"));  // the identity survives
}

TEST_F(Agent, ConfigurationFromTheEnvironmentReachesTheRun) {
  auto env = Env();
  env["ZORV_PORTAL_URL"] = "https://portal.test:8443";
  int code = -1;
  std::string err = RunUntilSignal({"-run", "-headless"}, env, dir_.Path(), SIGTERM, &code);
  // The line feed right after the port shows that the address is used as given, with nothing
  // added.
  EXPECT_THAT(err, HasSubstr(" portal=https://portal.test:8443\n"));
}

}  // namespace
}  // namespace varnolt
