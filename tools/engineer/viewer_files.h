// The viewer's page, script and style sheet, built into the tool (cmake/EmbedFiles.cmake) from
// tools/engineer/viewer and served from memory.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace varnolt::engineer {

struct BuiltInFile {
  std::string_view name;  // "viewer/viewer.js"
  std::string_view data;
};

// Every built-in file; the table is generated at build time.
std::span<const BuiltInFile> BuiltInFiles();

// The file with exactly this name, or nothing.
std::optional<std::string_view> FindViewerFile(std::string_view name);

}  // namespace varnolt::engineer
