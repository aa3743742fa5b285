// Feeds an arbitrary byte stream through the live channel's record framing, cut into pieces at
// places the input chooses. Beyond not crashing: the records (or the failure) do not depend on how
// the stream was cut, every record lies within the bounds, and the records framed again are the
// stream's prefix that was read.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/live/record.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "live_record_fuzzer: %s\n", what);
    std::abort();
  }
}

struct Outcome {
  std::vector<std::string> records;
  bool failed = false;
};

// Reads the stream given in pieces of the given sizes (the rest in one piece).
Outcome Split(std::string_view stream, const std::vector<std::size_t>& pieces) {
  varnolt::live::RecordReader reader;
  Outcome out;
  std::size_t at = 0;
  auto drain = [&] {
    while (!out.failed) {
      auto next = reader.Next();
      if (!next) {
        out.failed = true;
        break;
      }
      if (!*next) break;
      out.records.push_back(std::move(**next));
    }
  };
  for (std::size_t piece : pieces) {
    if (at >= stream.size()) break;
    reader.Append(stream.substr(at, piece));
    at += std::min(piece, stream.size() - at);
    drain();
  }
  if (at < stream.size()) reader.Append(stream.substr(at));
  drain();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnolt::live;
  // The first byte says how many cut lengths follow (one byte each); the rest is the stream.
  if (size == 0) return 0;
  const std::size_t cuts = std::min<std::size_t>(data[0] % 16, size - 1);
  std::vector<std::size_t> pieces;
  for (std::size_t i = 0; i < cuts; ++i) pieces.push_back(std::size_t{data[1 + i]} + 1);
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1 + cuts, size - 1 - cuts);

  const Outcome whole = Split(stream, {});
  const Outcome cut = Split(stream, pieces);
  Check(whole.records == cut.records && whole.failed == cut.failed, "the records depend on how the stream was cut");
  std::string framed;
  for (const auto& r : whole.records) {
    Check(r.size() >= kMinRecordBytes && r.size() <= kMaxRecordBytes, "a record outside the bounds");
    framed += RecordHeader(r.size()) + r;
  }
  Check(stream.substr(0, framed.size()) == framed, "the records are not the stream's prefix");
  return 0;
}
