/*
 * Tests two readers of the same command line. HasFlag, the lenient one, looks for a single name
 * and never complains; OptionSet::Parse is strict and yields switches, a help request or a
 * complaint. ChooseMode then turns a parsed set and a default into "install" or "run". The tables
 * record where the two readers differ, so a change to one should be checked against the other.
 */
#include "src/app/options.h"

#include <gtest/gtest.h>

#include "src/app/startup.h"

namespace varnolt::app {
namespace {

using Args = std::vector<std::string>;

struct HasFlagCase {
  Args args;
  bool want;
};

TEST(hasFlag, TruthTable) {
  // A value switches the flag off only when, with spaces trimmed and case ignored, it is 0, f, n,
  // no or false; anything else counts as on, even an empty value or "nope". Words that are not
  // options are passed over, but "--" ends the search.
  const HasFlagCase cases[] = {
      {{}, false},
      {{"-console"}, true},
      {{"--console"}, true},
      {{"---console"}, true},  // every leading dash goes
      {{"console"}, false},    // not an option: skipped
      {{"x", "-console"}, true},
      {{"--", "-console"}, false},
      {{"-console=0"}, false},
      {{"-console=f"}, false},
      {{"-console=F"}, false},
      {{"-console=n"}, false},
      {{"-console=N"}, false},
      {{"-console=no"}, false},
      {{"-console=No"}, false},
      {{"-console=false"}, false},
      {{"-console= FALSE "}, false},
      {{"-console=nope"}, true},
      {{"-console="}, true},
      {{"-console=yes"}, true},
      {{"-console=1"}, true},
      {{"-console=0", "-console"}, false},  // the first match decides
      {{"-consoles"}, false},
      {{"-headless", "-console=true"}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HasFlag(c.args, "console"), c.want) << ::testing::PrintToString(c.args);
  }
}

TEST(WantsConsole, ConsoleVersionHelpAndH) {
  EXPECT_TRUE(WantsConsole(Args{"-version"}));
  EXPECT_TRUE(WantsConsole(Args{"--help"}));
  EXPECT_TRUE(WantsConsole(Args{"-h"}));
  EXPECT_TRUE(WantsConsole(Args{"-run", "-console"}));
  EXPECT_FALSE(WantsConsole(Args{"-run", "-headless"}));
  // The value counts, not just the name: a console that is switched off is not wanted.
  EXPECT_FALSE(WantsConsole(Args{"-console=0"}));
}

struct ParseCase {
  Args args;
  OptionSet::Outcome outcome;
  // Compared for every outcome, so a good parse or a help request must leave it empty.
  std::string complaint;
  std::vector<std::string> on;  // switches expected on after a good parse
};

TEST(OptionSet, Parse) {
  using O = OptionSet::Outcome;
  // Here the last mention of a switch decides, so "-run" followed by "-run=0" is off, whereas
  // HasFlag takes the first. Boolean values must match an accepted spelling exactly: "TRUE" and
  // "True" pass, "tRUE" does not. Three dashes are a syntax error, though HasFlag strips them.
  // "-help=0" still asks for help, as its value is not heeded.
  const ParseCase cases[] = {
      {{}, O::kParsed, "", {}},
      {{"-run"}, O::kParsed, "", {"run"}},
      {{"--headless", "-no-elevate"}, O::kParsed, "", {"headless", "no-elevate"}},
      {{"-run=1"}, O::kParsed, "", {"run"}},
      {{"-run=t"}, O::kParsed, "", {"run"}},
      {{"-run=T"}, O::kParsed, "", {"run"}},
      {{"-run=TRUE"}, O::kParsed, "", {"run"}},
      {{"-run=True"}, O::kParsed, "", {"run"}},
      {{"-run", "-run=0"}, O::kParsed, "", {}},
      {{"-run", "-run=False"}, O::kParsed, "", {}},
      {{"-run", "--", "-install"}, O::kParsed, "", {"run"}},
      {{"-run", "stray", "-install"}, O::kParsed, "", {"run"}},  // stops at the first non-option
      {{"-", "-install"}, O::kParsed, "", {}},                   // a lone dash is not an option
      {{"-console=no"}, O::kError, "invalid boolean value \"no\" for -console: parse error", {}},
      {{"-console="}, O::kError, "invalid boolean value \"\" for -console: parse error", {}},
      {{"-console=yes"}, O::kError, "invalid boolean value \"yes\" for -console: parse error", {}},
      {{"-run=tRUE"}, O::kError, "invalid boolean value \"tRUE\" for -run: parse error", {}},
      {{"-bogus"}, O::kError, "flag provided but not defined: -bogus", {}},
      {{"---run"}, O::kError, "bad flag syntax: ---run", {}},
      {{"-=1"}, O::kError, "bad flag syntax: -=1", {}},
      {{"-h"}, O::kHelp, "", {}},
      {{"--help"}, O::kHelp, "", {}},
      {{"-run", "-help=0"}, O::kHelp, "", {}},
  };
  for (const auto& c : cases) {
    // A new set for each row, so switches turned on by one row cannot leak into the next.
    OptionSet set = AgentOptions();
    auto got = set.Parse(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(got.outcome, c.outcome);
    EXPECT_EQ(got.complaint, c.complaint);
    // After an error or a help request the switches are not checked, so nothing is promised about
    // them.
    if (c.outcome != O::kParsed) continue;
    // Goes through the whole list of names, not just the expected ones, so a switch that came on
    // by mistake fails too.
    for (const char* name : {"install", "run", "uninstall", "system", "headless", "no-elevate", "version", "console"}) {
      bool want = std::find(c.on.begin(), c.on.end(), name) != c.on.end();
      EXPECT_EQ(set.On(name), want) << name;
    }
  }
}

TEST(OptionSet, UsageListsEveryOptionAlphabeticallyWithItsHelp) {
  // The whole text is compared, so adding an option or rewording its help means changing this
  // string as well.
  EXPECT_EQ(AgentOptions().Usage(),
            "Usage of zorv-varnolt:\n"
            "  -console\n    \tShow a console with the live log instead of writing only the log file\n"
            "  -headless\n    \tNo window, no dialogs (service mode)\n"
            "  -install\n    \tInstall to this machine, then run\n"
            "  -no-elevate\n    \tSkip UAC elevation\n"
            "  -run\n    \tRun portable (no install)\n"
            "  -system\n    \tMachine-wide install (needs admin)\n"
            "  -uninstall\n    \tRemove an installed copy\n"
            "  -version\n    \tPrint version and exit\n");
}

TEST(chooseMode, FirstMatchWins) {
  struct Case {
    Args args;
    std::string default_mode;
    std::string want;
  };
  // The default is used only when no switch settles the mode: "-headless" or "-run" gives run even
  // if the default is install. In the rows that combine them, "-install" wins over both. A switch
  // behind a stray word was never parsed and has no effect.
  const Case cases[] = {
      {{}, "install", "install"},
      {{}, "run", "run"},
      {{}, "Install", "run"},  // only the exact text "install" means install
      {{}, "", "run"},
      {{"-headless"}, "install", "run"},
      {{"-run"}, "install", "run"},
      {{"-install", "-headless"}, "run", "install"},
      {{"-install", "-run"}, "run", "install"},
      {{"stray", "-run"}, "install", "install"},  // parsing stopped before -run
  };
  for (const auto& c : cases) {
    OptionSet set = AgentOptions();
    ASSERT_EQ(set.Parse(c.args).outcome, OptionSet::Outcome::kParsed);
    EXPECT_EQ(ChooseMode(set, c.default_mode), c.want) << ::testing::PrintToString(c.args) << c.default_mode;
  }
}

}  // namespace
}  // namespace varnolt::app
