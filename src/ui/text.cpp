#include "src/ui/text.h"

#include <array>

namespace varnolt::ui {
namespace {

// The UTF-8 forms of the white-space characters above U+007F.
constexpr std::array<std::string_view, 17> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
};
constexpr std::array<std::string_view, 2> kMoreWideSpaces = {"\xE2\x81\x9F", "\xE3\x80\x80"};

bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The length of the white-space character that text starts (at_end: ends) with, or 0.
std::size_t SpaceAt(std::string_view text, bool at_end) {
  if (text.empty()) return 0;
  if (IsAsciiSpace(at_end ? text.back() : text.front())) return 1;
  auto matches = [&](std::string_view s) { return at_end ? text.ends_with(s) : text.starts_with(s); };
  for (std::string_view s : kWideSpaces) {
    if (matches(s)) return s.size();
  }
  for (std::string_view s : kMoreWideSpaces) {
    if (matches(s)) return s.size();
  }
  return 0;
}

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsAlnum(char c) { return IsLower(c) || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string TrimSpace(std::string_view text) {
  while (std::size_t n = SpaceAt(text, false)) text.remove_prefix(n);
  while (std::size_t n = SpaceAt(text, true)) text.remove_suffix(n);
  return std::string(text);
}

bool IsLanguageCode(std::string_view code) {
  std::size_t i = 0;
  while (i < code.size() && IsLower(code[i])) ++i;
  if (i < 2 || i > 3) return false;
  for (int subtags = 0; i < code.size(); ++subtags) {
    if (subtags == 2 || code[i] != '-') return false;
    std::size_t start = ++i;
    while (i < code.size() && IsAlnum(code[i])) ++i;
    if (i - start < 2 || i - start > 8) return false;
  }
  return true;
}

}  // namespace varnolt::ui
