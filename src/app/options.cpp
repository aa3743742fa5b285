/*
 * Reads the command line in two independent ways. HasFlag looks leniently at the raw arguments,
 * needs no registered switches and never complains. OptionSet::Parse accepts only names registered
 * through Switch and stops at the first argument it cannot read; On then looks in the same map,
 * where an unknown name reads as off. The two can disagree: "--console=no" is off for HasFlag but
 * an error for Parse.
 */
#include "src/app/options.h"

#include <optional>

#include "src/base/ascii.h"
#include "src/base/text.h"

namespace varnolt::app {

bool HasFlag(std::span<const std::string> args, std::string_view name) {
  for (const std::string& arg : args) {
    if (arg == "--") return false;
    if (arg.empty() || arg[0] != '-') continue;
    std::string_view rest(arg);
    while (!rest.empty() && rest.front() == '-') rest.remove_prefix(1);
    auto eq = rest.find('=');
    if (rest.substr(0, eq) != name) continue;
    if (eq == std::string_view::npos) return true;
    // "--Console" does not match "console", as only the value is lowercased. An empty value, as in
    // "-console=", counts as on.
    std::string value = base::ToLowerAscii(base::TrimSpace(rest.substr(eq + 1)));
    return !(value == "0" || value == "f" || value == "n" || value == "no" || value == "false");
  }
  return false;
}

// Registering a name again replaces the whole entry, so its value goes back to off.
void OptionSet::Switch(std::string name, std::string help) { options_[std::move(name)] = Option{std::move(help)}; }

namespace {

// The boolean spellings an option value may take.
std::optional<bool> ParseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

}  // namespace

// Values are stored as the arguments are read: the last mention of a switch wins, and switches set
// before an error keep their new values.
OptionSet::ParseResult OptionSet::Parse(std::span<const std::string> args) {
  for (const std::string& arg : args) {
    // An empty argument and a lone "-" are too short to be options, so they end the parsing too.
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-option ends the options
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--"
    std::string_view body = std::string_view(arg).substr(dashes);
    // Refuses what is left after one or two dashes are taken off: "---run" leaves "-run", and
    // "-=1" leaves "=1".
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return {Outcome::kError, "bad flag syntax: " + arg};
    }
    auto eq = body.find('=');
    std::string_view name = body.substr(0, eq);
    auto it = options_.find(name);
    if (it == options_.end()) {
      // Tested only after the lookup, so a set that registers "help" or "h" itself gets an
      // ordinary switch.
      if (name == "help" || name == "h") return {Outcome::kHelp, {}};
      return {Outcome::kError, "flag provided but not defined: -" + std::string(name)};
    }
    if (eq == std::string_view::npos) {
      it->second.value = true;
      continue;
    }
    std::string_view value = body.substr(eq + 1);
    auto parsed = ParseBool(value);
    if (!parsed) {
      return {Outcome::kError,
              "invalid boolean value " + base::QuoteString(value) + " for -" + std::string(name) + ": parse error"};
    }
    it->second.value = *parsed;
  }
  return {};
}

bool OptionSet::On(std::string_view name) const {
  auto it = options_.find(name);
  return it != options_.end() && it->second.value;
}

std::string OptionSet::Usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, option] : options_) {  // a std::map walks in alphabetical order
    out += "  -" + name + "\n    \t" + option.help + "\n";
  }
  return out;
}

OptionSet AgentOptions() {
  OptionSet set("zorv-varnolt");
  set.Switch("install", "Install to this machine, then run");
  set.Switch("run", "Run portable (no install)");
  set.Switch("uninstall", "Remove an installed copy");
  set.Switch("system", "Machine-wide install (needs admin)");
  set.Switch("headless", "No window, no dialogs (service mode)");
  set.Switch("no-elevate", "Skip UAC elevation");
  set.Switch("version", "Print version and exit");
  set.Switch("console", "Show a console with the live log instead of writing only the log file");
  return set;
}

}  // namespace varnolt::app
