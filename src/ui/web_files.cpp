/*
 * Finds a built-in file by scanning the table; the first match wins.
 */
#include "src/ui/web_files.h"

namespace varnolt::ui {

std::optional<std::string_view> FindBuiltIn(std::string_view name) {
  for (const BuiltInFile& f : BuiltInFiles()) {
    if (f.name == name) return f.data;
  }
  return std::nullopt;
}

}  // namespace varnolt::ui
