// The built-in files' gzip form unpacked, for a client that does not take gzip.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace varnolt::ui {

// The size of what a gzip member holds, from its trailer (its size modulo 2^32, which is the size
// for anything under 4 GB); 0 for data too short to be gzip.
std::size_t GunzippedSize(std::string_view gz);

// The bytes of one gzip member, or nothing when it is not whole, valid gzip or zlib cannot be had.
// On Linux zlib is loaded for the call and closed after it, so an agent whose window is never asked
// for a file without gzip never maps it; the Windows build links it.
std::optional<std::string> Gunzip(std::string_view gz);

}  // namespace varnolt::ui
