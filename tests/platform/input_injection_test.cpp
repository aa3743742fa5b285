// The Windows input injection (run under Wine by scripts/test --windows): the pointer lands on the
// pixel asked for, and the events SendInput takes reach the system's view of keys and buttons,
// released again when the injector closes. The X11 injection has its own suite against Xvfb.
#include "src/platform/input_injection.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include <climits>
#include <utility>
#endif

namespace varnolt::platform {
namespace {

#ifdef _WIN32
// Windows reports the cursor relative to the primary monitor, so the virtual screen's origin is
// subtracted to match coordinates that start at 0, 0. With an origin of -1920, a cursor at x =
// -1820 gives 100.
std::pair<long, long> CursorInVirtualScreen() {
  POINT point{};
  EXPECT_NE(GetCursorPos(&point), 0);
  return {point.x - GetSystemMetrics(SM_XVIRTUALSCREEN), point.y - GetSystemMetrics(SM_YVIRTUALSCREEN)};
}

// The high bit means the key is down now. The low bit can record an earlier press, so it is masked
// off. Mouse buttons have virtual keys too, so this also serves for VK_LBUTTON.
bool KeyIsDown(int virtual_key) { return (GetAsyncKeyState(virtual_key) & 0x8000) != 0; }

TEST(SendInputInjectionTest, PointerGoesToThePixelAskedForWithinTheVirtualScreen) {
  auto injector = InputInjector::Open();
  ASSERT_TRUE(injector.has_value()) << injector.error().text;
  const ScreenSize size = (*injector)->Size();
  ASSERT_GT(size.width, 1);
  ASSERT_GT(size.height, 1);
  const long right = size.width - 1;
  const long bottom = size.height - 1;
  struct Case {
    int x, y;
    std::pair<long, long> at;
  };
  // Each axis is clamped on its own and the call still succeeds: -5, 300 lands on 0, 300. The
  // INT_MAX, INT_MIN pair also catches arithmetic that overflows before the clamp.
  for (const Case& c : {
           Case{100, 200, {100, 200}},
           Case{0, 0, {0, 0}},
           Case{size.width - 1, size.height - 1, {right, bottom}},
           Case{7, 5, {7, 5}},
           Case{-5, 300, {0, 300}},
           Case{INT_MAX, INT_MIN, {right, 0}},
       }) {
    ASSERT_TRUE((*injector)->MovePointer(c.x, c.y).has_value()) << c.x << ", " << c.y;
    EXPECT_EQ(CursorInVirtualScreen(), c.at) << "moved to " << c.x << ", " << c.y;
  }
}

TEST(SendInputInjectionTest, KeysAndButtonsGoDownAndAreReleasedWhenClosed) {
  auto injector = InputInjector::Open();
  ASSERT_TRUE(injector.has_value()) << injector.error().text;
  ASSERT_TRUE((*injector)->MovePointer(50, 50).has_value());
  ASSERT_TRUE((*injector)->SetKey(0xE1, true).has_value());  // left Shift
  ASSERT_TRUE((*injector)->SetKey(0x04, true).has_value());  // A
  ASSERT_TRUE((*injector)->SetKey(0x4F, true).has_value());  // Right, an extended key
  ASSERT_TRUE((*injector)->SetButton(MouseButton::kLeft, true).has_value());
  EXPECT_TRUE(KeyIsDown(VK_LSHIFT));
  EXPECT_TRUE(KeyIsDown('A'));
  EXPECT_TRUE(KeyIsDown(VK_RIGHT));
  // The right arrow and keypad 6 share a scan code and differ only in the extended prefix, so
  // checking VK_RIGHT alone would not rule out the keypad key.
  EXPECT_FALSE(KeyIsDown(VK_NUMPAD6)) << "the arrow went in without its E0 prefix";
  EXPECT_TRUE(KeyIsDown(VK_LBUTTON));

  // No release was sent for the three keys or the button, so the checks below depend entirely on
  // what destroying the injector does.
  injector->reset();  // the engineer went away mid-drag

  EXPECT_FALSE(KeyIsDown(VK_LSHIFT));
  EXPECT_FALSE(KeyIsDown('A'));
  EXPECT_FALSE(KeyIsDown(VK_RIGHT));
  EXPECT_FALSE(KeyIsDown(VK_LBUTTON));
}

TEST(SendInputInjectionTest, RefusesUnknownKeysAndButtonsAndTakesEveryOtherEvent) {
  auto injector = InputInjector::Open();
  ASSERT_TRUE(injector.has_value()) << injector.error().text;
  // 0x03 and 0xE8 are the edges: 0x04 is A, and 0xE7 is the last of the modifier keys.
  for (const int usage : {0x00, 0x03, 0x66, 0xE8, 0xFFFF}) {
    const auto result = (*injector)->SetKey(static_cast<std::uint16_t>(usage), true);
    ASSERT_FALSE(result.has_value()) << "usage " << usage;
    EXPECT_EQ(result.error().kind, InjectionError::Kind::kUnknownKey);
  }
  // The cast accepts any number, so SetButton itself has to reject values that name no button.
  for (const int button : {0, 6}) {
    const auto result = (*injector)->SetButton(static_cast<MouseButton>(button), true);
    ASSERT_FALSE(result.has_value()) << "button " << button;
    EXPECT_EQ(result.error().kind, InjectionError::Kind::kBadButton);
  }
  for (const MouseButton button :
       {MouseButton::kMiddle, MouseButton::kRight, MouseButton::kBack, MouseButton::kForward}) {
    EXPECT_TRUE((*injector)->SetButton(button, true).has_value());
    EXPECT_TRUE((*injector)->SetButton(button, false).has_value());
  }
  // A wheel notch is 120 units, so this is half a notch across and two notches back. Only
  // acceptance is checked here, not the scrolling that results.
  EXPECT_TRUE((*injector)->TurnWheel(60, -240).has_value());
  EXPECT_TRUE((*injector)->TurnWheel(0, 32767).has_value());
  for (const int usage : {0x48, 0x58, 0xE6, 0x39}) {  // Pause by its virtual key, keypad Enter, right Alt, Caps Lock
    EXPECT_TRUE((*injector)->SetKey(static_cast<std::uint16_t>(usage), true).has_value()) << "usage " << usage;
    EXPECT_TRUE((*injector)->SetKey(static_cast<std::uint16_t>(usage), false).has_value()) << "usage " << usage;
  }
}
#endif

}  // namespace
}  // namespace varnolt::platform
