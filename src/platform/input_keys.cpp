#include "src/platform/input_keys.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace varnolt::platform {
namespace {

// One row per key: its HID usage, its US keysym, and its set-1 make code with the E0 flag.
struct KeyRow {
  std::uint16_t usage;
  std::uint32_t keysym;
  std::uint16_t scan_code;
  bool extended;
};

// Sorted by usage.
constexpr KeyRow kKeys[] = {
    {0x04, 0x0061, 0x1E, false},  // a
    {0x05, 0x0062, 0x30, false},  // b
    {0x06, 0x0063, 0x2E, false},  // c
    {0x07, 0x0064, 0x20, false},  // d
    {0x08, 0x0065, 0x12, false},  // e
    {0x09, 0x0066, 0x21, false},  // f
    {0x0A, 0x0067, 0x22, false},  // g
    {0x0B, 0x0068, 0x23, false},  // h
    {0x0C, 0x0069, 0x17, false},  // i
    {0x0D, 0x006A, 0x24, false},  // j
    {0x0E, 0x006B, 0x25, false},  // k
    {0x0F, 0x006C, 0x26, false},  // l
    {0x10, 0x006D, 0x32, false},  // m
    {0x11, 0x006E, 0x31, false},  // n
    {0x12, 0x006F, 0x18, false},  // o
    {0x13, 0x0070, 0x19, false},  // p
    {0x14, 0x0071, 0x10, false},  // q
    {0x15, 0x0072, 0x13, false},  // r
    {0x16, 0x0073, 0x1F, false},  // s
    {0x17, 0x0074, 0x14, false},  // t
    {0x18, 0x0075, 0x16, false},  // u
    {0x19, 0x0076, 0x2F, false},  // v
    {0x1A, 0x0077, 0x11, false},  // w
    {0x1B, 0x0078, 0x2D, false},  // x
    {0x1C, 0x0079, 0x15, false},  // y
    {0x1D, 0x007A, 0x2C, false},  // z
    {0x1E, 0x0031, 0x02, false},  // 1
    {0x1F, 0x0032, 0x03, false},  // 2
    {0x20, 0x0033, 0x04, false},  // 3
    {0x21, 0x0034, 0x05, false},  // 4
    {0x22, 0x0035, 0x06, false},  // 5
    {0x23, 0x0036, 0x07, false},  // 6
    {0x24, 0x0037, 0x08, false},  // 7
    {0x25, 0x0038, 0x09, false},  // 8
    {0x26, 0x0039, 0x0A, false},  // 9
    {0x27, 0x0030, 0x0B, false},  // 0
    {0x28, 0xFF0D, 0x1C, false},  // Enter (Return)
    {0x29, 0xFF1B, 0x01, false},  // Escape
    {0x2A, 0xFF08, 0x0E, false},  // Backspace
    {0x2B, 0xFF09, 0x0F, false},  // Tab
    {0x2C, 0x0020, 0x39, false},  // Space
    {0x2D, 0x002D, 0x0C, false},  // - (minus)
    {0x2E, 0x003D, 0x0D, false},  // = (equal)
    {0x2F, 0x005B, 0x1A, false},  // [ (bracketleft)
    {0x30, 0x005D, 0x1B, false},  // ] (bracketright)
    {0x31, 0x005C, 0x2B, false},  // backslash
    {0x32, 0x005C, 0x2B, false},  // the ISO key left of Enter: where ANSI keyboards have backslash
    {0x33, 0x003B, 0x27, false},  // ; (semicolon)
    {0x34, 0x0027, 0x28, false},  // ' (apostrophe)
    {0x35, 0x0060, 0x29, false},  // ` (grave)
    {0x36, 0x002C, 0x33, false},  // , (comma)
    {0x37, 0x002E, 0x34, false},  // . (period)
    {0x38, 0x002F, 0x35, false},  // / (slash)
    {0x39, 0xFFE5, 0x3A, false},  // Caps Lock
    {0x3A, 0xFFBE, 0x3B, false},  // F1
    {0x3B, 0xFFBF, 0x3C, false},  // F2
    {0x3C, 0xFFC0, 0x3D, false},  // F3
    {0x3D, 0xFFC1, 0x3E, false},  // F4
    {0x3E, 0xFFC2, 0x3F, false},  // F5
    {0x3F, 0xFFC3, 0x40, false},  // F6
    {0x40, 0xFFC4, 0x41, false},  // F7
    {0x41, 0xFFC5, 0x42, false},  // F8
    {0x42, 0xFFC6, 0x43, false},  // F9
    {0x43, 0xFFC7, 0x44, false},  // F10
    {0x44, 0xFFC8, 0x57, false},  // F11
    {0x45, 0xFFC9, 0x58, false},  // F12
    {0x46, 0xFF61, 0x37, true},   // Print Screen (Print)
    {0x47, 0xFF14, 0x46, false},  // Scroll Lock
    {0x48, 0xFF13, 0x00, false},  // Pause: no scan code pair (see HidUsageToWindowsKey)
    {0x49, 0xFF63, 0x52, true},   // Insert
    {0x4A, 0xFF50, 0x47, true},   // Home
    {0x4B, 0xFF55, 0x49, true},   // Page Up (Prior)
    {0x4C, 0xFFFF, 0x53, true},   // Delete
    {0x4D, 0xFF57, 0x4F, true},   // End
    {0x4E, 0xFF56, 0x51, true},   // Page Down (Next)
    {0x4F, 0xFF53, 0x4D, true},   // Right
    {0x50, 0xFF51, 0x4B, true},   // Left
    {0x51, 0xFF54, 0x50, true},   // Down
    {0x52, 0xFF52, 0x48, true},   // Up
    {0x53, 0xFF7F, 0x45, false},  // Num Lock
    {0x54, 0xFFAF, 0x35, true},   // keypad /
    {0x55, 0xFFAA, 0x37, false},  // keypad *
    {0x56, 0xFFAD, 0x4A, false},  // keypad -
    {0x57, 0xFFAB, 0x4E, false},  // keypad +
    {0x58, 0xFF8D, 0x1C, true},   // keypad Enter
    {0x59, 0xFFB1, 0x4F, false},  // keypad 1
    {0x5A, 0xFFB2, 0x50, false},  // keypad 2
    {0x5B, 0xFFB3, 0x51, false},  // keypad 3
    {0x5C, 0xFFB4, 0x4B, false},  // keypad 4
    {0x5D, 0xFFB5, 0x4C, false},  // keypad 5
    {0x5E, 0xFFB6, 0x4D, false},  // keypad 6
    {0x5F, 0xFFB7, 0x47, false},  // keypad 7
    {0x60, 0xFFB8, 0x48, false},  // keypad 8
    {0x61, 0xFFB9, 0x49, false},  // keypad 9
    {0x62, 0xFFB0, 0x52, false},  // keypad 0
    {0x63, 0xFFAE, 0x53, false},  // keypad . (KP_Decimal)
    {0x64, 0x003C, 0x56, false},  // the ISO key beside the left Shift (less)
    {0x65, 0xFF67, 0x5D, true},   // Menu (Application)
    {0x67, 0xFFBD, 0x59, false},  // keypad =
    {0x68, 0xFFCA, 0x64, false},  // F13
    {0x69, 0xFFCB, 0x65, false},  // F14
    {0x6A, 0xFFCC, 0x66, false},  // F15
    {0x6B, 0xFFCD, 0x67, false},  // F16
    {0x6C, 0xFFCE, 0x68, false},  // F17
    {0x6D, 0xFFCF, 0x69, false},  // F18
    {0x6E, 0xFFD0, 0x6A, false},  // F19
    {0x6F, 0xFFD1, 0x6B, false},  // F20
    {0x70, 0xFFD2, 0x6C, false},  // F21
    {0x71, 0xFFD3, 0x6D, false},  // F22
    {0x72, 0xFFD4, 0x6E, false},  // F23
    {0x73, 0xFFD5, 0x76, false},  // F24
    {0xE0, 0xFFE3, 0x1D, false},  // left Ctrl (Control_L)
    {0xE1, 0xFFE1, 0x2A, false},  // left Shift (Shift_L)
    {0xE2, 0xFFE9, 0x38, false},  // left Alt (Alt_L)
    {0xE3, 0xFFEB, 0x5B, true},   // left GUI (Super_L)
    {0xE4, 0xFFE4, 0x1D, true},   // right Ctrl (Control_R)
    {0xE5, 0xFFE2, 0x36, false},  // right Shift (Shift_R)
    {0xE6, 0xFFEA, 0x38, true},   // right Alt (Alt_R)
    {0xE7, 0xFFEC, 0x5C, true},   // right GUI (Super_R)
};

// Linux input event codes (linux/input-event-codes.h) by HID usage: where each key sits, whatever
// the layout; X servers with the evdev keycodes number keys as these plus 8.
struct EvdevRow {
  std::uint16_t usage;
  std::uint16_t code;
};
constexpr EvdevRow kEvdevCodes[] = {
    {0x04, 30},   // A
    {0x05, 48},   // B
    {0x06, 46},   // C
    {0x07, 32},   // D
    {0x08, 18},   // E
    {0x09, 33},   // F
    {0x0A, 34},   // G
    {0x0B, 35},   // H
    {0x0C, 23},   // I
    {0x0D, 36},   // J
    {0x0E, 37},   // K
    {0x0F, 38},   // L
    {0x10, 50},   // M
    {0x11, 49},   // N
    {0x12, 24},   // O
    {0x13, 25},   // P
    {0x14, 16},   // Q
    {0x15, 19},   // R
    {0x16, 31},   // S
    {0x17, 20},   // T
    {0x18, 22},   // U
    {0x19, 47},   // V
    {0x1A, 17},   // W
    {0x1B, 45},   // X
    {0x1C, 21},   // Y
    {0x1D, 44},   // Z
    {0x1E, 2},    // 1
    {0x1F, 3},    // 2
    {0x20, 4},    // 3
    {0x21, 5},    // 4
    {0x22, 6},    // 5
    {0x23, 7},    // 6
    {0x24, 8},    // 7
    {0x25, 9},    // 8
    {0x26, 10},   // 9
    {0x27, 11},   // 0
    {0x28, 28},   // Enter
    {0x29, 1},    // Escape
    {0x2A, 14},   // Backspace
    {0x2B, 15},   // Tab
    {0x2C, 57},   // Space
    {0x2D, 12},   // minus
    {0x2E, 13},   // equal
    {0x2F, 26},   // left bracket
    {0x30, 27},   // right bracket
    {0x31, 43},   // backslash
    {0x32, 43},   // ISO hash: the same key
    {0x33, 39},   // semicolon
    {0x34, 40},   // apostrophe
    {0x35, 41},   // grave
    {0x36, 51},   // comma
    {0x37, 52},   // period
    {0x38, 53},   // slash
    {0x39, 58},   // Caps Lock
    {0x3A, 59},   // F1
    {0x3B, 60},   // F2
    {0x3C, 61},   // F3
    {0x3D, 62},   // F4
    {0x3E, 63},   // F5
    {0x3F, 64},   // F6
    {0x40, 65},   // F7
    {0x41, 66},   // F8
    {0x42, 67},   // F9
    {0x43, 68},   // F10
    {0x44, 87},   // F11
    {0x45, 88},   // F12
    {0x46, 99},   // Print Screen (SysRq)
    {0x47, 70},   // Scroll Lock
    {0x48, 119},  // Pause
    {0x49, 110},  // Insert
    {0x4A, 102},  // Home
    {0x4B, 104},  // Page Up
    {0x4C, 111},  // Delete
    {0x4D, 107},  // End
    {0x4E, 109},  // Page Down
    {0x4F, 106},  // Right
    {0x50, 105},  // Left
    {0x51, 108},  // Down
    {0x52, 103},  // Up
    {0x53, 69},   // Num Lock
    {0x54, 98},   // keypad slash
    {0x55, 55},   // keypad asterisk
    {0x56, 74},   // keypad minus
    {0x57, 78},   // keypad plus
    {0x58, 96},   // keypad Enter
    {0x59, 79},   // keypad 1
    {0x5A, 80},   // keypad 2
    {0x5B, 81},   // keypad 3
    {0x5C, 75},   // keypad 4
    {0x5D, 76},   // keypad 5
    {0x5E, 77},   // keypad 6
    {0x5F, 71},   // keypad 7
    {0x60, 72},   // keypad 8
    {0x61, 73},   // keypad 9
    {0x62, 82},   // keypad 0
    {0x63, 83},   // keypad period
    {0x64, 86},   // ISO key beside the left Shift
    {0x65, 127},  // Menu (Compose)
    {0x67, 117},  // keypad equal
    {0x68, 183},  // F13
    {0x69, 184},  // F14
    {0x6A, 185},  // F15
    {0x6B, 186},  // F16
    {0x6C, 187},  // F17
    {0x6D, 188},  // F18
    {0x6E, 189},  // F19
    {0x6F, 190},  // F20
    {0x70, 191},  // F21
    {0x71, 192},  // F22
    {0x72, 193},  // F23
    {0x73, 194},  // F24
    {0xE0, 29},   // left Ctrl
    {0xE1, 42},   // left Shift
    {0xE2, 56},   // left Alt
    {0xE3, 125},  // left GUI
    {0xE4, 97},   // right Ctrl
    {0xE5, 54},   // right Shift
    {0xE6, 100},  // right Alt
    {0xE7, 126},  // right GUI
};

constexpr std::uint16_t kPauseUsage = 0x48;
constexpr std::uint16_t kRightAltUsage = 0xE6;
constexpr std::uint32_t kIsoLevel3ShiftKeysym = 0xFE03;
constexpr std::uint16_t kVirtualKeyPause = 0x13;  // VK_PAUSE

const KeyRow* Find(std::uint16_t usage) {
  static_assert(std::ranges::is_sorted(kKeys, {}, &KeyRow::usage));
  const auto* row = std::ranges::lower_bound(kKeys, usage, {}, &KeyRow::usage);
  return row != std::end(kKeys) && row->usage == usage ? row : nullptr;
}

}  // namespace

