// Input through SendInput: keys as scan codes (the key at a place on the keyboard, whatever the
// layout), the pointer in absolute coordinates normalised over the virtual screen.
#include "src/platform/input_injection.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "src/platform/input_keys.h"
#include "src/platform/system_error.h"

namespace varnolt::platform {
namespace {

using Kind = InjectionError::Kind;

std::unexpected<InjectionError> Failure(Kind kind, std::string text) {
  return std::unexpected(InjectionError{kind, std::move(text)});
}

std::string Hex(unsigned value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  do {
    text.insert(text.begin(), kDigits[value % 16]);
    value /= 16;
  } while (value != 0);
  return "0x" + text;
}

struct VirtualScreen {
  int left = 0;
  int top = 0;
  ScreenSize size;
};

VirtualScreen CurrentVirtualScreen() {
  return {GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
          ScreenSize{GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)}};
}

// What SendInput needs to press and to release each button.
struct ButtonFlags {
  DWORD down;
  DWORD up;
  DWORD data;  // which X button
};
constexpr std::array<ButtonFlags, 5> kButtons = {{
    {MOUSEEVENTF_LEFTDOWN, MOUSEEVENTF_LEFTUP, 0},
    {MOUSEEVENTF_MIDDLEDOWN, MOUSEEVENTF_MIDDLEUP, 0},
    {MOUSEEVENTF_RIGHTDOWN, MOUSEEVENTF_RIGHTUP, 0},
    {MOUSEEVENTF_XDOWN, MOUSEEVENTF_XUP, XBUTTON1},  // back
    {MOUSEEVENTF_XDOWN, MOUSEEVENTF_XUP, XBUTTON2},  // forward
}};

constexpr int kNotch = WHEEL_DELTA;

class SendInputInjector final : public InputInjector {
 public:
  ~SendInputInjector() override { (void)ReleaseAll(); }

  ScreenSize Size() const override { return CurrentVirtualScreen().size; }

  std::expected<void, InjectionError> MovePointer(int x, int y) override {
    // The screen's pixels as the capture sees them: (0, 0) is the virtual screen's top left.
    const VirtualScreen screen = CurrentVirtualScreen();
    INPUT input{};
    input.type = INPUT_MOUSE;
    input.mi.dx = ToAbsoluteCoordinate(x, screen.size.width);
    input.mi.dy = ToAbsoluteCoordinate(y, screen.size.height);
    input.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK;
    return Send(input);
  }

  std::expected<void, InjectionError> SetButton(MouseButton button, bool down) override {
    const auto index = static_cast<std::size_t>(button) - 1;
    if (index >= kButtons.size()) {
      return Failure(Kind::kBadButton, "no pointer button " + std::to_string(static_cast<int>(button)));
    }
    if (!down && !buttons_held_[index]) {
      return {};
    }
    buttons_held_[index] = down;
    return SendButton(index, down);
  }

  std::expected<void, InjectionError> TurnWheel(int dx, int dy) override {
    // Windows programs take fractions of a notch themselves (WHEEL_DELTA is 120, as here).
    constexpr int kLimit = kMaxWheelNotches * kNotch;
    if (dy != 0) {
      if (auto turned = SendWheel(MOUSEEVENTF_WHEEL, std::clamp(dy, -kLimit, kLimit)); !turned) {
        return turned;
      }
    }
    if (dx != 0) {
      return SendWheel(MOUSEEVENTF_HWHEEL, std::clamp(dx, -kLimit, kLimit));
    }
    return {};
  }

  std::expected<void, InjectionError> SetKey(std::uint16_t usage, bool down) override {
    const std::optional<WindowsKey> key = HidUsageToWindowsKey(usage);
    if (!key) {
      return Failure(Kind::kUnknownKey, "no key for HID usage " + Hex(usage));
    }
    if (!down) {
      if (keys_held_.erase(usage) == 0) {
        return {};
      }
    } else {
      keys_held_.insert_or_assign(usage, *key);
    }
    return SendKey(*key, down);
  }

  std::expected<void, InjectionError> ReleaseAll() override {
    std::expected<void, InjectionError> result;
    auto keep_first_error = [&result](std::expected<void, InjectionError> step) {
      if (!step && result) {
        result = std::move(step);
      }
    };
    for (const auto& [usage, key] : std::exchange(keys_held_, {})) {
      keep_first_error(SendKey(key, false));
    }
    for (std::size_t i = 0; i < buttons_held_.size(); ++i) {
      if (std::exchange(buttons_held_[i], false)) {
        keep_first_error(SendButton(i, false));
      }
    }
    return result;
  }

 private:
  static std::expected<void, InjectionError> Send(INPUT& input) {
    SetLastError(0);
    if (SendInput(1, &input, sizeof input) == 1) {
      return {};
    }
    // Refused when another thread blocks input, or a window of a higher integrity level has the
    // focus (then without an error code).
    const DWORD code = GetLastError();
    if (code == 0) {
      return Failure(Kind::kInject, "SendInput refused the event");
    }
    return Failure(Kind::kInject, "SendInput: " + SystemError(static_cast<int>(code)).message());
  }

  static std::expected<void, InjectionError> SendButton(std::size_t index, bool down) {
    INPUT input{};
    input.type = INPUT_MOUSE;
    input.mi.dwFlags = down ? kButtons[index].down : kButtons[index].up;
    input.mi.mouseData = kButtons[index].data;
    return Send(input);
  }

  static std::expected<void, InjectionError> SendWheel(DWORD flag, int delta) {
    INPUT input{};
    input.type = INPUT_MOUSE;
    input.mi.dwFlags = flag;
    input.mi.mouseData = static_cast<DWORD>(delta);  // signed, carried in a DWORD
    return Send(input);
  }

  static std::expected<void, InjectionError> SendKey(const WindowsKey& key, bool down) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wScan = key.scan_code;
    input.ki.dwFlags = down ? 0 : KEYEVENTF_KEYUP;
    if (key.virtual_key != 0) {
      input.ki.wVk = key.virtual_key;
    } else {
      input.ki.dwFlags |= KEYEVENTF_SCANCODE | (key.extended ? KEYEVENTF_EXTENDEDKEY : 0);
      // Windows takes the key from the scan code and ignores the virtual key; Wine (8.0) takes the
      // virtual key and gets none from the scan code, so it is filled in from the layout as well.
      input.ki.wVk =
          static_cast<WORD>(MapVirtualKeyW(key.scan_code | (key.extended ? 0xE000U : 0U), MAPVK_VSC_TO_VK_EX));
    }
    return Send(input);
  }

  std::map<std::uint16_t, WindowsKey> keys_held_;  // by HID usage: at most one per known key
  std::array<bool, kButtons.size()> buttons_held_{};
};

}  // namespace

std::expected<std::unique_ptr<InputInjector>, InjectionError> InputInjector::Open(const InputInjectionOptions&) {
  const VirtualScreen screen = CurrentVirtualScreen();
  if (screen.size.width <= 0 || screen.size.height <= 0) {
    return Failure(Kind::kNoDisplay, "the desktop has no screen");
  }
  return std::make_unique<SendInputInjector>();
}

}  // namespace varnolt::platform
