// The screen share paced by the path's window: while the bytes in flight fill it nothing is
// captured, and the frame taken once an answer makes room carries every change made meanwhile.
#include "src/sharing/screen_share.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "src/screen/batch.h"

namespace varnolt::sharing {
namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 512;
constexpr int kHeight = 256;

// What the screen shows, painted by the test and read by the share's captures.
struct Picture {
  std::mutex mu;
  std::vector<std::uint32_t> bgrx = std::vector<std::uint32_t>(static_cast<std::size_t>(kWidth) * kHeight);
  int captures = 0;

  Picture() {
    // Noise: the first, whole frame takes far more than the initial window.
    std::uint32_t seed = 12345;
    for (auto& p : bgrx) {
      seed = seed * 1'103'515'245 + 12'345;
      p = seed >> 8;
    }
  }
  void Paint(int x, int y, int side, std::uint32_t colour) {
    std::lock_guard lock(mu);
    for (int r = y; r < y + side; ++r) {
      for (int c = x; c < x + side; ++c) bgrx[static_cast<std::size_t>(r) * kWidth + c] = colour;
    }
  }
};

class FakeScreen final : public platform::ScreenCapture {
 public:
  explicit FakeScreen(std::shared_ptr<Picture> picture) : picture_(std::move(picture)) {}
  platform::ScreenSize Size() const override { return {kWidth, kHeight}; }
  Method CaptureMethod() const override { return Method::kX11GetImage; }
  std::expected<void, platform::CaptureError> Capture(std::span<std::uint8_t> pixels, std::size_t stride) override {
    std::lock_guard lock(picture_->mu);
    ++picture_->captures;
    for (int y = 0; y < kHeight; ++y) {
      std::memcpy(pixels.data() + static_cast<std::size_t>(y) * stride,
                  picture_->bgrx.data() + static_cast<std::size_t>(y) * kWidth, static_cast<std::size_t>(kWidth) * 4);
    }
    return {};
  }

 private:
  std::shared_ptr<Picture> picture_;
};

// What reached the channel: each update's tiles (the 64-pixel cells of the grid they start in) and
// the capture it came from.
struct Sent {
  std::set<std::pair<int, int>> tiles;
  int capture = 0;
  bool full = false;
};

class PacedShareTest : public ::testing::Test {
 protected:
  PacedShareTest() {
    ScreenShare::Options o;
    o.open = [this] { return std::unique_ptr<platform::ScreenCapture>(std::make_unique<FakeScreen>(picture_)); };
    o.send = [this](std::span<const std::uint8_t> update) -> Result<void> {
      screen::Batch batch;
      if (auto read = screen::ReadBatch(update, batch); !read) return Fail(read.error());
      Sent sent;
      for (const auto& t : batch.tiles) sent.tiles.insert({t.x / 64, t.y / 64});
      sent.full = batch.full;
      {
        std::lock_guard lock(picture_->mu);
        sent.capture = picture_->captures;
      }
      std::lock_guard lock(mu_);
      updates_.push_back(std::move(sent));
      position_ += update.size();
      return {};
    };
    o.pacing = pacing_;
    o.ping = [this]() -> Result<void> {
      std::lock_guard lock(mu_);
      pacing_->Pinged(position_, live::CongestionClock::now());
      ++pings_;
      changed_.notify_all();
      return {};
    };
    o.on_failed = [](const std::string& why) { ADD_FAILURE() << why; };
    share_ = std::make_unique<ScreenShare>(std::move(o));
  }

  bool WaitForPings(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 20s, [&] { return pings_ >= n; });
  }
  bool WaitForAWait() {
    for (int i = 0; i < 4000 && share_->Counters().waits == 0; ++i) std::this_thread::sleep_for(5ms);
    return share_->Counters().waits > 0;
  }
  std::vector<Sent> Updates() {
    std::lock_guard lock(mu_);
    return updates_;
  }

  std::shared_ptr<Picture> picture_ = std::make_shared<Picture>();
  std::shared_ptr<live::Congestion> pacing_ = std::make_shared<live::Congestion>();
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Sent> updates_;
  std::uint64_t position_ = 0;
  int pings_ = 0;
  std::unique_ptr<ScreenShare> share_;
};

TEST_F(PacedShareTest, NothingIsCapturedWhileThePathIsFullAndTheNextFrameCarriesEveryChange) {
  share_->SetRate(100, false);
  share_->Start();
  ASSERT_TRUE(WaitForPings(1));
  // The whole screen went, in one update followed by its ping, and fills the window.
  ASSERT_EQ(Updates().size(), 1u);
  EXPECT_TRUE(Updates()[0].full);
  ASSERT_GE(pacing_->Now().in_flight, live::kInitialWindow);
  ASSERT_TRUE(WaitForAWait()) << "the share waits for room";

  // Three changes in three tiles while the path is full: none is captured...
  picture_->Paint(8, 8, 8, 0x00ff0000);
  picture_->Paint(328, 72, 8, 0x0000ff00);
  picture_->Paint(456, 200, 8, 0x000000ff);
  {
    std::lock_guard lock(picture_->mu);
    EXPECT_EQ(picture_->captures, 1);
  }
  EXPECT_EQ(share_->Counters().frames, 1u);
  // ...until the answer: then one capture, and one update with all three.
  ASSERT_TRUE(pacing_->Answered(live::CongestionClock::now()));
  ASSERT_TRUE(WaitForPings(2));
  const auto updates = Updates();
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[1].capture, 2);
  EXPECT_FALSE(updates[1].full);
  EXPECT_EQ(updates[1].tiles, (std::set<std::pair<int, int>>{{0, 0}, {5, 1}, {7, 3}}));
  EXPECT_EQ(share_->Counters().waits, 1u);
  ASSERT_TRUE(share_->Stop().has_value());
}

TEST_F(PacedShareTest, StopEndsAWaitForRoom) {
  share_->SetRate(100, false);
  share_->Start();
  ASSERT_TRUE(WaitForPings(1));
  ASSERT_TRUE(WaitForAWait());
  ASSERT_TRUE(share_->Stop().has_value());
  share_.reset();  // joins the thread: it returns although no answer ever comes
  EXPECT_EQ(Updates().size(), 1u);
}

}  // namespace
}  // namespace varnolt::sharing
