#include "src/platform/private_access.h"

namespace varnolt::platform {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool IsNumber(std::string_view part) {
  if (part.empty()) return false;
  if (part.size() > 2 && (part.starts_with("0x") || part.starts_with("0X"))) {
    for (char c : part.substr(2)) {
      if (!IsHexDigit(c)) return false;
    }
    return true;
  }
  for (char c : part) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// The access entries of SYSTEM, the Administrators and sid, each with flags.
std::string Entries(std::string_view flags, std::string_view sid) {
  const std::string flag_text(flags);
  std::string out = "(A;" + flag_text + ";FA;;;SY)(A;" + flag_text + ";FA;;;BA)";
  if (IsSidString(sid)) out += "(A;" + flag_text + ";FA;;;" + std::string(sid) + ")";
  return out;
}

}  // namespace

bool IsSidString(std::string_view text) {
  if (!text.starts_with("S-1-")) return false;
  std::string_view rest = text.substr(4);
  for (;;) {
    const auto dash = rest.find('-');
    if (!IsNumber(rest.substr(0, dash))) return false;
    if (dash == std::string_view::npos) return true;
    rest.remove_prefix(dash + 1);
  }
}

std::string PrivateFolderSddl(std::string_view sid) { return "D:P" + Entries("OICI", sid); }

std::string PrivateFolderFileSddl(std::string_view sid) { return "D:AI" + Entries("ID", sid); }

}  // namespace varnolt::platform
