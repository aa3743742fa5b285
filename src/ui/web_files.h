// The page, script, style sheet and translations, built into the program (cmake/EmbedFiles.cmake)
// and served from memory: nothing the window serves is read from disk. All but the page are kept
// gzip-compressed, as they go to a browser that takes gzip; the page is filled in at start and in
// every answer, so it is kept as written.
#pragma once

#include <span>
#include <string_view>

namespace varnolt::ui {

struct BuiltInFile {
  std::string_view name;  // "web/app.js"
  std::string_view data;  // the file, or its gzip form when gzip is set
  bool gzip = false;
};

// Every built-in file; the table is generated from src/ui/web at build time.
std::span<const BuiltInFile> BuiltInFiles();

// The file with exactly this name, or null.
const BuiltInFile* FindBuiltIn(std::string_view name);

}  // namespace varnolt::ui
