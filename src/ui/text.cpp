/*
 * Checks a language code in one pass, the index running on from the first part into the subtags.
 */
#include "src/ui/text.h"

namespace varnolt::ui {
namespace {

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsAlnum(char c) { return IsLower(c) || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

bool IsLanguageCode(std::string_view code) {
  std::size_t i = 0;
  while (i < code.size() && IsLower(code[i])) ++i;
  // "Hindi" stops at once with i at 0.
  if (i < 2 || i > 3) return false;
  for (int subtags = 0; i < code.size(); ++subtags) {
    if (subtags == 2 || code[i] != '-') return false;
    std::size_t start = ++i;
    while (i < code.size() && IsAlnum(code[i])) ++i;
    // "en-" leaves a subtag of length 0.
    if (i - start < 2 || i - start > 8) return false;
  }
  return true;
}

}  // namespace varnolt::ui
