// Live support end to end on loopback: a real host service admits an engineer, the channel opens
// over the admitted connection, the session manager makes the transport and the screen share, the
// engineer receives the changed tiles of a synthetic screen, input counts only with control, and
// the customer's Stop ends the engineer's stream.
#include "src/sharing/live_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <future>
#include <string>

#include "src/lan/service.h"
#include "src/lan/wire.h"
#include "src/live/channel.h"
#include "src/screen/batch.h"
#include "src/session/manager.h"
#include "tests/lan/lan_test_util.h"
#include "tests/live/live_test_util.h"
#include "tests/support/agent_identity.h"
#include "tests/support/capture_logger.h"

namespace varnolt::sharing {
namespace {

using namespace std::chrono_literals;

// A screen, 256x128 unless told otherwise, whose top-left 16x16 square changes colour at every
// capture. Once the shared width differs from the one it was opened with, it reports a new size, as
// a real screen does after a resolution change.
class FakeScreen final : public platform::ScreenCapture {
 public:
  explicit FakeScreen(std::shared_ptr<std::atomic<int>> width) : width_(std::move(width)), size_{*width_, 128} {}
  platform::ScreenSize Size() const override { return size_; }
  // A 2x2 pointer beside the picture, one pixel further right at every capture.
  const platform::PointerState* Pointer() const override { return &pointer_; }
  Method CaptureMethod() const override { return Method::kX11GetImage; }
  std::expected<void, platform::CaptureError> Capture(std::span<std::uint8_t> pixels, std::size_t stride) override {
    if (*width_ != size_.width) {
      return std::unexpected(platform::CaptureError{platform::CaptureError::Kind::kSizeChanged, "new size"});
    }
    ++shots_;
    pointer_.x = 100 + shots_;
    for (int y = 0; y < size_.height; ++y) {
      for (int x = 0; x < size_.width; ++x) {
        std::uint8_t* p = pixels.data() + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4;
        const bool square = x < 16 && y < 16;
        p[0] = square ? static_cast<std::uint8_t>(shots_ * 40) : 200;
        p[1] = square ? 0 : 120;
        p[2] = square ? 255 : 40;
        p[3] = 0;
      }
    }
    return {};
  }

 private:
  std::shared_ptr<std::atomic<int>> width_;
  platform::ScreenSize size_;
  int shots_ = 0;
  platform::PointerState pointer_{true, 100, 50, 1, 0, 0, 2, 2, {0xff000000, 0xffffffff, 0xffffffff, 0xff000000}};
};

class LiveSupportTest : public ::testing::Test {
 protected:
  void Start(bool control) {
    LiveSupportOptions o;
    o.log = &log_;
    o.open_screen = [this] {
      ++screens_opened_;
      return std::unique_ptr<platform::ScreenCapture>(std::make_unique<FakeScreen>(screen_width_));
    };
    o.inject = [this](const live::Message&) -> Result<void> {
      ++injected_;
      return {};
    };
    o.release_input = [this] { ++released_; };
    o.on_live = [this](const LiveView& v) {
      std::lock_guard lock(mu_);
      views_.push_back(v.engineer + (v.control ? " control" : " view"));
    };
    o.on_ended = [this] {
      std::lock_guard lock(mu_);
      views_.push_back("ended");
    };
    o.audit = [this](const std::string& event, const lan::AuditFields& fields) {
      std::lock_guard lock(mu_);
      audits_.push_back({event, fields});
    };
    o.channel.keepalive_interval = 100ms;
    o.channel.silence_limit = 2s;
    me_ = varnolt::testing::AgentIdentityFor(signer_);
    o.identity = [this] { return std::optional<live::AgentIdentity>(me_); };
    support_ = std::make_unique<LiveSupport>(std::move(o));
    manager_ = session::NewManager(30, 2, support_->Transports(), support_->Capturers());
    support_->Attach(manager_.get());

    lan::ServiceConfig c;
    c.portal_public_key_b64 = signer_.PublicKey();
    c.device_name = "desk-7";
    c.device_code = me_.device_code;
    c.listen_address = "127.0.0.1";
    c.unattended = true;
    service_ = lan::Service::NewService(std::move(c));
    service_->on_session = [this, control](lan::Session s) {
      support_->Serve(std::move(s), control);
      ++served_;
    };
    ASSERT_TRUE(service_->Start().has_value());
    auto addr = *service_->Addr();
    port_ = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  }

