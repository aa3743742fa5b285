// The TurboJPEG entry points the JPEG tiles call, from a library loaded when an encoder is made: on
// Linux libturbojpeg is opened then (src/platform/shared_libraries.h), so an agent that never shares
// its screen never maps it; the Windows build links it statically and the table points at it. Private
// to src/screen: only jpeg_encoder.cpp and jpeg_library.cpp include it.
#pragma once

#include <turbojpeg.h>

#include <memory>

#include "src/base/error.h"
#include "src/platform/shared_libraries.h"

namespace varnolt::screen {

struct TurboJpegApi {
  static constexpr const char* kName = "TurboJPEG";
  static constexpr const char* kSonames[] = {"libturbojpeg.so.0"};

  decltype(&::tjInitCompress) init_compress;
  decltype(&::tjDestroy) destroy;
  decltype(&::tjBufSize) buf_size;
  decltype(&::tjCompress2) compress2;
  decltype(&::tjGetErrorStr2) get_error_str2;

  void Bind(platform::SymbolBinder& bind);
};

// The library stays loaded while any lease is held. Fails with "screen: cannot load TurboJPEG:
// libturbojpeg.so.0: cannot open shared object file: ..." when it cannot be loaded.
using JpegLease = std::shared_ptr<const TurboJpegApi>;
Result<JpegLease> AcquireTurboJpeg();

}  // namespace varnolt::screen
