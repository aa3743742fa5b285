// The search for a vertical move (a scrolled view): in the few tile columns that changed most, every
// segment (a row's part in one tile column) of the picture within reach is hashed; the frame's
// changed segments look up where their content was, and each vertical shift found gets a vote. The
// cost: the hashing of a few tile columns over the changed rows and half as many again each way.
#pragma once

#include <optional>
#include <vector>

#include "src/screen/frame.h"
#include "src/screen/move_search.h"

namespace varnolt::screen {

class VerticalMoveSearch {
 public:
  // The vertical shift (the rows from where content now on row y was: y + shift) most voted for,
  // within half the sampled band each way, if it has enough votes to be checked.
  std::optional<int> Find(const FrameView& frame, const FrameView& picture, const ChangeSamples& samples);

 private:
  SegmentTable segments_;    // the picture's segments by hash
  std::vector<int> voters_;  // the tile columns whose segments vote
  std::vector<int> votes_;   // per shift: segments that moved by it
};

}  // namespace varnolt::screen
