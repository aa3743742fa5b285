// Reading the request target the way the window's routing needs it: the path decoded and cleaned,
// and the query's parameters.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnolt::ui {

struct Target {
  std::string authority;  // the host of an absolute-form target ("http://host/x"), else empty
  std::string path;       // percent-decoded, not yet cleaned
  std::string query;      // the raw text after the first "?"
};

// Accepts origin form ("/a?b") and absolute form ("http://host/a?b"); anything else, or a path with
// a malformed %-escape, gives nothing.
std::optional<Target> ParseTarget(std::string_view target);

// "/" in front, repeated slashes collapsed, "." and ".." resolved (never above the root), and no
// trailing slash except for the root itself: "//a/./b/../c/" gives "/a/c".
std::string CleanPath(std::string_view path);

// The first value of the named query parameter, decoded ("+" is a space); empty when absent.
// Pairs that cannot be decoded, or that hold a ";", are skipped.
std::string QueryValue(std::string_view query, std::string_view name);

// Whether name is a relative path of plain elements: not empty, no empty, "." or ".." element,
// no leading or trailing "/".
bool IsValidRelativePath(std::string_view name);

}  // namespace varnolt::ui
