// The X11 input injection against a real X server: an Xvfb started for this suite, and a second
// connection that watches what arrives: a window over the whole screen that has the input focus and
// asks for key and button events, the pointer's position, the keys the server holds down, and the
// keyboard map (changed here to show that the injector follows the server's map).
#include <X11/keysym.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/platform/input_injection.h"
#include "tests/platform/xvfb.h"

namespace varnolt::platform {
namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// A key or button event as the watching window got it.
struct Event {
  std::uint8_t type;    // XCB_KEY_PRESS, XCB_KEY_RELEASE, XCB_BUTTON_PRESS, XCB_BUTTON_RELEASE
  std::uint8_t detail;  // keycode or button
  bool operator==(const Event&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Event& e) {
  return out << "{type " << int{e.type} << ", detail " << int{e.detail} << "}";
}
Event Press(std::uint8_t button) { return {XCB_BUTTON_PRESS, button}; }
Event Release(std::uint8_t button) { return {XCB_BUTTON_RELEASE, button}; }

class Watcher {
 public:
  explicit Watcher(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {}
  ~Watcher() { xcb_disconnect(c_); }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  bool Ok() const { return xcb_connection_has_error(c_) == 0; }

  // Maps a window over the whole screen, bypassing any window manager, and gives it the focus.
  void ShowWindow() {
    const xcb_screen_t* screen = Screen();
    window_ = xcb_generate_id(c_);
    const std::uint32_t values[] = {1, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                           XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, kWidth, kHeight, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK,
                      values);
    xcb_map_window(c_, window_);
    xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
    RoundTrip();
  }

  // The key and button events that reached the window so far (a round trip first, so every event
  // the server made before this call is here).
  std::vector<Event> TakeEvents() {
    RoundTrip();
    std::vector<Event> events;
    while (Reply<xcb_generic_event_t> event{xcb_poll_for_event(c_)}) {
      const std::uint8_t type = event->response_type & 0x7f;
      if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE || type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE) {
        // Key and button events share their layout.
        events.push_back({type, reinterpret_cast<const xcb_key_press_event_t*>(event.get())->detail});
      }
    }
    return events;
  }

  std::pair<int, int> Pointer() {
    Reply<xcb_query_pointer_reply_t> reply(xcb_query_pointer_reply(c_, xcb_query_pointer(c_, Screen()->root), nullptr));
    return {reply->root_x, reply->root_y};
  }

  std::uint16_t PointerButtonMask() {
    Reply<xcb_query_pointer_reply_t> reply(xcb_query_pointer_reply(c_, xcb_query_pointer(c_, Screen()->root), nullptr));
    return reply->mask &
           (XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3 | XCB_BUTTON_MASK_4 | XCB_BUTTON_MASK_5);
  }

  // The keycodes the server holds down.
  std::vector<int> KeysDown() {
    Reply<xcb_query_keymap_reply_t> reply(xcb_query_keymap_reply(c_, xcb_query_keymap(c_), nullptr));
    std::vector<int> down;
    for (int k = 0; k < 256; ++k) {
      if ((reply->keys[k / 8] >> (k % 8)) & 1) {
        down.push_back(k);
      }
    }
    return down;
  }

  // The keysyms the server's keyboard map gives keycode, all levels and groups.
  std::vector<xcb_keysym_t> Keysyms(xcb_keycode_t keycode) {
    Reply<xcb_get_keyboard_mapping_reply_t> map(
        xcb_get_keyboard_mapping_reply(c_, xcb_get_keyboard_mapping(c_, keycode, 1), nullptr));
    const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(map.get());
    return {keysyms, keysyms + map->keysyms_per_keycode};
  }

  // The first keycode with keysym unshifted.
  std::optional<xcb_keycode_t> KeycodeOf(xcb_keysym_t keysym) {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    for (int k = setup->min_keycode; k <= setup->max_keycode; ++k) {
      if (Keysyms(static_cast<xcb_keycode_t>(k)).front() == keysym) {
        return static_cast<xcb_keycode_t>(k);
      }
    }
    return std::nullopt;
  }

