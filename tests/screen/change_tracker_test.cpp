#include "src/screen/change_tracker.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/screen/frames.h"

namespace varnolt::screen {
namespace {

using testing::TestFrame;

// 200x130 with 64-pixel tiles: a narrow last tile column (8 pixels) and a short last tile row.
constexpr int kWidth = 200;
constexpr int kHeight = 130;

ChangeTracker TrackerHolding(const TestFrame& frame) {
  ChangeTracker tracker;
  tracker.Start(frame.Width(), frame.Height(), 64);
  tracker.Keep(frame.View(), 0, 0, frame.Width(), frame.Height());
  tracker.Commit();
  return tracker;
}

TEST(ChangeTrackerTest, FindsPerTileColumnTheRowsThatChanged) {
  TestFrame frame(kWidth, kHeight, 12);
  ChangeTracker tracker = TrackerHolding(frame);
  EXPECT_TRUE(tracker.Holds(frame.View()));
  EXPECT_FALSE(tracker.Holds(TestFrame(kWidth, kHeight + 1).View()));

  frame.At(70, 5)[0] ^= 1;
  frame.At(100, 40)[2] ^= 1;
  frame.At(199, 63)[1] ^= 1;
  frame.At(10, 64)[1] ^= 1;  // the next tile row
  frame.ScribbleOnPadding();
  ASSERT_TRUE(tracker.FindChangedRows(frame.View(), 0, 64));
  EXPECT_FALSE(tracker.Changed(0));
  EXPECT_FALSE(tracker.Changed(2));
  ASSERT_TRUE(tracker.Changed(1));
  EXPECT_EQ(tracker.FirstChanged(1), 5);
  EXPECT_EQ(tracker.LastChanged(1), 41);
  ASSERT_TRUE(tracker.Changed(3));
  EXPECT_EQ(tracker.FirstChanged(3), 63);
  EXPECT_EQ(tracker.LastChanged(3), 64);

  EXPECT_FALSE(tracker.FindChangedRows(frame.View(), 128, 130));
  // What was kept is no longer a change.
  tracker.Keep(frame.View(), 64, 5, 64, 36);
  ASSERT_TRUE(tracker.FindChangedRows(frame.View(), 0, 64));
  EXPECT_FALSE(tracker.Changed(1));
  EXPECT_TRUE(tracker.Changed(3));
}

TEST(ChangeTrackerTest, ACopyMovesThePictureAsTheViewerDoesEvenOntoItself) {
  struct Case {
    const char* what;
    Copy copy;
  };
  const Case cases[] = {
      {"up, overlapping", {10, 20, 150, 100, 10, 3}},     {"down, overlapping", {10, 3, 150, 100, 10, 20}},
      {"left on the same rows", {40, 0, 160, 130, 0, 0}}, {"right on the same rows", {0, 0, 160, 130, 40, 0}},
      {"diagonally", {30, 25, 120, 90, 0, 40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestFrame frame(kWidth, kHeight);
    // Every pixel different, so a row or column read after it was overwritten shows.
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) frame.Set(x, y, static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 5);
    }
    ChangeTracker tracker = TrackerHolding(frame);
    // As the viewer applies a copy: the whole source read before anything is written.
    TestFrame expected = frame;
    for (int y = 0; y < c.copy.height; ++y) {
      std::memcpy(expected.At(c.copy.dst_x, c.copy.dst_y + y), frame.At(c.copy.src_x, c.copy.src_y + y),
                  static_cast<std::size_t>(c.copy.width) * 4);
    }
    tracker.ApplyCopy(c.copy);
    const FrameView picture = tracker.Picture();
    for (int y = 0; y < kHeight; ++y) {
      ASSERT_EQ(std::memcmp(picture.Row(y), expected.At(0, y), static_cast<std::size_t>(kWidth) * 4), 0) << "row " << y;
    }
  }
}

}  // namespace
}  // namespace varnolt::screen
