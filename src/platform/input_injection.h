// Pointer and keyboard input made on behalf of someone else, as if the local user had done it: the
// pointer moved to a screen pixel, its buttons and wheel, keys pressed and released by their USB HID
// usage. The injector remembers which keys and buttons it holds down and lets go of all of them when
// it is closed (or told to), so input that stops half-way (a drag, a held Shift) never stays held.
// A release of a key or button the injector does not hold sends nothing: it cannot lift what the
// local user holds.
//
// Linux: the X11 screen named by $DISPLAY (or by the options), through the XTEST extension over XCB.
// A key is found by its keysym (HidUsageToX11Keysym: the US symbol of the key at that position), then
// by the keycode the server's keyboard map gives that keysym, unshifted first, so on another layout
// the key that types that symbol is pressed; a layout without the symbol refuses the key. Wayland
// sessions are not covered (see screen_capture.h).
//
// Windows: SendInput, keys as scan codes (HidUsageToWindowsKey: the key at that position, whatever
// the layout), the pointer in absolute coordinates across the virtual screen (every monitor). Input
// reaches only the process's own desktop, and Windows drops it silently for windows of a higher
// integrity level (an elevated program, when the agent is not elevated) and on the secure desktop.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "src/platform/screen_capture.h"

namespace varnolt::platform {

struct InjectionError {
  enum class Kind {
    kNoDisplay,    // no display to open ($DISPLAY unset, or no desktop for this process)
    kNoLibrary,    // a library the injection needs cannot be loaded (Linux: XCB and XTEST)
    kConnect,      // the display could not be reached
    kUnsupported,  // the display cannot take made-up input (no XTEST extension)
    kUnknownKey,   // a HID usage that names no key this layer knows
    kUnmappedKey,  // a known key that the current keyboard layout has no key for
    kBadButton,    // a button outside 1..5
    kInject,       // the system refused the event (the display went away, input blocked)
  };
  Kind kind;
  std::string text;  // what went wrong, for the log ("no key for HID usage 0x0");
};

struct InputInjectionOptions {
  // Linux: the X display to open ("" = $DISPLAY). Windows: unused.
  std::string display;
};

// The pointer's buttons, numbered as the live channel numbers them.
enum class MouseButton : std::uint8_t { kLeft = 1, kMiddle = 2, kRight = 3, kBack = 4, kForward = 5 };

class InputInjector {
 public:
  static std::expected<std::unique_ptr<InputInjector>, InjectionError> Open(const InputInjectionOptions& options = {});

  // Releases every key and button still held.
  virtual ~InputInjector() = default;
  InputInjector(const InputInjector&) = delete;
  InputInjector& operator=(const InputInjector&) = delete;

  // The screen the pointer moves on: the same pixels ScreenCapture::Open captures.
  virtual ScreenSize Size() const = 0;

  // Moves the pointer to pixel (x, y) of the screen, clamped to the screen.
  virtual std::expected<void, InjectionError> MovePointer(int x, int y) = 0;

  // Presses or releases a button; a value of button outside the enumeration is kBadButton.
  virtual std::expected<void, InjectionError> SetButton(MouseButton button, bool down) = 0;

  // Turns the wheel by dy (vertical: positive away from the user, which scrolls up) and dx
  // (horizontal: positive to the right), in 1/120 of a notch. Linux turns it in whole notches,
  // keeping the rest for the next call; Windows passes the fractions on, as its programs take them.
  // At most kMaxWheelNotches notches each way a call; the rest of a larger turn is dropped.
  static constexpr int kMaxWheelNotches = 32;
  virtual std::expected<void, InjectionError> TurnWheel(int dx, int dy) = 0;

  // Presses or releases the key of a HID keyboard usage (page 7). Pressing a held key again sends
  // the press again, which the system may take as a repeat; it is released once. kUnknownKey for a usage with no key
  // (no event is sent), kUnmappedKey where the layout lacks it.
  virtual std::expected<void, InjectionError> SetKey(std::uint16_t usage, bool down) = 0;

  // Releases every key and button this injector holds, keys first.
  virtual std::expected<void, InjectionError> ReleaseAll() = 0;

 protected:
  InputInjector() = default;
};

// Splits a wheel turn in 1/120 of a notch, added to what is left from earlier turns, into whole
// notches (the result) and what is left (kept in remainder, always within -119..119). The result is
// clamped to ±InputInjector::kMaxWheelNotches, and the remainder is then cleared.
int TakeWheelNotches(int delta, int& remainder);

}  // namespace varnolt::platform