  void SetKeysyms(xcb_keycode_t keycode, const std::vector<xcb_keysym_t>& keysyms) {
    xcb_change_keyboard_mapping(c_, 1, keycode, static_cast<std::uint8_t>(keysyms.size()), keysyms.data());
    RoundTrip();
  }

 private:
  const xcb_screen_t* Screen() { return xcb_setup_roots_iterator(xcb_get_setup(c_)).data; }
  void RoundTrip() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  xcb_connection_t* c_;
  xcb_window_t window_ = 0;
};

class X11InjectionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { xvfb = new std::optional<x11_test::Xvfb>(x11_test::Xvfb::Start(kWidth, kHeight)); }
  static void TearDownTestSuite() {
    delete xvfb;
    xvfb = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(xvfb->has_value()) << "Xvfb did not start (scripts/setup installs it)";
    watcher_.emplace((*xvfb)->Display());
    ASSERT_TRUE(watcher_->Ok());
    watcher_->ShowWindow();
    auto injector = InputInjector::Open({.display = (*xvfb)->Display()});
    ASSERT_TRUE(injector.has_value()) << injector.error().text;
    injector_ = std::move(*injector);
  }
  void TearDown() override {
    injector_.reset();
    watcher_.reset();
  }

  static inline std::optional<x11_test::Xvfb>* xvfb = nullptr;
  std::optional<Watcher> watcher_;
  std::unique_ptr<InputInjector> injector_;
};

TEST_F(X11InjectionTest, PointerGoesToThePixelAskedForWithinTheScreen) {
  EXPECT_EQ(injector_->Size(), (ScreenSize{kWidth, kHeight}));
  struct Case {
    int x, y;
    std::pair<int, int> at;
  };
  for (const Case& c : {
           Case{100, 200, {100, 200}},
           Case{0, 0, {0, 0}},
           Case{kWidth - 1, kHeight - 1, {kWidth - 1, kHeight - 1}},
           Case{-5, 300, {0, 300}},
           Case{kWidth, kHeight, {kWidth - 1, kHeight - 1}},
           Case{INT_MAX, INT_MIN, {kWidth - 1, 0}},  // beyond what X's 16-bit coordinates hold
           Case{70000, 3, {kWidth - 1, 3}},
       }) {
    ASSERT_TRUE(injector_->MovePointer(c.x, c.y).has_value());
    EXPECT_EQ(watcher_->Pointer(), c.at) << "moved to " << c.x << ", " << c.y;
  }
}

TEST_F(X11InjectionTest, KeysArriveAsTheKeycodesOfTheirUsSymbolsOnAUsLayout) {
  struct Case {
    std::uint16_t usage;
    xcb_keysym_t keysym;
  };
  for (const Case c : {
           Case{0x04, XK_a},
           Case{0x1D, XK_z},
           Case{0x1E, XK_1},
           Case{0x27, XK_0},
           Case{0x28, XK_Return},
           Case{0x29, XK_Escape},
           Case{0x2A, XK_BackSpace},
           Case{0x2B, XK_Tab},
           Case{0x2C, XK_space},
           Case{0x2D, XK_minus},
           Case{0x4F, XK_Right},
           Case{0x50, XK_Left},
           Case{0x51, XK_Down},
           Case{0x52, XK_Up},
           Case{0x3A, XK_F1},
           Case{0x45, XK_F12},
           Case{0x4C, XK_Delete},
           Case{0x58, XK_KP_Enter},
           Case{0x59, XK_KP_1},  // a level above the keypad key's
                                 // unshifted End
           Case{0xE0, XK_Control_L},
           Case{0xE1, XK_Shift_L},
           Case{0xE2, XK_Alt_L},
           Case{0xE3, XK_Super_L},
           Case{0xE4, XK_Control_R},
           Case{0xE5, XK_Shift_R},
           Case{0xE6, XK_Alt_R},
           Case{0xE7, XK_Super_R},
       }) {
    SCOPED_TRACE("usage " + std::to_string(c.usage));
    ASSERT_TRUE(injector_->SetKey(c.usage, true).has_value());
    const std::vector<int> held = watcher_->KeysDown();
    ASSERT_TRUE(injector_->SetKey(c.usage, false).has_value());
    const std::vector<Event> events = watcher_->TakeEvents();
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[0].type, XCB_KEY_PRESS);
    EXPECT_EQ(events[1], (Event{XCB_KEY_RELEASE, events[0].detail}));
    EXPECT_EQ(held, std::vector<int>{events[0].detail}) << "held while down";
    const std::vector<xcb_keysym_t> keysyms = watcher_->Keysyms(events[0].detail);
    EXPECT_NE(std::find(keysyms.begin(), keysyms.end(), c.keysym), keysyms.end())
        << "keycode " << int{events[0].detail};
    EXPECT_TRUE(watcher_->KeysDown().empty());
  }
}

