// Files written whole beside their target under a temporary name, then moved over it, named and swept
// as on POSIX (src/platform/temp_names.h): a reader sees the old file or the new one, never half of
// one, and a program running from the target is never written into.
#pragma once

#include <windows.h>

#include <expected>
#include <string>
#include <system_error>

namespace varnolt::platform::windows {

struct TempBeside {
  HANDLE handle = INVALID_HANDLE_VALUE;  // open for writing, shared with no one
  std::string path;                      // "<folder>\.<name>.tmp-xxxxxx"
};

// A fresh name beside target ("." + target's name + ".tmp-" + six random letters or digits, made
// with CREATE_NEW, so that a file or link already there is never opened); the target's stale
// temporaries are swept first. Takes the access list of the folder.
std::expected<TempBeside, std::error_code> CreateTempBeside(const std::string& target);

// Flushes and closes temp, then moves it over target; on any failure the temporary file is removed.
std::error_code ReplaceWithTemp(TempBeside& temp, const std::string& target);

// Closes and removes temp, after a failure of the caller's own.
void DiscardTemp(TempBeside& temp);

// Six random letters or digits, for a fresh name.
std::string RandomTempSuffix();

}  // namespace varnolt::platform::windows
