// The page, script, style sheet and translations, built into the program (cmake/EmbedFiles.cmake)
// and served from memory: nothing the window serves is read from disk.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace varnolt::ui {

struct BuiltInFile {
  std::string_view name;  // "web/app.js"
  std::string_view data;
};

// Every built-in file; the table is generated from src/ui/web at build time.
std::span<const BuiltInFile> BuiltInFiles();

// The file with exactly this name, or nothing.
std::optional<std::string_view> FindBuiltIn(std::string_view name);

}  // namespace varnolt::ui
