/*
 * Scans the built-in table in order; the first exact match wins.
 */
#include "src/ui/web_files.h"

namespace varnolt::ui {

const BuiltInFile* FindBuiltIn(std::string_view name) {
  for (const BuiltInFile& f : BuiltInFiles()) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

}  // namespace varnolt::ui
