/*
 * Unpacks a gzip member held in memory into a string, in one call to zlib. The output is sized
 * beforehand from the length in the gzip trailer, and the result counts only if the stream ends
 * exactly there. On Windows zlib's functions are linked directly; elsewhere the library is loaded
 * for each call, and a failure to load it gives nothing, just as bad data does.
 */
#include "src/ui/gunzip.h"

#include <zlib.h>

#include <cstdint>
#include <limits>

#ifndef _WIN32
#include <dlfcn.h>
#endif

namespace varnolt::ui {
namespace {

struct Zlib {
  decltype(&::inflateInit2_) inflate_init = nullptr;
  decltype(&::inflate) inflate = nullptr;
  decltype(&::inflateEnd) inflate_end = nullptr;
};

std::optional<std::string> Inflate(const Zlib& z, std::string_view gz) {
  if (gz.size() < 18) return std::nullopt;  // a header and a trailer at the least
  const std::size_t size = GunzippedSize(gz);
  // zlib counts the bytes left in uInt fields, so a larger size would be cut short by the casts
  // below.
  if (gz.size() > std::numeric_limits<uInt>::max() || size > std::numeric_limits<uInt>::max()) return std::nullopt;
  std::string out(size, '\0');
  z_stream s{};
  // 16 + the largest window: gzip's header and trailer, and nothing else.
  if (z.inflate_init(&s, 16 + MAX_WBITS, ZLIB_VERSION, static_cast<int>(sizeof(z_stream))) != Z_OK) {
    return std::nullopt;
  }
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  s.avail_in = static_cast<uInt>(gz.size());
  // Room for the size the trailer gives and no more: a member that holds more never reaches its end.
  char spare = 0;
  // An empty member still gets one byte of room; if anything lands in it, total_out is 1 rather
  // than 0 and the result is refused.
  s.next_out = reinterpret_cast<Bytef*>(size > 0 ? out.data() : &spare);
  s.avail_out = static_cast<uInt>(size > 0 ? size : 1);
  const int result = z.inflate(&s, Z_FINISH);
  // Input left over, such as a second member, also fails.
  const bool whole = result == Z_STREAM_END && s.total_out == size && s.avail_in == 0;
  z.inflate_end(&s);
  if (!whole) return std::nullopt;
  return out;
}

}  // namespace

std::size_t GunzippedSize(std::string_view gz) {
  if (gz.size() < 4) return 0;
  const auto* end = reinterpret_cast<const unsigned char*>(gz.data() + gz.size());
  // Lowest byte first: 00 01 00 00 gives 256. The bytes are read unsigned so that those above 127
  // do not extend their sign.
  return static_cast<std::size_t>(std::uint32_t{end[-4]} | std::uint32_t{end[-3]} << 8 | std::uint32_t{end[-2]} << 16 |
                                  std::uint32_t{end[-1]} << 24);
}

#ifdef _WIN32

std::optional<std::string> Gunzip(std::string_view gz) {
  return Inflate(Zlib{&::inflateInit2_, &::inflate, &::inflateEnd}, gz);
}

#else

std::optional<std::string> Gunzip(std::string_view gz) {
  void* lib = ::dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return std::nullopt;
  Zlib z;
  z.inflate_init = reinterpret_cast<decltype(z.inflate_init)>(::dlsym(lib, "inflateInit2_"));
  z.inflate = reinterpret_cast<decltype(z.inflate)>(::dlsym(lib, "inflate"));
  z.inflate_end = reinterpret_cast<decltype(z.inflate_end)>(::dlsym(lib, "inflateEnd"));
  std::optional<std::string> out;
  if (z.inflate_init != nullptr && z.inflate != nullptr && z.inflate_end != nullptr) out = Inflate(z, gz);
  ::dlclose(lib);
  // The string owns its bytes, so it outlives the closed library.
  return out;
}

#endif

}  // namespace varnolt::ui