  // The engineer's side: admitted with a token naming its key, then the channel.
  live::SecureChannel Connect(const std::string& nonce = "n-share-1") {
    auto token =
        lan::testing::Sign(signer_, {"eng@portal", "admin", lan::testing::InSeconds(0), lan::testing::InSeconds(120),
                                     live::ScopeKeyWord(engineer_.public_key) + " device:" + me_.device_code, nonce});
    stream_ = live::testing::ConnectTo(port_);
    EXPECT_TRUE(stream_->Write(lan::EncodeAuthRequest(token), 2s).has_value());
    EXPECT_EQ(live::testing::ReadLine(*stream_), "{\"type\":\"ok\",\"device\":\"desk-7\"}\n");
    live::Settings s;
    s.keepalive_interval = 100ms;
    auto channel = live::OpenChannel(stream_, engineer_, nonce,
                                     {signer_.PublicKey(), me_.device_code, R"({"type":"ok","device":"desk-7"})"}, s);
    EXPECT_TRUE(channel.has_value()) << channel.error().Text();
    return std::move(*channel);
  }

  // The next frame's update, read back; other messages are skipped.
  screen::Batch NextUpdate(live::SecureChannel& channel) {
    for (;;) {
      auto m = channel.Receive();
      if (!m) {
        ADD_FAILURE() << m.error().Text();
        return {};
      }
      if (auto* frame = std::get_if<live::Frame>(&*m)) {
        screen::Batch batch;
        auto read = screen::ReadBatch(
            std::span(reinterpret_cast<const std::uint8_t*>(frame->data.data()), frame->data.size()), batch);
        EXPECT_TRUE(read.has_value()) << read.error().Text();
        return batch;
      }
    }
  }

  // A scope any engineer's token may carry here (the second engineer never gets to its channel).
  std::string SecondScope() const { return live::ScopeKeyWord(engineer_.public_key) + " device:" + me_.device_code; }

