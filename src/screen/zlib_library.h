// The zlib entry points of the update's index stream (deflated by the batch writer, inflated by the
// batch reader), from a library loaded when a writer is made or a stream is read: on Linux libz is
// opened then (src/platform/shared_libraries.h), so an agent that never shares its screen never maps
// it; the Windows build links it statically and the table points at it. Private to src/screen: only
// batch.cpp and zlib_library.cpp include it.
#pragma once

#include <zlib.h>

#include <memory>

#include "src/base/error.h"
#include "src/platform/shared_libraries.h"

namespace varnolt::screen {

// deflate_init and inflate_init are what zlib's deflateInit and inflateInit macros call, with the
// version and the size of z_stream this program was built against.
struct ZlibApi {
  static constexpr const char* kName = "zlib";
  static constexpr const char* kSonames[] = {"libz.so.1"};

  decltype(&::deflateInit_) deflate_init;
  decltype(&::deflateReset) deflate_reset;
  decltype(&::deflate) deflate;
  decltype(&::deflateEnd) deflate_end;
  decltype(&::compress2) compress2;
  decltype(&::inflateInit_) inflate_init;
  decltype(&::inflate) inflate;
  decltype(&::inflateEnd) inflate_end;

  void Bind(platform::SymbolBinder& bind);
};

// The library stays loaded while any lease is held. Fails with "screen: cannot load zlib:
// libz.so.1: cannot open shared object file: ..." when it cannot be loaded.
using ZlibLease = std::shared_ptr<const ZlibApi>;
Result<ZlibLease> AcquireZlib();

}  // namespace varnolt::screen
