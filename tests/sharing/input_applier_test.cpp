// The engineer's messages as injector calls: each kind to its call, failures reported, an injector
// that cannot open tried once, and the release at a session's end.
#include "src/sharing/input_applier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace varnolt::sharing {
namespace {

// Feeds messages to an applier whose opener is a lambda in the test, and reads what reached the
// injector as lines of text. The applier gets the injector as a unique_ptr, so the lines are kept
// in a vector the test owns. Counting the opener's calls shows that opening is tried once, whether
// it works or fails.
class RecordingInjector final : public platform::InputInjector {
 public:
  explicit RecordingInjector(std::vector<std::string>& calls) : calls_(calls) {}
  platform::ScreenSize Size() const override { return {800, 600}; }
  std::expected<void, platform::InjectionError> MovePointer(int x, int y) override {
    calls_.push_back(fmt::format("move {} {}", x, y));
    return {};
  }
  // The button is logged as its enum number, so kRight appears as 3.
  std::expected<void, platform::InjectionError> SetButton(platform::MouseButton b, bool down) override {
    calls_.push_back(fmt::format("button {} {}", static_cast<int>(b), down));
    return {};
  }
  std::expected<void, platform::InjectionError> TurnWheel(int dx, int dy) override {
    calls_.push_back(fmt::format("wheel {} {}", dx, dy));
    return {};
  }
  std::expected<void, platform::InjectionError> SetKey(std::uint16_t usage, bool down) override {
    // One usage is refused before anything is logged, which gives the tests a failing call that
    // leaves no line.
    if (usage == 0xFF)
      return std::unexpected(platform::InjectionError{platform::InjectionError::Kind::kUnknownKey, "no such key"});
    calls_.push_back(fmt::format("key {} {}", usage, down));
    return {};
  }
  std::expected<void, platform::InjectionError> ReleaseAll() override {
    calls_.push_back("release");
    return {};
  }

 private:
  // Not owned: the vector must outlive the applier, so the test declares it first.
  std::vector<std::string>& calls_;
};

TEST(InputApplier, EachMessageBecomesItsCallAndFailuresAreErrors) {
  std::vector<std::string> calls;
  int opens = 0;
  InputApplier applier([&]() -> std::expected<std::unique_ptr<platform::InputInjector>, platform::InjectionError> {
    ++opens;
    return std::make_unique<RecordingInjector>(calls);
  });
  for (const live::Message& m :
       std::vector<live::Message>{live::PointerMove{10, -3}, live::PointerButton{live::Button::kRight, true},
                                  live::Wheel{0, 120}, live::Key{0x04, true}, live::Key{0x04, false}}) {
    EXPECT_TRUE(applier.Apply(m).has_value());
  }
  auto unknown = applier.Apply(live::Key{0xFF, true});
  ASSERT_FALSE(unknown.has_value());
  // The injector's own message is kept, behind a prefix naming where it came from.
  EXPECT_EQ(unknown.error().Text(), "sharing: input: no such key");
  // A message with no matching injector call is an error, not silently skipped.
  EXPECT_FALSE(applier.Apply(live::KeepAlive{}).has_value());
  applier.ReleaseAll();
  EXPECT_THAT(calls, ::testing::ElementsAre("move 10 -3", "button 3 true", "wheel 0 120", "key 4 true", "key 4 false",
                                            "release"));
  // Seven Apply calls and the release shared one injector.
  EXPECT_EQ(opens, 1);
}

TEST(InputApplier, AnInjectorThatCannotOpenIsTriedOnce) {
  int opens = 0;
  InputApplier applier([&]() -> std::expected<std::unique_ptr<platform::InputInjector>, platform::InjectionError> {
    ++opens;
    return std::unexpected(platform::InjectionError{platform::InjectionError::Kind::kNoDisplay, "DISPLAY is not set"});
  });
  // The first failure is remembered: each later message gets the same error without the opener
  // being called again.
  for (int i = 0; i < 3; ++i) {
    auto applied = applier.Apply(live::PointerMove{1, 1});
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error().Text(), "sharing: input: DISPLAY is not set");
  }
  EXPECT_EQ(opens, 1);
  applier.ReleaseAll();  // nothing was opened, nothing to release
}

}  // namespace
}  // namespace varnolt::sharing
