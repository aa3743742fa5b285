// Input through the X server's XTEST extension, over XCB: each event is one FakeInput request,
// checked before the call returns, so a refused event is reported with the call that made it.
#include "src/platform/input_injection.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/platform/input_keys.h"
#include "src/platform/posix/xcb_library.h"
#include "src/platform/posix/xcb_reply.h"

namespace varnolt::platform {
namespace {

using Kind = InjectionError::Kind;

std::unexpected<InjectionError> Failure(Kind kind, std::string text) {
  return std::unexpected(InjectionError{kind, std::move(text)});
}

std::string Hex(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

// X numbers the back and forward buttons 8 and 9 (4 to 7 are the wheel's).
constexpr std::array<xcb_button_t, 5> kXButtons = {1, 2, 3, 8, 9};
// The wheel as buttons: a click of 4 is a notch up, 5 down, 6 left, 7 right.
constexpr xcb_button_t kWheelUp = 4;
constexpr xcb_button_t kWheelDown = 5;
constexpr xcb_button_t kWheelLeft = 6;
constexpr xcb_button_t kWheelRight = 7;
// The keysyms that tell a server numbering keys as Linux does (see LoadKeyboardMap).
constexpr xcb_keysym_t kEscapeKeysym = 0xff1b;
constexpr xcb_keysym_t kUpKeysym = 0xff52;
constexpr xcb_keysym_t kLeftKeysym = 0xff51;

class XTestInjector final : public InputInjector {
 public:
  // Owns the connection, made through xcb.
  XTestInjector(XcbLease xcb, xcb_connection_t* connection, xcb_window_t root, ScreenSize size)
      : xcb_(std::move(xcb)), connection_(connection), root_(root), size_(size) {}

  ~XTestInjector() override {
    (void)ReleaseAll();
    xcb_->disconnect(connection_);
  }

  // Reads the server's keyboard map: keysyms_per_keycode_ keysyms for each keycode from the
  // server's minimum to its maximum.
  std::expected<void, InjectionError> LoadKeyboardMap() {
    const xcb_setup_t* setup = xcb_->get_setup(connection_);
    const xcb_keycode_t first = setup->min_keycode;
    const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    XcbReply<xcb_get_keyboard_mapping_reply_t> map(
        xcb_->get_keyboard_mapping_reply(connection_, xcb_->get_keyboard_mapping(connection_, first, count), nullptr));
    if (!map) {
      return Lost("GetKeyboardMapping");
    }
    const xcb_keysym_t* keysyms = xcb_->get_keyboard_mapping_keysyms(map.get());
    const int length = xcb_->get_keyboard_mapping_keysyms_length(map.get());
    first_keycode_ = first;
    keysyms_per_keycode_ = map->keysyms_per_keycode;
    keysyms_.assign(keysyms, keysyms + std::max(length, 0));
    map_stale_ = false;
    // Servers that number keys as Linux does plus 8 (Xorg with evdev or libinput, Xwayland, Xvfb)
    // put Escape at 9, Up at 111 and Left at 113 whatever the layout; others (the old xfree86
    // numbering has Up at 98) get keys by symbol.
    auto unshifted = [&](int keycode) -> xcb_keysym_t {
      const std::size_t at = static_cast<std::size_t>(keycode - first_keycode_) * keysyms_per_keycode_;
      return keycode >= first_keycode_ && at < keysyms_.size() ? keysyms_[at] : 0;
    };
    evdev_keycodes_ = unshifted(9) == kEscapeKeysym && unshifted(111) == kUpKeysym && unshifted(113) == kLeftKeysym;
    return {};
  }

  ScreenSize Size() const override { return size_; }

  std::expected<void, InjectionError> MovePointer(int x, int y) override {
    const auto px = static_cast<std::int16_t>(std::clamp(x, 0, size_.width - 1));
    const auto py = static_cast<std::int16_t>(std::clamp(y, 0, size_.height - 1));
    // Detail 0: an absolute position on root's screen.
    return Fake(XCB_MOTION_NOTIFY, 0, root_, px, py);
  }

  std::expected<void, InjectionError> SetButton(MouseButton button, bool down) override {
    const auto index = static_cast<std::size_t>(button) - 1;
    if (index >= kXButtons.size()) {
      return Failure(Kind::kBadButton, "no pointer button " + std::to_string(static_cast<int>(button)));
    }
    if (!down && !buttons_held_[index]) {
      return {};
    }
    buttons_held_[index] = down;
    return Fake(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, kXButtons[index]);
  }

  std::expected<void, InjectionError> TurnWheel(int dx, int dy) override {
    const int vertical = TakeWheelNotches(dy, wheel_rest_y_);
    const int horizontal = TakeWheelNotches(dx, wheel_rest_x_);
    if (auto clicked = Click(vertical > 0 ? kWheelUp : kWheelDown, std::abs(vertical)); !clicked) {
      return clicked;
    }
    return Click(horizontal > 0 ? kWheelRight : kWheelLeft, std::abs(horizontal));
  }

  std::expected<void, InjectionError> SetKey(std::uint16_t usage, bool down) override {
    const std::optional<std::uint32_t> keysym = HidUsageToX11Keysym(usage);
    if (!keysym) {
      return Failure(Kind::kUnknownKey, "no key for HID usage " + Hex(usage));
    }
    const auto held = keys_held_.find(usage);
    if (!down) {
      if (held == keys_held_.end()) {
        return {};
      }
      // The keycode it went down with, even if the keyboard map has changed since.
      const xcb_keycode_t keycode = held->second;
      keys_held_.erase(held);
      return Fake(XCB_KEY_RELEASE, keycode);
    }
    if (held != keys_held_.end()) {
      return Fake(XCB_KEY_PRESS, held->second);
    }
    auto keycode = KeycodeOfPlace(usage, *keysym);
    if (!keycode) {
      return std::unexpected(std::move(keycode.error()));
    }
    keys_held_.emplace(usage, *keycode);
    return Fake(XCB_KEY_PRESS, *keycode);
  }

  std::expected<void, InjectionError> ReleaseAll() override {
    std::expected<void, InjectionError> result;
    auto keep_first_error = [&result](std::expected<void, InjectionError> step) {
      if (!step && result) {
        result = std::move(step);
      }
    };
    for (const auto& [usage, keycode] : std::exchange(keys_held_, {})) {
      keep_first_error(Fake(XCB_KEY_RELEASE, keycode));
    }
    for (std::size_t i = 0; i < buttons_held_.size(); ++i) {
      if (std::exchange(buttons_held_[i], false)) {
        keep_first_error(Fake(XCB_BUTTON_RELEASE, kXButtons[i]));
      }
    }
    return result;
  }

 private:
  // Sends one made-up event and waits for the server's verdict on it.
  std::expected<void, InjectionError> Fake(std::uint8_t type, std::uint8_t detail, xcb_window_t root = XCB_NONE,
                                           std::int16_t x = 0, std::int16_t y = 0) {
    const auto cookie =
        xcb_->test_fake_input_checked(connection_, type, detail, XCB_CURRENT_TIME, root, x, y, /*deviceid=*/0);
    XcbReply<xcb_generic_error_t> error(xcb_->request_check(connection_, cookie));
    if (error) {
      return Failure(Kind::kInject, "XTEST FakeInput failed with X error " + std::to_string(error->error_code));
    }
    if (xcb_->connection_has_error(connection_) != 0) {
      return Failure(Kind::kInject, "the connection to the X server was lost");
    }
    return {};
  }

  // Clicks button (press, release) count times.
  std::expected<void, InjectionError> Click(xcb_button_t button, int count) {
    for (int i = 0; i < count; ++i) {
      if (auto pressed = Fake(XCB_BUTTON_PRESS, button); !pressed) {
        return pressed;
      }
      if (auto released = Fake(XCB_BUTTON_RELEASE, button); !released) {
        return released;
      }
    }
    return {};
  }

  // The key in the place the usage names, where the server numbers keys by place: the customer's
  // layout then reads it as it reads their own keyboard (the engineer's Q on an AZERTY screen gives
  // what that key gives there), as on Windows, which takes scan codes. Elsewhere, the key of the
  // usage's US symbol.
  std::expected<xcb_keycode_t, InjectionError> KeycodeOfPlace(std::uint16_t usage, std::uint32_t keysym) {
    ReadMappingChanges();
    if (map_stale_) {
      if (auto loaded = LoadKeyboardMap(); !loaded) {
        return std::unexpected(std::move(loaded.error()));
      }
    }
    if (const auto code = HidUsageToEvdevCode(usage); evdev_keycodes_ && code && *code + 8 <= 255) {
      return static_cast<xcb_keycode_t>(*code + 8);
    }
    return Keycode(keysym, HidUsageToX11KeysymAlternative(usage));
  }

  // The keycode whose keys the keyboard map gives keysym, looking at every key's unshifted symbol
  // before its other levels and groups, then the same for the alternative.
  std::expected<xcb_keycode_t, InjectionError> Keycode(std::uint32_t keysym, std::optional<std::uint32_t> alternative) {
    ReadMappingChanges();
    if (map_stale_) {
      if (auto loaded = LoadKeyboardMap(); !loaded) {
        return std::unexpected(std::move(loaded.error()));
      }
    }
    for (const std::optional<std::uint32_t> wanted : {std::optional(keysym), alternative}) {
      if (!wanted) {
        continue;
      }
      const std::size_t per_key = keysyms_per_keycode_;
      for (std::size_t column = 0; column < per_key; ++column) {
        for (std::size_t key = 0; key * per_key + column < keysyms_.size(); ++key) {
          if (keysyms_[key * per_key + column] == *wanted) {
            return static_cast<xcb_keycode_t>(first_keycode_ + key);
          }
        }
      }
    }
    return Failure(Kind::kUnmappedKey, "the keyboard has no key for keysym " + Hex(keysym));
  }

  // The server tells every client when the keyboard map changes; those notices (and anything else
  // queued, which this connection never asks for) are read here, so the queue stays empty.
  void ReadMappingChanges() {
    while (XcbReply<xcb_generic_event_t> event{xcb_->poll_for_event(connection_)}) {
      if ((event->response_type & 0x7f) == XCB_MAPPING_NOTIFY &&
          reinterpret_cast<const xcb_mapping_notify_event_t*>(event.get())->request == XCB_MAPPING_KEYBOARD) {
        map_stale_ = true;
      }
    }
  }

  std::expected<void, InjectionError> Lost(const char* request) {
    if (xcb_->connection_has_error(connection_) != 0) {
      return Failure(Kind::kInject, "the connection to the X server was lost");
    }
    return Failure(Kind::kInject, std::string(request) + " got no answer");
  }

  XcbLease xcb_;  // kept loaded until the connection is closed
  xcb_connection_t* connection_;
  xcb_window_t root_;
  ScreenSize size_;
  xcb_keycode_t first_keycode_ = 0;
  std::uint8_t keysyms_per_keycode_ = 0;
  std::vector<xcb_keysym_t> keysyms_;
  bool map_stale_ = true;
  bool evdev_keycodes_ = false;                       // the server numbers keys as Linux does, plus 8
  std::map<std::uint16_t, xcb_keycode_t> keys_held_;  // by HID usage: at most one per known key
  std::array<bool, kXButtons.size()> buttons_held_{};
  int wheel_rest_x_ = 0;
  int wheel_rest_y_ = 0;
};

}  // namespace

std::expected<std::unique_ptr<InputInjector>, InjectionError> InputInjector::Open(
    const InputInjectionOptions& options) {
  const char* display = options.display.empty() ? std::getenv("DISPLAY") : options.display.c_str();
  if (display == nullptr || *display == '\0') {
    return Failure(Kind::kNoDisplay, "DISPLAY is not set");
  }
  auto loaded = AcquireXcb();
  if (!loaded) {
    return Failure(Kind::kNoLibrary, loaded.error());
  }
  XcbLease xcb = std::move(*loaded);
  int screen_number = 0;
  xcb_connection_t* connection = xcb->connect(display, &screen_number);
  if (const int error = xcb->connection_has_error(connection); error != 0) {
    xcb->disconnect(connection);
    return Failure(Kind::kConnect, "cannot connect to X display " + std::string(display) + " (XCB error " +
                                       std::to_string(error) + ")");
  }
  auto screens = xcb->setup_roots_iterator(xcb->get_setup(connection));
  for (int i = 0; i < screen_number && screens.rem != 0; ++i) {
    xcb->screen_next(&screens);
  }
  if (screens.rem == 0) {
    xcb->disconnect(connection);
    return Failure(Kind::kConnect,
                   "X display " + std::string(display) + " has no screen " + std::to_string(screen_number));
  }
  const xcb_query_extension_reply_t* extension = xcb->get_extension_data(connection, xcb->test_id);
  XcbReply<xcb_test_get_version_reply_t> version;
  if (extension != nullptr && extension->present != 0) {
    version.reset(xcb->test_get_version_reply(connection, xcb->test_get_version(connection, 2, 2), nullptr));
  }
  if (!version) {
    xcb->disconnect(connection);
    return Failure(Kind::kUnsupported, "X display " + std::string(display) + " has no XTEST extension");
  }
  // From here on the injector owns the connection.
  auto injector = std::make_unique<XTestInjector>(
      xcb, connection, screens.data->root, ScreenSize{screens.data->width_in_pixels, screens.data->height_in_pixels});
  if (auto map = injector->LoadKeyboardMap(); !map) {
    return std::unexpected(std::move(map.error()));
  }
  return injector;
}

}  // namespace varnolt::platform
