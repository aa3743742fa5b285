// Files written whole beside their target under a temporary name, then renamed over it: a reader
// (or a program started from the target) sees the old file or the new one, never half of one.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace varnolt::platform {

// Writes all of data to fd, riding over short writes and interruptions; false with errno set.
bool WriteAll(int fd, std::string_view data);

struct TempBeside {
  int fd = -1;       // open for writing, mode 0600 until the caller sets the target's
  std::string path;  // "<folder>/.<name>.tmp-XXXXXX"
};

// A new temporary file in target's folder, named after the target, so that what a killed writer
// left behind is found and swept here on the next write of the same target; unique, so that
// concurrent writers never share one.
std::expected<TempBeside, std::error_code> CreateTempBeside(const std::string& target);

// Syncs and closes temp, then renames it over target; on any failure the temporary file is removed.
std::error_code ReplaceWithTemp(TempBeside& temp, const std::string& target);

}  // namespace varnolt::platform
