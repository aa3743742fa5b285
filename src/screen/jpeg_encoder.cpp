#include "src/screen/jpeg_encoder.h"

#include <string>
#include <utility>

#include "src/screen/jpeg_library.h"

namespace varnolt::screen {
namespace {

int TurboSubsampling(ChromaSubsampling subsampling) {
  return subsampling == ChromaSubsampling::k444 ? TJSAMP_444 : TJSAMP_420;
}

}  // namespace

Result<std::unique_ptr<JpegEncoder>> JpegEncoder::Create(int quality, ChromaSubsampling subsampling) {
  auto turbo = AcquireTurboJpeg();
  if (!turbo) return Fail(turbo.error());
  void* compressor = (*turbo)->init_compress();
  if (compressor == nullptr) {
    return Fail(std::string("screen: jpeg: ") + (*turbo)->get_error_str2(nullptr));
  }
  return std::unique_ptr<JpegEncoder>(new JpegEncoder(std::move(*turbo), compressor, quality, subsampling));
}

JpegEncoder::JpegEncoder(JpegLease turbo, void* compressor, int quality, ChromaSubsampling subsampling)
    : turbo_(std::move(turbo)), compressor_(compressor), quality_(quality), subsampling_(subsampling) {}

JpegEncoder::~JpegEncoder() { turbo_->destroy(compressor_); }

void JpegEncoder::Reserve(int width, int height) {
  scratch_.resize(turbo_->buf_size(width, height, TurboSubsampling(subsampling_)));
}

Result<void> JpegEncoder::Encode(const FrameView& frame, int x, int y, int width, int height, Batch& out) {
  unsigned char* jpeg = scratch_.data();
  // TurboJPEG measures in unsigned long (32 bits on Windows); the buffer came from tjBufSize, an
  // unsigned long too.
  auto jpeg_size = static_cast<unsigned long>(scratch_.size());
  // The scratch buffer holds the worst case for any rectangle of this frame, so TurboJPEG never
  // allocates (TJFLAG_NOREALLOC).
  if (turbo_->compress2(compressor_, frame.At(x, y), width, static_cast<int>(frame.stride), height, TJPF_BGRX, &jpeg,
                        &jpeg_size, TurboSubsampling(subsampling_), quality_, TJFLAG_NOREALLOC) != 0) {
    return Fail(std::string("screen: jpeg: ") + turbo_->get_error_str2(compressor_));
  }
  out.tiles.push_back(
      Tile{x, y, width, height, static_cast<std::uint32_t>(out.data.size()), static_cast<std::uint32_t>(jpeg_size)});
  out.data.insert(out.data.end(), jpeg, jpeg + jpeg_size);
  return {};
}

}  // namespace varnolt::screen
