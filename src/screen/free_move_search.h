// The search for a move in any direction within a short reach (a dragged window): the picture's
// 16-pixel segments at every 16th pixel of the rows within reach of each changed tile column are
// hashed, and the frame's 16-pixel segments at every pixel of the sampled rows look up where they
// were, voting for the shift; segments of one colour and segments found in several places say
// nothing and are left out. The cost: the hashing of about a sixteenth of the changed area, which
// is why it runs only for an area of moderate size.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "src/screen/frame.h"
#include "src/screen/move_search.h"

namespace varnolt::screen {

class FreeMoveSearch {
 public:
  struct Shift {
    int dx = 0;  // the content now at (x, y) was at (x + dx, y + dy)
    int dy = 0;
    SearchRegion region;  // where its votes came from, widened: the exact check looks no further
  };

  // The shift most voted for, if it has enough votes to be checked.
  std::optional<Shift> Find(const FrameView& frame, const FrameView& picture, const ChangeSamples& samples);

 private:
  struct Vote {
    int x, y, dx, dy;
  };
  SegmentTable segments_;                       // the picture's segments by hash
  std::vector<int> votes_;                      // per shift: segments that moved by it
  std::vector<Vote> vote_log_;                  // the votes, where they came from
  std::vector<std::pair<int, int>> grid_rows_;  // per grid column, the rows hashed
};

}  // namespace varnolt::screen