// Keys go by their place on the keyboard: with the map of an AZERTY layout (A and Q swapped), the
// engineer's A key is the customer's key in that place, which reads Q there. On a server that does
// not number keys as Linux does, the key of the US symbol is taken instead.
TEST_F(X11InjectionTest, KeysGoByTheirPlaceWhateverTheLayout) {
  const xcb_keycode_t a_place = 30 + 8;  // KEY_A
  const xcb_keycode_t q_place = 16 + 8;  // KEY_Q
  const std::vector<xcb_keysym_t> a_keysyms = watcher_->Keysyms(a_place);
  const std::vector<xcb_keysym_t> q_keysyms = watcher_->Keysyms(q_place);
  const xcb_keycode_t up_place = 103 + 8;  // KEY_UP
  const std::vector<xcb_keysym_t> up_keysyms = watcher_->Keysyms(up_place);
  auto pressed = [&](std::uint16_t usage) {
    EXPECT_TRUE(injector_->SetKey(usage, true).has_value());
    EXPECT_TRUE(injector_->SetKey(usage, false).has_value());
    const std::vector<Event> events = watcher_->TakeEvents();
    return events.empty() ? 0 : int{events[0].detail};
  };
  watcher_->SetKeysyms(a_place, q_keysyms);
  watcher_->SetKeysyms(q_place, a_keysyms);
  EXPECT_EQ(pressed(0x04), a_place);  // A
  EXPECT_EQ(pressed(0x14), q_place);  // Q

  // Up moved away from its Linux number: keys by symbol, so A is the key that reads a.
  watcher_->SetKeysyms(up_place, {XK_F20});
  EXPECT_EQ(pressed(0x04), q_place);
  watcher_->SetKeysyms(up_place, up_keysyms);
  watcher_->SetKeysyms(a_place, a_keysyms);
  watcher_->SetKeysyms(q_place, q_keysyms);
  EXPECT_EQ(pressed(0x04), a_place);
}

TEST_F(X11InjectionTest, ButtonsAndWheelArriveAsXButtons) {
  ASSERT_TRUE(injector_->MovePointer(320, 240).has_value());
  // Left, middle, right, then back and forward, which X numbers after the wheel's 4 to 7.
  const std::pair<MouseButton, std::uint8_t> buttons[] = {{MouseButton::kLeft, 1},
                                                          {MouseButton::kMiddle, 2},
                                                          {MouseButton::kRight, 3},
                                                          {MouseButton::kBack, 8},
                                                          {MouseButton::kForward, 9}};
  for (const auto& [button, x_button] : buttons) {
    ASSERT_TRUE(injector_->SetButton(button, true).has_value());
    ASSERT_TRUE(injector_->SetButton(button, false).has_value());
    EXPECT_EQ(watcher_->TakeEvents(), (std::vector{Press(x_button), Release(x_button)}));
  }

  struct Turn {
    int dx, dy;
    std::vector<Event> events;
  };
  const Turn turns[] = {
      {0, 60, {}},                                              // half a notch: nothing yet
      {0, 60, {Press(4), Release(4)}},                          // the other half: a notch up
      {0, -250, {Press(5), Release(5), Press(5), Release(5)}},  // two down, 10 kept
      {130, 0, {Press(7), Release(7)}},                         // right
      {-130, 10, {Press(6), Release(6)}},                       // left, with the 10 right kept; up is back to 0
      {0, 119, {}},
  };
  for (const Turn& t : turns) {
    ASSERT_TRUE(injector_->TurnWheel(t.dx, t.dy).has_value());
    EXPECT_EQ(watcher_->TakeEvents(), t.events) << "turn " << t.dx << ", " << t.dy;
  }
  // The largest turn a message carries clicks at most the limit.
  ASSERT_TRUE(injector_->TurnWheel(0, -32768).has_value());
  EXPECT_EQ(watcher_->TakeEvents().size(), 2U * InputInjector::kMaxWheelNotches);
}

