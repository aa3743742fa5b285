// How the temporary files written beside a target are named, on every system: "." + the target's
// file name + ".tmp-" + six letters or digits. Named after the target, so that what a killed writer
// left behind is found and swept on the next write of the same target; the random part keeps
// concurrent writers apart.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace varnolt::platform {

inline constexpr std::size_t kTempSuffixLength = 6;

// A temporary file older than this was left by a writer that died before its rename (a write itself
// takes milliseconds, a copy of the program well under a second), so it can go.
inline constexpr long long kStaleTempSeconds = 60;

// ".<target_name>.tmp-"
std::string TempPrefix(std::string_view target_name);

// Whether name is prefix followed by exactly kTempSuffixLength letters or digits.
bool IsTempName(std::string_view name, std::string_view prefix);

// The random part made from random bytes: lower-case letters and digits only, so that two names
// that differ only in letter case (the same file on Windows) are never made.
std::string TempSuffix(const std::array<unsigned char, kTempSuffixLength>& random);

}  // namespace varnolt::platform
