#include "src/screen/jpeg_library.h"

namespace varnolt::screen {

#if defined(_WIN32)

Result<JpegLease> AcquireTurboJpeg() {
  static const TurboJpegApi linked{&tjInitCompress, &tjDestroy, &tjBufSize, &tjCompress2, &tjGetErrorStr2};
  return JpegLease(&linked, [](const TurboJpegApi*) {});
}

#else

void TurboJpegApi::Bind(platform::SymbolBinder& bind) {
  bind("tjInitCompress", init_compress);
  bind("tjDestroy", destroy);
  bind("tjBufSize", buf_size);
  bind("tjCompress2", compress2);
  bind("tjGetErrorStr2", get_error_str2);
}

Result<JpegLease> AcquireTurboJpeg() {
  auto lease = platform::AcquireLibraries<TurboJpegApi>();
  if (!lease) return Fail("screen: " + lease.error());
  return std::move(*lease);
}

#endif

}  // namespace varnolt::screen