TEST_F(X11InjectionTest, ClosingReleasesEveryKeyAndButtonStillHeld) {
  ASSERT_TRUE(injector_->MovePointer(10, 10).has_value());
  ASSERT_TRUE(injector_->SetKey(0xE1, true).has_value());  // left Shift
  ASSERT_TRUE(injector_->SetKey(0x04, true).has_value());  // a
  ASSERT_TRUE(injector_->SetKey(0x04, true).has_value());  // a again: still one key down
  ASSERT_TRUE(injector_->SetButton(MouseButton::kLeft, true).has_value());
  ASSERT_TRUE(injector_->SetButton(MouseButton::kRight, true).has_value());
  EXPECT_EQ(watcher_->KeysDown().size(), 2U);
  EXPECT_EQ(watcher_->PointerButtonMask(), XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_3);
  // The second press of a may or may not show (X repeats only keys that repeat automatically).
  std::vector<Event> pressed = watcher_->TakeEvents();
  pressed.erase(std::unique(pressed.begin(), pressed.end()), pressed.end());
  ASSERT_EQ(pressed.size(), 4U);

  injector_.reset();  // the engineer went away mid-drag

  EXPECT_TRUE(watcher_->KeysDown().empty());
  EXPECT_EQ(watcher_->PointerButtonMask(), 0);
  const std::vector<Event> released = watcher_->TakeEvents();
  EXPECT_EQ(released.size(), 4U);
  for (const Event e :
       {Event{XCB_KEY_RELEASE, pressed[0].detail}, Event{XCB_KEY_RELEASE, pressed[1].detail}, Release(1), Release(3)}) {
    EXPECT_NE(std::find(released.begin(), released.end(), e), released.end()) << e;
  }
}

TEST_F(X11InjectionTest, ReleaseAllLetsGoAndTheInjectorGoesOn) {
  ASSERT_TRUE(injector_->SetKey(0xE0, true).has_value());
  ASSERT_TRUE(injector_->SetButton(MouseButton::kMiddle, true).has_value());
  ASSERT_TRUE(injector_->ReleaseAll().has_value());
  EXPECT_TRUE(watcher_->KeysDown().empty());
  EXPECT_EQ(watcher_->PointerButtonMask(), 0);
  watcher_->TakeEvents();
  // Nothing is held any more: releasing again sends nothing, and new input still works.
  ASSERT_TRUE(injector_->ReleaseAll().has_value());
  ASSERT_TRUE(injector_->SetKey(0xE0, false).has_value());
  EXPECT_TRUE(watcher_->TakeEvents().empty());
  ASSERT_TRUE(injector_->SetButton(MouseButton::kMiddle, true).has_value());
  EXPECT_EQ(watcher_->TakeEvents(), std::vector{Press(2)});
}

TEST_F(X11InjectionTest, ReleasingWhatItDoesNotHoldSendsNothing) {
  // The local user's own keys and buttons are not the injector's to lift.
  ASSERT_TRUE(injector_->SetKey(0x04, false).has_value());
  ASSERT_TRUE(injector_->SetKey(0xE1, false).has_value());
  ASSERT_TRUE(injector_->SetButton(MouseButton::kLeft, false).has_value());
  EXPECT_TRUE(watcher_->TakeEvents().empty());
}

