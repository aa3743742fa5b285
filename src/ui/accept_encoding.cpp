/*
 * Decides from an Accept-Encoding header whether a reply may be gzipped. The header is cut at its
 * commas, each piece is read into a coding name and a yes or no for its weight, and the answers
 * for gzip and for "*" are gathered apart until the end. All the pieces are views into the
 * caller's text, so nothing is copied.
 */
#include "src/ui/accept_encoding.h"

#include <optional>

namespace varnolt::ui {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Folds only A to Z, so the result does not depend on the locale.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A weight as HTTP writes it: "0" to "1" with at most three decimals. True when above zero; nothing
// when it is not one.
std::optional<bool> WeightAboveZero(std::string_view q) {
  if (q.empty() || (q[0] != '0' && q[0] != '1')) return std::nullopt;
  bool above = q[0] == '1';
  if (q.size() > 1) {
    // Five characters are the longest form, as in "0.125"; "0." passes too, with no decimals to
    // look at.
    if (q[1] != '.' || q.size() > 5) return std::nullopt;
    for (char c : q.substr(2)) {
      if (c < '0' || c > '9') return std::nullopt;
      // Nothing above one is a weight: "1.000" passes, "1.5" does not.
      if (q[0] == '1' && c != '0') return std::nullopt;
      if (c != '0') above = true;
    }
  }
  return above;
}

// The entry's coding and whether its weight is above zero (no weight: 1); nothing for an entry that
// cannot be read.
std::optional<std::pair<std::string_view, bool>> ReadEntry(std::string_view entry) {
  const std::size_t semi = entry.find(';');
  const std::string_view coding = Trim(entry.substr(0, semi));
  if (coding.empty()) return std::nullopt;
  bool above = true;
  for (std::string_view rest = semi == std::string_view::npos ? std::string_view() : entry.substr(semi + 1);
       !rest.empty();) {
    const std::size_t next = rest.find(';');
    const std::string_view param = Trim(rest.substr(0, next));
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q')) continue;
    const std::size_t eq = param.find('=');
    // Only blanks may stand between the q and its "=": "q =0.5" is a weight, while "qs=1" leaves
    // "s" here and is skipped like any other parameter.
    if (eq == std::string_view::npos || Trim(param.substr(1, eq - 1)) != "") continue;
    auto weight = WeightAboveZero(Trim(param.substr(eq + 1)));
    if (!weight) return std::nullopt;
    // When q is repeated, the last one counts.
    above = *weight;
  }
  return std::pair(coding, above);
}

}  // namespace

bool AcceptsGzip(std::string_view accept_encoding) {
  std::optional<bool> gzip, any;
  while (!accept_encoding.empty()) {
    const std::size_t comma = accept_encoding.find(',');
    const std::string_view entry = accept_encoding.substr(0, comma);
    accept_encoding = comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
    auto read = ReadEntry(entry);
    if (!read) continue;
    const auto [coding, above] = *read;
    if (EqualsIgnoringCase(coding, "gzip") || EqualsIgnoringCase(coding, "x-gzip")) {
      // A coding listed twice is allowed if either entry allows it.
      gzip = gzip.value_or(false) || above;
    } else if (coding == "*") {
      any = any.value_or(false) || above;
    }
  }
  // A named gzip outranks the wildcard whatever the order: "gzip;q=0, *" ends with gzip false and
  // any true, and the answer is no.
  if (gzip) return *gzip;
  return any.value_or(false);
}

}  // namespace varnolt::ui
