// Changed rectangles of many colours (photos, gradients, video) as JPEG, through TurboJPEG. Every
// call into TurboJPEG is in jpeg_encoder.cpp; the library is loaded while an encoder exists
// (jpeg_library.h).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "src/base/error.h"
#include "src/screen/batch.h"
#include "src/screen/frame.h"

namespace varnolt::screen {

struct TurboJpegApi;  // jpeg_library.h

enum class ChromaSubsampling {
  k444,  // full colour resolution: sharpest coloured text, about a third more bytes than 4:2:0
  k420,  // colour at half resolution each way: the smallest and fastest, slight fringes on red text
};

class JpegEncoder {
 public:
  // quality: 1 to 100 (the caller checks it). Fails with "screen: cannot load TurboJPEG: ..." when
  // the library cannot be loaded, "screen: jpeg: ..." when the encoder cannot start.
  static Result<std::unique_ptr<JpegEncoder>> Create(int quality, ChromaSubsampling subsampling);
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;

  // Makes room for the worst case of a rectangle of up to width x height pixels, so that encoding
  // one never allocates.
  void Reserve(int width, int height);
  // Appends the rectangle of frame as one JPEG tile to out. It must fit what Reserve made room for.
  // Fails with "screen: jpeg: ..." when TurboJPEG does.
  Result<void> Encode(const FrameView& frame, int x, int y, int width, int height, Batch& out);

 private:
  JpegEncoder(std::shared_ptr<const TurboJpegApi> turbo, void* compressor, int quality, ChromaSubsampling subsampling);

  std::shared_ptr<const TurboJpegApi> turbo_;  // loaded while the compressor exists
  void* compressor_;                           // the TurboJPEG compressor
  int quality_;
  ChromaSubsampling subsampling_;
  std::vector<std::uint8_t> scratch_;  // one JPEG's worst-case size for the largest rectangle
};

}  // namespace varnolt::screen
