/*
 * Splits a request target into authority, path and query, and offers the further steps that
 * routing needs. Percent escapes are decoded once, after the split at "?", and the path is cleaned
 * only after decoding, so encoded dots and slashes count as real ones. Query text stays raw until
 * a parameter is asked for.
 */
#include "src/ui/request_target.h"

#include <vector>

#include "src/base/ascii.h"

namespace varnolt::ui {
namespace {

// %XX escapes decoded; plus_is_space for query text. Nothing on a malformed escape.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must be there: "%4" has size 2, so 0 + 2 >= 2 refuses it, while "%41" passes
      // and gives "A".
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = base::HexValue(s[i + 1]), lo = base::HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      // With the loop's own step this passes all three characters, so a decoded "%" or "+" is not
      // interpreted again.
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<Target> ParseTarget(std::string_view target) {
  Target t;
  std::string_view rest = target;
  if (rest.empty()) return std::nullopt;
  if (rest.front() != '/') {
    std::string lower = base::ToLowerAscii(rest.substr(0, 8));
    std::size_t scheme = lower.starts_with("http://") ? 7 : lower.starts_with("https://") ? 8 : 0;
    if (scheme == 0) return std::nullopt;
    rest.remove_prefix(scheme);
    std::size_t end = rest.find_first_of("/?");
    t.authority = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  // Cut before decoding, so a "%3F" in the path stays part of the path.
  std::size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    t.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  auto path = Unescape(rest, false);
  if (!path) return std::nullopt;
  t.path = std::move(*path);
  return t;
}

// The parts are views into path, so nothing is copied until they are joined. A ".." with no part
// left is dropped: "/../a" gives "/a".
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

std::string QueryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq), true);
    if (!key || *key != name) continue;
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    // An undecodable value does not end the search: "t=%zz&t=ab" gives "ab". An empty one does, so
    // "t=&t=ab" gives "".
    if (value) return *value;
  }
  return {};
}

bool IsValidRelativePath(std::string_view name) {
  if (name.empty()) return false;
  std::size_t i = 0;
  // The bound includes size() so that a trailing slash yields one last empty part: for "a/" the
  // second round starts at 2 and returns false.
  while (i <= name.size()) {
    std::size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    std::string_view part = name.substr(i, j - i);
    if (part.empty() || part == "." || part == "..") return false;
    i = j + 1;
  }
  return true;
}

}  // namespace varnolt::ui
