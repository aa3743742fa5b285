// What the injected input means to each system: USB HID keyboard usages (page 7) as X keysyms and as
// PC/AT set-1 scan codes, and screen pixels as Windows' absolute pointer coordinates. Pure functions,
// compiled and tested on every platform; the input injection of each system uses its own.
#pragma once

#include <cstdint>
#include <optional>

namespace varnolt::platform {

// The keys both tables know, by their HID usage: letters 0x04-0x1D, digits 0x1E-0x27, Enter 0x28,
// Escape 0x29, Backspace 0x2A, Tab 0x2B, Space 0x2C, punctuation 0x2D-0x38, Caps Lock 0x39, F1-F12
// 0x3A-0x45, the editing and navigation block 0x46-0x52, the keypad 0x53-0x63 and 0x67, the key
// beside the left Shift on ISO keyboards 0x64, Menu 0x65, F13-F24 0x68-0x73, and the modifiers
// 0xE0-0xE7 (left Ctrl, Shift, Alt, GUI, then the right ones). Every other usage maps to nothing.
//
// The keysym a usage stands for on a US keyboard with no modifier held (HID names keys by where they
// sit, after the US layout), or nothing for a usage outside the list above.
std::optional<std::uint32_t> HidUsageToX11Keysym(std::uint16_t usage);

// The Linux input event code of the key a usage names (KEY_A for usage 0x04): the key's place on the
// keyboard, which the customer's own layout then reads, as a physical keyboard's would be; nothing
// for a usage outside the list above.
std::optional<std::uint16_t> HidUsageToEvdevCode(std::uint16_t usage);

// A second keysym for the same key where layouts disagree on what the key is called (the right Alt
// is AltGr, ISO_Level3_Shift, on most European layouts), tried when the keyboard has no key for the
// first one; nothing for every other usage.
std::optional<std::uint32_t> HidUsageToX11KeysymAlternative(std::uint16_t usage);

// A key as Windows' SendInput takes it: a set-1 make code, whether it comes after an E0 prefix
// (KEYEVENTF_EXTENDEDKEY), and for the one key no such pair names (Pause, whose make sequence begins
// with E1) the virtual-key code to send instead (0: send the scan code).
struct WindowsKey {
  std::uint16_t scan_code = 0;
  bool extended = false;
  std::uint16_t virtual_key = 0;
  bool operator==(const WindowsKey&) const = default;
};
std::optional<WindowsKey> HidUsageToWindowsKey(std::uint16_t usage);

// Pixel x of a screen width pixels wide as Windows' absolute pointer coordinate (0..65535 across the
// virtual screen): the smallest value Windows maps back to pixel x (it takes value * width / 65536),
// so the pointer lands on the pixel asked for. x is clamped to 0..width-1.
int ToAbsoluteCoordinate(int x, int width);

}  // namespace varnolt::platform