std::optional<std::uint32_t> HidUsageToX11Keysym(std::uint16_t usage) {
  if (const KeyRow* row = Find(usage)) {
    return row->keysym;
  }
  return std::nullopt;
}

std::optional<std::uint16_t> HidUsageToEvdevCode(std::uint16_t usage) {
  static_assert(std::ranges::is_sorted(kEvdevCodes, {}, &EvdevRow::usage));
  const auto* row = std::ranges::lower_bound(kEvdevCodes, usage, {}, &EvdevRow::usage);
  if (row != std::end(kEvdevCodes) && row->usage == usage) {
    return row->code;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> HidUsageToX11KeysymAlternative(std::uint16_t usage) {
  if (usage == kRightAltUsage) {
    return kIsoLevel3ShiftKeysym;
  }
  return std::nullopt;
}

std::optional<WindowsKey> HidUsageToWindowsKey(std::uint16_t usage) {
  const KeyRow* row = Find(usage);
  if (row == nullptr) {
    return std::nullopt;
  }
  if (usage == kPauseUsage) {
    // Pause sends E1 1D 45 and no break code, which no (scan code, E0) pair can say; its
    // virtual key goes through the keyboard layout to the same message.
    return WindowsKey{.scan_code = 0x45, .extended = false, .virtual_key = kVirtualKeyPause};
  }
  return WindowsKey{.scan_code = row->scan_code, .extended = row->extended};
}

int ToAbsoluteCoordinate(int x, int width) {
  if (width <= 1) {
    return 0;
  }
  const long long pixel = std::clamp(x, 0, width - 1);
  // The smallest value v with v * width / 65536 >= pixel. It also lands on pixel where the system
  // scales by 65535 instead, as long as the screen is under 32768 pixels wide.
  return static_cast<int>(std::min<long long>((pixel * 65536 + width - 1) / width, 65535));
}

}  // namespace varnolt::platform
