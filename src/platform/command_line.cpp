#include "src/platform/command_line.h"

namespace varnolt::platform {

std::string QuoteWindowsArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Each backslash before a quote stands for half of itself, and the quote needs one more.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Backslashes before the closing quote would escape it.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::optional<std::string> WindowsArguments(std::span<const std::string> args) {
  if (args.empty()) return std::nullopt;
  std::string text = QuoteWindowsArg(args.front());
  for (const auto& arg : args.subspan(1)) text += " " + QuoteWindowsArg(arg);
  return text;
}

std::string WindowsCommandLine(std::string_view program, std::span<const std::string> args) {
  std::string line = "\"" + std::string(program) + "\"";
  if (auto rest = WindowsArguments(args)) line += " " + *rest;
  return line;
}

}  // namespace varnolt::platform
