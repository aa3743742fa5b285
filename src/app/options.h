// The command line: the raw pre-scan that decides on a console before anything else, and the
// option set of on/off switches with its help texts.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varnolt::app {

// Whether the switch `name` is on in the raw arguments, read the way the console decision needs it:
// "--" ends the scan, non-options are skipped, leading dashes are dropped, the first argument with
// the name decides ("=0", "=f", "=n", "=no", "=false" in any letter case mean off; anything else on).
bool HasFlag(std::span<const std::string> args, std::string_view name);

// A set of on/off switches, each written "-name", "--name" or "-name=value" with a boolean value
// (1 t T TRUE true True, 0 f F FALSE false False). Parsing stops at "--" or at the first argument that
// is not an option.
class OptionSet {
 public:
  explicit OptionSet(std::string name) : name_(std::move(name)) {}

  void Switch(std::string name, std::string help);

  enum class Outcome { kParsed, kHelp, kError };
  struct ParseResult {
    Outcome outcome = Outcome::kParsed;
    std::string complaint;  // one line, set for kError
  };
  ParseResult Parse(std::span<const std::string> args);

  bool On(std::string_view name) const;
  // "Usage of <name>:" and each option in alphabetical order with its help text.
  std::string Usage() const;

 private:
  struct Option {
    std::string help;
    bool value = false;
  };
  std::string name_;
  std::map<std::string, Option, std::less<>> options_;
};

// The agent's option set, with every switch off.
OptionSet AgentOptions();

}  // namespace varnolt::app
