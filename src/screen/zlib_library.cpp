#include "src/screen/zlib_library.h"

namespace varnolt::screen {

#if defined(_WIN32)

Result<ZlibLease> AcquireZlib() {
  static const ZlibApi linked{&deflateInit_, &deflateReset, &deflate, &deflateEnd,
                              &compress2,    &inflateInit_, &inflate, &inflateEnd};
  return ZlibLease(&linked, [](const ZlibApi*) {});
}

#else

void ZlibApi::Bind(platform::SymbolBinder& bind) {
  bind("deflateInit_", deflate_init);
  bind("deflateReset", deflate_reset);
  bind("deflate", deflate);
  bind("deflateEnd", deflate_end);
  bind("compress2", compress2);
  bind("inflateInit_", inflate_init);
  bind("inflate", inflate);
  bind("inflateEnd", inflate_end);
}

Result<ZlibLease> AcquireZlib() {
  auto lease = platform::AcquireLibraries<ZlibApi>();
  if (!lease) return Fail("screen: " + lease.error());
  return std::move(*lease);
}

#endif

}  // namespace varnolt::screen
