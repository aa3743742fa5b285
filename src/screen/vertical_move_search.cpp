#include "src/screen/vertical_move_search.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

namespace varnolt::screen {
namespace {

// At most four tile columns vote for the shift that brings their content from where it was (a
// 64-row view one tile wide still casts 16 votes).
constexpr std::size_t kVotingColumns = 4;

// A hash of a row segment (a whole number of pixels), two lanes of 8-byte words at a time.
std::uint64_t HashSegment(const std::uint8_t* p, std::size_t bytes, std::uint64_t seed) {
  std::uint64_t a = seed ^ 0x9e3779b97f4a7c15ULL;
  std::uint64_t b = seed + bytes;
  std::size_t i = 0;
  for (; i + 16 <= bytes; i += 16) {
    std::uint64_t w0 = 0;
    std::uint64_t w1 = 0;
    std::memcpy(&w0, p + i, 8);
    std::memcpy(&w1, p + i + 8, 8);
    a = std::rotl((a ^ w0) * 0x87c37b91114253d5ULL, 31);
    b = std::rotl((b ^ w1) * 0x4cf5ad432745937fULL, 33);
  }
  for (; i < bytes; i += 4) {
    std::uint32_t w = 0;
    std::memcpy(&w, p + i, 4);
    a = std::rotl((a ^ w) * 0x87c37b91114253d5ULL, 31);
  }
  return MixHash(a ^ std::rotl(b, 17));
}

}  // namespace

std::optional<int> VerticalMoveSearch::Find(const FrameView& frame, const FrameView& picture,
                                            const ChangeSamples& samples) {
  const int tile = samples.Tile();
  const int top = samples.Top();
  const int bottom = samples.Bottom();
  const int band = bottom - top;
  auto segment_bytes = [&](int c) { return static_cast<std::size_t>(std::min(tile, frame.width - c * tile)) * 4; };

  // The tile columns that vote: those with the most changed segments (where a scrolled view is, on
  // a busy screen), a few, so the hashing stays cheap.
  voters_.clear();
  for (int c = samples.FirstColumn(); c <= samples.LastColumn(); ++c) {
    if (samples.ColumnChanges(c) > 0) {
      voters_.push_back(c);
    }
  }
  const auto voting = std::min<std::size_t>(voters_.size(), kVotingColumns);
  std::partial_sort(voters_.begin(), voters_.begin() + static_cast<std::ptrdiff_t>(voting), voters_.end(),
                    [&](int a, int b) { return samples.ColumnChanges(a) > samples.ColumnChanges(b); });
  voters_.resize(voting);

  // The voting columns' segments of the picture within reach of a shift of up to half the band.
  const int reach = band / 2;
  const int from = std::max(0, top - reach);
  const int to = std::min(frame.height, bottom + reach);
  segments_.Reset(static_cast<std::size_t>(to - from) * voters_.size());
  auto seed = [](int c) { return static_cast<std::uint64_t>(c) * 0x2545f4914f6cdd1dULL + 1; };
  for (const int c : voters_) {
    for (int y = from; y < to; ++y) {
      segments_.Add(HashSegment(picture.At(c * tile, y), segment_bytes(c), seed(c)), 0, y);
    }
  }

  // Votes of the sampled changed segments for the shift that brings each from where it was.
  votes_.assign(static_cast<std::size_t>(2 * reach + 1), 0);
  for (int i = 0; i < samples.Samples(); ++i) {
    const int y = top + i * kSampleRowStep;
    for (const int c : voters_) {
      if (!samples.Changed(i, c)) {
        continue;
      }
      const SegmentTable::Slot* slot = segments_.Find(HashSegment(frame.At(c * tile, y), segment_bytes(c), seed(c)));
      if (slot == nullptr) {
        continue;
      }
      const int shift = slot->y - y;
      if (slot->count == 1 && shift != 0 && shift >= -reach && shift <= reach) {
        ++votes_[static_cast<std::size_t>(shift + reach)];
      }
    }
  }
  const auto best = std::max_element(votes_.begin(), votes_.end());
  if (*best < kMinVotes) {
    return std::nullopt;
  }
  return static_cast<int>(best - votes_.begin()) - reach;
}

}  // namespace varnolt::screen
