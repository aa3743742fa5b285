#include "src/platform/command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace varnolt::platform {
namespace {

// How a Windows program splits its command line (CommandLineToArgvW and the C runtime), written
// from the rules, not from our quoting: the program name runs to the next quote when quoted, else
// to the next blank; after it, 2n backslashes and a quote give n backslashes and toggle quoting,
// 2n+1 backslashes and a quote give n backslashes and a literal quote, other backslashes are kept,
// and blanks or tabs outside quotes end an argument.
std::vector<std::string> SplitLikeWindows(const std::string& line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  std::string program;
  if (line[0] == '"') {
    auto close = line.find('"', 1);
    program = line.substr(1, close - 1);
    i = close + 1;
  } else {
    i = line.find_first_of(" \t");
    program = line.substr(0, i);
  }
  out.push_back(program);
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    for (; i < line.size(); ++i) {
      char c = line[i];
      if (c == '\\') {
        std::size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg += '"';
            continue;
          }
          quoted = !quoted;
        } else {
          arg.append(n, '\\');
          --i;
        }
        continue;
      }
      if (c == '"') {
        quoted = !quoted;
        continue;
      }
      if (!quoted && (c == ' ' || c == '\t')) break;
      arg += c;
    }
    out.push_back(arg);
  }
  return out;
}

TEST(WindowsCommandLine, QuotingOfOneArgument) {
  struct Case {
    std::string arg, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", "plain"},
      {R"(C:\dir\)", R"(C:\dir\)"},  // backslashes matter only before a quote
      {R"(C:\my dir\)", R"("C:\my dir\\")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {"tab\there", "\"tab\there\""},
      {"line\nfeed", "\"line\nfeed\""},
      {R"("C:\Program Files\ZORV Varnolt\ZORV Varnolt.exe" --run --headless)",
       R"("\"C:\Program Files\ZORV Varnolt\ZORV Varnolt.exe\" --run --headless")"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteWindowsArg(c.arg), c.want) << c.arg;
}

TEST(WindowsCommandLine, EveryArgumentComesBackWholeAfterTheProgramSplitsIt) {
  const std::vector<std::string> args = {
      "add",       R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Run)",
      "/d",        R"("C:\Program Files\ZORV Varnolt\ZORV Varnolt.exe" --run --headless)",
      "",          R"(ends\)",
      R"(ends\\)", R"(sp ends\\)",
      R"(\\"\")",  "\"",
      "a\tb",      R"(x " & calc & ")",
      "//nologo"};
  const std::string line = WindowsCommandLine(R"(C:\Windows\System32\reg.exe)", args);
  std::vector<std::string> want = {R"(C:\Windows\System32\reg.exe)"};
  want.insert(want.end(), args.begin(), args.end());
  EXPECT_EQ(SplitLikeWindows(line), want) << line;
}

// The elevated copy gets the arguments the way ShellExecuteW hands them on: after its own quoted
// path, so each must come back whole from the parameter text alone.
TEST(WindowsCommandLine, ElevationParametersKeepEachArgumentWhole) {
  EXPECT_EQ(WindowsArguments({}), std::nullopt);
  const std::vector<std::string> plain = {"-system", "-install"};
  EXPECT_EQ(WindowsArguments(plain), "-system -install");

  const std::vector<std::string> args = {"-console=a b", R"(C:\my dir\)", R"(say "hi")", R"(a\"b)", "", R"(\\)", "-run"};
  const auto parameters = WindowsArguments(args);
  ASSERT_TRUE(parameters);
  std::vector<std::string> want = {R"(C:\Program Files\ZORV Varnolt\ZORV Varnolt.exe)"};
  want.insert(want.end(), args.begin(), args.end());
  EXPECT_EQ(SplitLikeWindows("\"" + want[0] + "\" " + *parameters), want) << *parameters;
}

}  // namespace
}  // namespace varnolt::platform