TEST_F(X11InjectionTest, RefusesUnknownKeysAndButtonsAndSendsNothing) {
  for (const int usage : {0x00, 0x01, 0x03, 0x66, 0x74, 0xE8, 0xFF, 0xFFFF}) {
    for (const bool down : {true, false}) {
      const auto result = injector_->SetKey(static_cast<std::uint16_t>(usage), down);
      ASSERT_FALSE(result.has_value()) << "usage " << usage;
      EXPECT_EQ(result.error().kind, InjectionError::Kind::kUnknownKey);
    }
  }
  for (const int button : {0, 6, 255}) {
    const auto result = injector_->SetButton(static_cast<MouseButton>(button), true);
    ASSERT_FALSE(result.has_value()) << "button " << button;
    EXPECT_EQ(result.error().kind, InjectionError::Kind::kBadButton);
  }
  EXPECT_TRUE(watcher_->TakeEvents().empty());
  EXPECT_TRUE(watcher_->KeysDown().empty());
}

// On a server that does not number keys by place, keys go by symbol, through its current map.
TEST_F(X11InjectionTest, WithoutLinuxKeyNumbersFollowsTheServersKeyboardMap) {
  const xcb_keycode_t up_place = 103 + 8;  // KEY_UP
  const std::vector<xcb_keysym_t> up_keysyms = watcher_->Keysyms(up_place);
  watcher_->SetKeysyms(up_place, {XK_F20});
  const std::optional<xcb_keycode_t> q = watcher_->KeycodeOf(XK_q);
  ASSERT_TRUE(q.has_value());
  const std::vector<xcb_keysym_t> q_keysyms = watcher_->Keysyms(*q);
  constexpr xcb_keycode_t kSpare = 255;  // no key of a standard keyboard
  const std::vector<xcb_keysym_t> spare_keysyms = watcher_->Keysyms(kSpare);
  const std::vector<xcb_keysym_t> none(q_keysyms.size(), XCB_NO_SYMBOL);
  std::vector<xcb_keysym_t> moved = none;
  moved[0] = XK_q;

  // q moves to another key: the injector presses that one.
  watcher_->SetKeysyms(*q, none);
  watcher_->SetKeysyms(kSpare, moved);
  ASSERT_TRUE(injector_->SetKey(0x14, true).has_value());
  // The layout changes while q is down: it is released with the key it went down with.
  watcher_->SetKeysyms(kSpare, none);
  ASSERT_TRUE(injector_->SetKey(0x14, false).has_value());
  EXPECT_EQ(watcher_->TakeEvents(), (std::vector{Event{XCB_KEY_PRESS, kSpare}, Event{XCB_KEY_RELEASE, kSpare}}));

  // No key types q now: refused, nothing sent.
  const auto refused = injector_->SetKey(0x14, true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, InjectionError::Kind::kUnmappedKey);
  EXPECT_TRUE(watcher_->TakeEvents().empty());

  // Back as it was.
  watcher_->SetKeysyms(*q, q_keysyms);
  watcher_->SetKeysyms(kSpare, spare_keysyms);
  ASSERT_TRUE(injector_->SetKey(0x14, true).has_value());
  ASSERT_TRUE(injector_->SetKey(0x14, false).has_value());
  EXPECT_EQ(watcher_->TakeEvents(), (std::vector{Event{XCB_KEY_PRESS, *q}, Event{XCB_KEY_RELEASE, *q}}));
  watcher_->SetKeysyms(up_place, up_keysyms);
}

TEST(X11InjectionOpenTest, ReportsAMissingOrUnreachableDisplay) {
  const char* saved = std::getenv("DISPLAY");
  const std::string saved_display = saved != nullptr ? saved : "";
  unsetenv("DISPLAY");
  auto no_display = InputInjector::Open();
  if (saved != nullptr) {
    setenv("DISPLAY", saved_display.c_str(), 1);
  }
  ASSERT_FALSE(no_display.has_value());
  EXPECT_EQ(no_display.error().kind, InjectionError::Kind::kNoDisplay);

  auto unreachable = InputInjector::Open({.display = ":65000"});  // no server has this number
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error().kind, InjectionError::Kind::kConnect);
}

}  // namespace
}  // namespace varnolt::platform