  bool WaitForViews(std::size_t n) {
    for (int i = 0; i < 1000; ++i) {
      if (Views().size() >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::vector<std::string> Views() {
    std::lock_guard lock(mu_);
    return views_;
  }

  // The "why" of each audit record of this event, in order.
  std::vector<std::string> Why(const std::string& event) {
    std::lock_guard lock(mu_);
    std::vector<std::string> why;
    for (const auto& [e, fields] : audits_) {
      if (e == event) why.push_back(std::get<std::string>(fields.at("why")));
    }
    return why;
  }

  // Waits until this many engineers' sessions have been served to their end.
  void AfterServed(int sessions = 1) {
    for (int i = 0; i < 2000 && served_ < sessions; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_GE(served_, sessions);
  }

  varnolt::testing::CaptureLogger log_;
  varnolt::testing::TestSigner signer_;
  live::AgentIdentity me_;
  live::EngineerKeyPair engineer_ = *live::GenerateEngineerKeyPair();
  std::unique_ptr<LiveSupport> support_;
  std::unique_ptr<session::Manager> manager_;
  std::unique_ptr<lan::Service> service_;
  std::shared_ptr<live::testing::SocketStream> stream_;
  std::atomic<int> served_{0};
  std::uint16_t port_ = 0;
  std::atomic<int> injected_{0};
  std::atomic<int> released_{0};
  std::shared_ptr<std::atomic<int>> screen_width_ = std::make_shared<std::atomic<int>>(256);
  std::atomic<int> screens_opened_{0};
  std::mutex mu_;
  std::vector<std::string> views_;
  std::vector<std::pair<std::string, lan::AuditFields>> audits_;
};

TEST_F(LiveSupportTest, TheEngineerSeesTheWholeScreenThenOnlyWhatChangesAndTheCustomersStopEndsIt) {
  Start(false);
  auto channel = Connect();
  screen::Batch first = NextUpdate(channel);
  EXPECT_TRUE(first.full);
  EXPECT_EQ(first.width, 256);
  EXPECT_EQ(first.height, 128);
  int covered = 0;
  for (const auto& t : first.tiles) covered += t.width * t.height;
  EXPECT_EQ(covered, 256 * 128);
  // Later frames: only the changing square's tile.
  screen::Batch next = NextUpdate(channel);
  EXPECT_FALSE(next.full);
  ASSERT_EQ(next.tiles.size(), 1u);
  EXPECT_EQ(next.tiles[0].x, 0);
  EXPECT_EQ(next.tiles[0].y, 0);
  EXPECT_EQ(next.tiles[0].width, 64);

  // The session is the manager's, live, at the active rate; the window was told who.
  auto sessions = manager_->List();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].code, "lan:n-share-1");
  EXPECT_TRUE(sessions[0].live);
  EXPECT_EQ(sessions[0].fps, 30);
  EXPECT_EQ(sessions[0].mode, session::kModeView);
  ASSERT_FALSE(Views().empty());
  EXPECT_THAT(Views()[0], ::testing::MatchesRegex("eng@portal at 127\\.0\\.0\\.1:[0-9]+ view"));

  support_->Stop();
  for (;;) {
    auto m = channel.Receive();
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    if (auto* end = std::get_if<live::End>(&*m)) {
      EXPECT_EQ(end->reason, live::EndReason::kCustomerEnded);
      break;
    }
  }
  AfterServed();
  EXPECT_TRUE(manager_->List().empty());
  EXPECT_EQ(Views().back(), "ended");
  EXPECT_THAT(Why("live_end"), ::testing::ElementsAre("customer"));
  EXPECT_FALSE(support_->Busy());
}

// A new screen size (a resolution change, a monitor added): the screen is opened again and the
// engineer gets the whole picture at its new size, then only changes again.
TEST_F(LiveSupportTest, ANewScreenSizeSendsTheWholePictureAtThatSize) {
  Start(false);
  auto channel = Connect();
  EXPECT_TRUE(NextUpdate(channel).full);
  EXPECT_FALSE(NextUpdate(channel).full);
  *screen_width_ = 200;
  screen::Batch resized = NextUpdate(channel);
  while (resized.width == 256) resized = NextUpdate(channel);
  EXPECT_TRUE(resized.full);
  EXPECT_EQ(resized.width, 200);
  EXPECT_EQ(resized.height, 128);
  int covered = 0;
  for (const auto& t : resized.tiles) covered += t.width * t.height;
  EXPECT_EQ(covered, 200 * 128);
  screen::Batch next = NextUpdate(channel);
  EXPECT_FALSE(next.full);
  EXPECT_EQ(next.width, 200);
  EXPECT_EQ(screens_opened_, 2);
  support_->Stop();
  AfterServed();
}

// The pointer goes beside the picture: its shape once, then where it is as it moves; after the
// engineer's pause and resume (a viewer that joins again) the shape once more.
TEST_F(LiveSupportTest, ThePointerGoesBesideThePictureAsItMoves) {
  Start(false);
  auto channel = Connect();
  int shapes = 0;
  std::vector<int> xs;
  auto read_until = [&](std::size_t places) {
    while (xs.size() < places) {
      auto m = channel.Receive();
      ASSERT_TRUE(m.has_value()) << m.error().Text();
      if (std::holds_alternative<live::PointerShape>(*m)) {
        ++shapes;
        EXPECT_EQ(std::get<live::PointerShape>(*m).width, 2);
      }
      if (const auto* at = std::get_if<live::PointerAt>(&*m)) {
        EXPECT_TRUE(at->shown);
        EXPECT_EQ(at->y, 50);
        xs.push_back(at->x);
      }
    }
  };
  read_until(4);
  EXPECT_EQ(shapes, 1);
  EXPECT_TRUE(std::is_sorted(xs.begin(), xs.end()) && std::adjacent_find(xs.begin(), xs.end()) == xs.end());
  ASSERT_TRUE(channel.Send(live::Pause{}).has_value());
  ASSERT_TRUE(channel.Send(live::Resume{}).has_value());
  read_until(xs.size() + 40);
  EXPECT_EQ(shapes, 2);
  support_->Stop();
  AfterServed();
}

// One engineer at a time: another admitted while one is connected (the customer allowed it while
// the first was still on its way in) is let go before any channel opens, and the window goes on
// naming the first, who keeps the screen until they leave.
TEST_F(LiveSupportTest, ASecondEngineerIsLetGoWhileOneIsConnected) {
  Start(false);
  auto first = Connect("n-first");
  (void)NextUpdate(first);
  EXPECT_TRUE(support_->Busy());

  auto second = live::testing::ConnectTo(port_);
  const auto token = lan::testing::Sign(signer_, {"bo@portal", "admin", lan::testing::InSeconds(0),
                                                  lan::testing::InSeconds(120), SecondScope(), "n-second"});
  ASSERT_TRUE(second->Write(lan::EncodeAuthRequest(token), 2s).has_value());
  EXPECT_EQ(live::testing::ReadLine(*second), "{\"type\":\"ok\",\"device\":\"desk-7\"}\n");
  char byte = 0;
  EXPECT_EQ(second->Read(std::span(&byte, 1), 5s).value_or(1), 0u) << "closed, no channel";
  AfterServed();
  EXPECT_THAT(Why("live_refused"), ::testing::ElementsAre("busy"));
  ASSERT_EQ(Views().size(), 1u);
  EXPECT_THAT(Views()[0], ::testing::StartsWith("eng@portal at ")) << "the window names the first";
  EXPECT_FALSE(NextUpdate(first).full) << "the first still sees the screen";

  first.Close();
  AfterServed(2);
  EXPECT_EQ(Views().back(), "ended");
  EXPECT_FALSE(support_->Busy());
}

TEST_F(LiveSupportTest, InputIsAppliedOnlyWithControl) {
  for (bool control : {false, true}) {
    SCOPED_TRACE(control ? "control" : "view");
    served_ = 0;
    injected_ = 0;
    released_ = 0;
    Start(control);
    auto channel = Connect();
    (void)NextUpdate(channel);
    ASSERT_TRUE(channel.Send(live::PointerMove{10, 20}).has_value());
    ASSERT_TRUE(channel.Send(live::Key{0x04, true}).has_value());
    ASSERT_TRUE(channel.Send(live::Key{0x04, false}).has_value());
    // The engineer leaves once the agent has taken the three in (closing at once could race the
    // agent's own sending: a reset from the closed end discards what the agent had not read yet).
    for (int i = 0; i < 2000 && support_->Counters().input_applied + support_->Counters().input_dropped < 3; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    channel.Close();
    AfterServed();
    EXPECT_EQ(injected_, control ? 3 : 0);
    EXPECT_EQ(released_, control ? 1 : 0) << "what a controlling engineer held is let go at the end";
    EXPECT_EQ(support_->Counters().input_applied, control ? 3u : 0u);
    EXPECT_EQ(support_->Counters().input_dropped, control ? 0u : 3u);
    EXPECT_EQ(manager_->List().size(), 0u);
    service_->Stop();
  }
}

// The manager's other sessions (a code the portal accepted) get no part from live support's factories.
TEST_F(LiveSupportTest, SessionsAddedForOtherReasonsGetNoLiveParts) {
  Start(false);
  auto added = manager_->Add("123456789");
  EXPECT_FALSE(added.error.has_value());
  EXPECT_TRUE(added.session.live);
  ASSERT_TRUE(manager_->SetMode(added.session.id, session::kModeFullControl).has_value());
  ASSERT_TRUE(manager_->Close(added.session.id).has_value());
}

TEST(ForEachUpdate, AnUpdateOverTheLimitGoesInPartsThatEachFit) {
  screen::Batch batch;
  batch.width = 256;
  batch.height = 64;
  batch.full = true;
  const std::string jpeg = std::string("\xFF\xD8") + std::string(996, 'j') + "\xFF\xD9";
  for (int i = 0; i < 4; ++i) {
    batch.tiles.push_back({i * 64, 0, 64, 64, static_cast<std::uint32_t>(batch.data.size()), 1000});
    batch.data.insert(batch.data.end(), jpeg.begin(), jpeg.end());
  }
  struct Case {
    std::size_t limit;
    std::vector<std::size_t> tiles_per_part;
  };
  screen::BatchWriter writer;
  // A part is counted at its header, the index stream's overhead (80 bytes) and each tile's header
  // and JPEG (1013 bytes).
  for (const Case& c : {Case{0, {4}}, Case{100'000, {4}}, Case{2200, {2, 2}}, Case{1100, {1, 1, 1, 1}}}) {
    SCOPED_TRACE(c.limit);
    std::vector<std::size_t> parts;
    std::vector<bool> full;
    auto sent = ForEachUpdate(
        batch, c.limit,
        [&](std::span<const std::uint8_t> wire) -> Result<void> {
          if (c.limit != 0) {
            EXPECT_LE(wire.size(), c.limit);
          }
          screen::Batch part;
          auto read = screen::ReadBatch(wire, part);
          EXPECT_TRUE(read.has_value());
          parts.push_back(part.tiles.size());
          full.push_back(part.full);
          return {};
        },
        writer);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(parts, c.tiles_per_part);
    EXPECT_TRUE(full[0]);
    for (std::size_t i = 1; i < full.size(); ++i) EXPECT_FALSE(full[i]) << "only the first part is whole";
  }
  // A single tile that cannot fit is an error, not a silent drop.
  EXPECT_FALSE(ForEachUpdate(
      batch, 500, [](std::span<const std::uint8_t>) -> Result<void> { return {}; }, writer));

  // The copies go with the first part, before any tile, and only there; an update of copies alone
  // is sent too.
  batch.full = false;
  batch.copies = {{0, 8, 256, 56, 0, 0}, {0, 0, 128, 64, 128, 0}};
  for (const bool with_tiles : {true, false}) {
    SCOPED_TRACE(with_tiles ? "copies and tiles" : "copies alone");
    screen::Batch moved = batch;
    if (!with_tiles) {
      moved.tiles.clear();
      moved.data.clear();
    }
    for (const std::size_t limit : {std::size_t{0}, std::size_t{1100}}) {
      std::vector<screen::Batch> parts;
      auto sent = ForEachUpdate(
          moved, limit,
          [&](std::span<const std::uint8_t> wire) -> Result<void> {
            if (limit != 0) {
              EXPECT_LE(wire.size(), limit);
            }
            auto& part = parts.emplace_back();
            EXPECT_TRUE(screen::ReadBatch(wire, part).has_value());
            return {};
          },
          writer);
      ASSERT_TRUE(sent.has_value());
      ASSERT_FALSE(parts.empty());
      EXPECT_EQ(parts[0].copies, moved.copies);
      std::size_t tiles = 0;
      for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
          EXPECT_TRUE(parts[i].copies.empty()) << "part " << i;
        }
        tiles += parts[i].tiles.size();
      }
      EXPECT_EQ(tiles, moved.tiles.size());
    }
  }
  // Copies that cannot fit in an update at all are an error too.
  EXPECT_FALSE(ForEachUpdate(
      batch, 30, [](std::span<const std::uint8_t>) -> Result<void> { return {}; }, writer));
}

// Palette tiles' indices go compressed, one stream per part: each part still fits and reads back
// with every tile's indices, even when they do not compress at all.
TEST(ForEachUpdate, PaletteTilesSplitWithTheirIndices) {
  screen::Batch batch;
  batch.width = 256;
  batch.height = 64;
  std::uint32_t noise = 12345;
  for (int i = 0; i < 4; ++i) {
    screen::Tile tile{
        i * 64, 0, 64, 64, static_cast<std::uint32_t>(batch.data.size()), 0, screen::TileEncoding::kPalette, 2};
    batch.data.insert(batch.data.end(), {0, 0, 0, 255, 255, 255});
    for (int b = 0; b < 512; ++b) {
      noise = noise * 1103515245u + 12345u;
      batch.data.push_back(static_cast<std::uint8_t>(noise >> 16));
    }
    tile.size = static_cast<std::uint32_t>(batch.data.size() - tile.offset);
    batch.tiles.push_back(tile);
  }
  screen::BatchWriter writer;
  for (const std::size_t limit : {std::size_t{0}, std::size_t{1300}, std::size_t{700}}) {
    SCOPED_TRACE(limit);
    std::vector<std::uint8_t> indices;
    std::size_t parts = 0;
    auto sent = ForEachUpdate(
        batch, limit,
        [&](std::span<const std::uint8_t> wire) -> Result<void> {
          if (limit != 0) {
            EXPECT_LE(wire.size(), limit);
          }
          screen::Batch part;
          EXPECT_TRUE(screen::ReadBatch(wire, part).has_value());
          for (const auto& tile : part.tiles) {
            const auto i = part.Indices(tile);
            indices.insert(indices.end(), i.begin(), i.end());
          }
          ++parts;
          return {};
        },
        writer);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(parts, limit == 0 ? 1u : limit == 1300 ? 2u : 4u);
    std::vector<std::uint8_t> expected;
    for (const auto& tile : batch.tiles) {
      const auto i = batch.Indices(tile);
      expected.insert(expected.end(), i.begin(), i.end());
    }
    EXPECT_EQ(indices, expected);
  }
}

}  // namespace
}  // namespace varnolt::sharing

namespace varnolt::sharing {
namespace {

// What the viewer is told of the pointer follows what changed since it was last told.
TEST(PointerMessagesTest, TellOnlyWhatChanged) {
  platform::PointerState arrow{true, 10, 20, 7, 1, 0, 2, 1, {0xffffffff, 0x80ff0000}};
  const auto shape_of = [](const std::vector<live::Message>& m) { return std::get_if<live::PointerShape>(&m.at(0)); };

  // Nothing told yet: the shape, then where it is. A colour above its alpha (0x80 alpha, red 0xff)
  // is brought down to the alpha, as premultiplied pixels must be.
  auto first = PointerMessages(arrow, nullptr);
  ASSERT_EQ(first.size(), 2u);
  ASSERT_NE(shape_of(first), nullptr);
  EXPECT_EQ(shape_of(first)->argb, std::string("\xff\xff\xff\xff\x80\x80\x00\x00", 8));
  EXPECT_EQ((std::vector<int>{shape_of(first)->width, shape_of(first)->height, shape_of(first)->hot_x}),
            (std::vector<int>{2, 1, 1}));  // the hot spot kept inside
  EXPECT_EQ(std::get<live::PointerAt>(first[1]), (live::PointerAt{10, 20, true}));
  EXPECT_TRUE(live::EncodeMessage(first[0]).has_value());

  // The same again: nothing. Moved: where, not the shape. A new shape: both.
  EXPECT_TRUE(PointerMessages(arrow, &arrow).empty());
  platform::PointerState moved = arrow;
  moved.x = 11;
  auto after_move = PointerMessages(moved, &arrow);
  ASSERT_EQ(after_move.size(), 1u);
  EXPECT_EQ(std::get<live::PointerAt>(after_move[0]), (live::PointerAt{11, 20, true}));
  platform::PointerState reshaped = moved;
  reshaped.serial = 8;
  EXPECT_EQ(PointerMessages(reshaped, &moved).size(), 2u);

  // Hidden, or a shape the viewer cannot take (over 256 pixels, or pixels short of its size): it
  // is told the pointer does not show.
  platform::PointerState hidden = arrow;
  hidden.shown = false;
  platform::PointerState huge = arrow;
  huge.serial = 9;
  huge.width = 300;
  huge.argb.assign(300, 0xff000000);
  platform::PointerState short_of_pixels = arrow;
  short_of_pixels.serial = 10;
  short_of_pixels.argb.pop_back();
  for (const auto* state : {&hidden, &huge, &short_of_pixels}) {
    auto told = PointerMessages(*state, &arrow);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_FALSE(std::get<live::PointerAt>(told[0]).shown);
  }
}

}  // namespace
}  // namespace varnolt::sharing
