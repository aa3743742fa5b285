// The key tables and the pointer's coordinate rule that the input injection of each system uses,
// checked on every system.
#include "src/platform/input_keys.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "src/platform/input_injection.h"

#ifndef _WIN32
#include <X11/keysym.h>
#endif

namespace varnolt::platform {
namespace {

constexpr std::uint16_t kLetterA = 0x04;
constexpr std::uint16_t kDigit1 = 0x1E;

// Both systems know the same keys: a usage refused on one is refused on the other.
TEST(InputKeysTest, BothTablesKnowTheSameUsages) {
  int known = 0;
  for (std::uint32_t usage = 0; usage <= 0xFFFF; ++usage) {
    const auto u = static_cast<std::uint16_t>(usage);
    ASSERT_EQ(HidUsageToX11Keysym(u).has_value(), HidUsageToWindowsKey(u).has_value()) << "usage " << usage;
    ASSERT_EQ(HidUsageToX11Keysym(u).has_value(), HidUsageToEvdevCode(u).has_value()) << "usage " << usage;
    known += HidUsageToX11Keysym(u).has_value() ? 1 : 0;
  }
  // Letters, digits, Enter to Slash, Caps Lock to Menu, keypad =, F13-F24, eight modifiers.
  EXPECT_EQ(known, 26 + 10 + 17 + 45 + 1 + 12 + 8);
  for (const int usage : {0x00, 0x01, 0x02, 0x03, 0x66, 0x74, 0xDF, 0xE8, 0xFF, 0x100, 0xFFFF}) {
    EXPECT_FALSE(HidUsageToX11Keysym(static_cast<std::uint16_t>(usage)).has_value()) << "usage " << usage;
  }
}

// A copied row shows up as two keys that say the same; only the two usages HID gives the key left
// of Enter (ANSI backslash, ISO hash) are the same key.
TEST(InputKeysTest, NoTwoUsagesNameTheSameKey) {
  std::map<std::uint32_t, int> keysyms;
  std::map<std::pair<std::uint16_t, bool>, int> scan_codes;
  std::map<std::uint16_t, int> evdev_codes;
  for (std::uint32_t usage = 0; usage <= 0xFF; ++usage) {
    const auto u = static_cast<std::uint16_t>(usage);
    if (const auto keysym = HidUsageToX11Keysym(u)) {
      const auto [at, fresh] = keysyms.emplace(*keysym, usage);
      EXPECT_TRUE(fresh || (at->second == 0x31 && usage == 0x32)) << "usages " << at->second << " and " << usage;
    }
    if (const auto code = HidUsageToEvdevCode(u)) {
      const auto [at, fresh] = evdev_codes.emplace(*code, usage);
      EXPECT_TRUE(fresh || (at->second == 0x31 && usage == 0x32)) << "usages " << at->second << " and " << usage;
    }
    if (const auto key = HidUsageToWindowsKey(u); key && key->virtual_key == 0) {
      const auto [at, fresh] = scan_codes.emplace(std::pair(key->scan_code, key->extended), usage);
      EXPECT_TRUE(fresh || (at->second == 0x31 && usage == 0x32)) << "usages " << at->second << " and " << usage;
    }
  }
}

// Linux numbers the keys of the original PC keyboard (set-1 scan codes up to 0x58) as their scan
// codes; the keys behind an E0 prefix, Pause, keypad equal and F13-F24 have numbers of their own.
TEST(InputKeysTest, UsagesAreTheEvdevCodesOfTheirPlace) {
  struct Case {
    std::uint16_t usage;
    std::uint16_t code;
  };
  for (const Case c :
       {Case{0x04, 30}, Case{0x14, 16}, Case{0x1A, 17}, Case{0x1D, 44}, Case{0x27, 11}, Case{0x28, 28}, Case{0x2C, 57},
        Case{0x35, 41}, Case{0x45, 88}, Case{0x48, 119}, Case{0x4C, 111}, Case{0x52, 103}, Case{0x58, 96},
        Case{0x64, 86}, Case{0x67, 117}, Case{0x68, 183}, Case{0x73, 194}, Case{0xE3, 125}, Case{0xE6, 100}}) {
    EXPECT_EQ(HidUsageToEvdevCode(c.usage), c.code) << "usage " << c.usage;
  }
  for (std::uint16_t usage = 0x04; usage < 0xE8; ++usage) {
    const auto key = HidUsageToWindowsKey(usage);
    if (key && !key->extended && key->virtual_key == 0 && key->scan_code <= 0x58) {
      EXPECT_EQ(HidUsageToEvdevCode(usage), key->scan_code) << "usage " << usage;
    }
  }
}

#ifndef _WIN32
TEST(InputKeysTest, UsagesAreTheKeysymsOfAUsKeyboard) {
  struct Case {
    std::uint16_t usage;
    std::uint32_t keysym;
  };
  for (const Case c : {
           Case{0x28, XK_Return},    Case{0x29, XK_Escape},     Case{0x2A, XK_BackSpace}, Case{0x2B, XK_Tab},
           Case{0x2C, XK_space},     Case{0x2D, XK_minus},      Case{0x35, XK_grave},     Case{0x38, XK_slash},
           Case{0x39, XK_Caps_Lock}, Case{0x46, XK_Print},      Case{0x48, XK_Pause},     Case{0x49, XK_Insert},
           Case{0x4A, XK_Home},      Case{0x4B, XK_Prior},      Case{0x4C, XK_Delete},    Case{0x4D, XK_End},
           Case{0x4E, XK_Next},      Case{0x4F, XK_Right},      Case{0x50, XK_Left},      Case{0x51, XK_Down},
           Case{0x52, XK_Up},        Case{0x53, XK_Num_Lock},   Case{0x58, XK_KP_Enter},  Case{0x59, XK_KP_1},
           Case{0x62, XK_KP_0},      Case{0x63, XK_KP_Decimal}, Case{0x64, XK_less},      Case{0x65, XK_Menu},
           Case{0x67, XK_KP_Equal},  Case{0xE0, XK_Control_L},  Case{0xE1, XK_Shift_L},   Case{0xE2, XK_Alt_L},
           Case{0xE3, XK_Super_L},   Case{0xE4, XK_Control_R},  Case{0xE5, XK_Shift_R},   Case{0xE6, XK_Alt_R},
           Case{0xE7, XK_Super_R},
       }) {
    EXPECT_EQ(HidUsageToX11Keysym(c.usage), c.keysym) << "usage " << c.usage;
  }
  for (int i = 0; i < 26; ++i) {
    EXPECT_EQ(HidUsageToX11Keysym(static_cast<std::uint16_t>(kLetterA + i)), XK_a + i) << "letter " << i;
  }
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(HidUsageToX11Keysym(static_cast<std::uint16_t>(kDigit1 + i)), XK_1 + i) << "digit " << i + 1;
  }
  EXPECT_EQ(HidUsageToX11Keysym(0x27), XK_0);
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(HidUsageToX11Keysym(static_cast<std::uint16_t>(0x3A + i)), XK_F1 + i) << "F" << i + 1;
    EXPECT_EQ(HidUsageToX11Keysym(static_cast<std::uint16_t>(0x68 + i)), XK_F13 + i) << "F" << i + 13;
  }
  EXPECT_EQ(HidUsageToX11KeysymAlternative(0xE6), XK_ISO_Level3_Shift);
  EXPECT_FALSE(HidUsageToX11KeysymAlternative(0xE2).has_value());
}
#endif

// The set-1 make codes run along the rows of the keyboard; a key whose make code comes after E0 is
// flagged extended (the navigation block, the arrows, keypad / and Enter, the right Ctrl and Alt,
// both GUI keys, Menu, Print Screen).
TEST(InputKeysTest, UsagesAreTheScanCodesOfTheirPlaceOnTheKeyboard) {
  const auto scan = [](char letter) {
    return HidUsageToWindowsKey(static_cast<std::uint16_t>(kLetterA + (letter - 'a')));
  };
  for (const auto& [row, first] :
       {std::pair<std::string_view, std::uint16_t>{"qwertyuiop", 0x10}, {"asdfghjkl", 0x1E}, {"zxcvbnm", 0x2C}}) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      EXPECT_EQ(scan(row[i]), (WindowsKey{.scan_code = static_cast<std::uint16_t>(first + i)})) << row[i];
    }
  }
  for (int i = 0; i < 10; ++i) {  // 1 .. 9, 0
    EXPECT_EQ(HidUsageToWindowsKey(static_cast<std::uint16_t>(kDigit1 + i)),
              (WindowsKey{.scan_code = static_cast<std::uint16_t>(0x02 + i)}));
  }
  for (int i = 0; i < 10; ++i) {  // F1 .. F10; F11 and F12 came later, after the keypad
    EXPECT_EQ(HidUsageToWindowsKey(static_cast<std::uint16_t>(0x3A + i)),
              (WindowsKey{.scan_code = static_cast<std::uint16_t>(0x3B + i)}));
  }
  struct Case {
    std::uint16_t usage;
    WindowsKey key;
  };
  for (const Case c : {
           Case{0x28, {0x1C, false}},        // Enter
           Case{0x58, {0x1C, true}},         // keypad Enter
           Case{0x29, {0x01, false}},        // Escape
           Case{0x2A, {0x0E, false}},        // Backspace
           Case{0x2B, {0x0F, false}},        // Tab
           Case{0x2C, {0x39, false}},        // Space
           Case{0x44, {0x57, false}},        // F11
           Case{0x45, {0x58, false}},        // F12
           Case{0x52, {0x48, true}},         // Up
           Case{0x60, {0x48, false}},        // keypad 8, the same make code without E0
           Case{0x50, {0x4B, true}},         // Left
           Case{0x4F, {0x4D, true}},         // Right
           Case{0x51, {0x50, true}},         // Down
           Case{0x4C, {0x53, true}},         // Delete
           Case{0x63, {0x53, false}},        // keypad .
           Case{0x54, {0x35, true}},         // keypad /
           Case{0x38, {0x35, false}},        // slash
           Case{0x46, {0x37, true}},         // Print Screen
           Case{0x53, {0x45, false}},        // Num Lock
           Case{0xE0, {0x1D, false}},        // left Ctrl
           Case{0xE4, {0x1D, true}},         // right Ctrl
           Case{0xE1, {0x2A, false}},        // left Shift
           Case{0xE5, {0x36, false}},        // right Shift: its own make code, no E0
           Case{0xE2, {0x38, false}},        // left Alt
           Case{0xE6, {0x38, true}},         // right Alt
           Case{0xE3, {0x5B, true}},         // left GUI
           Case{0xE7, {0x5C, true}},         // right GUI
           Case{0x65, {0x5D, true}},         // Menu
           Case{0x48, {0x45, false, 0x13}},  // Pause: its virtual key
       }) {
    EXPECT_EQ(HidUsageToWindowsKey(c.usage), c.key) << "usage " << c.usage;
  }
}

// Windows maps an absolute coordinate v back to pixel v * width / 65536; the other reading,
// v * width / 65535, must land on the same pixel.
TEST(InputKeysTest, AbsoluteCoordinatesLandOnThePixelAskedFor) {
  for (const int width : {2, 3, 640, 1024, 1920, 3840, 5760, 7680, 32767}) {
    for (int x = 0; x < width; ++x) {
      const long long v = ToAbsoluteCoordinate(x, width);
      ASSERT_TRUE(v >= 0 && v <= 65535) << x << " of " << width;
      ASSERT_EQ(v * width / 65536, x) << x << " of " << width;
      ASSERT_EQ(v * width / 65535, x) << x << " of " << width;
    }
    EXPECT_EQ(ToAbsoluteCoordinate(-1, width), 0);
    EXPECT_EQ(ToAbsoluteCoordinate(INT_MIN, width), 0);
    EXPECT_EQ(ToAbsoluteCoordinate(width, width), ToAbsoluteCoordinate(width - 1, width));
    EXPECT_EQ(ToAbsoluteCoordinate(INT_MAX, width), ToAbsoluteCoordinate(width - 1, width));
  }
  EXPECT_EQ(ToAbsoluteCoordinate(5, 1), 0);
  EXPECT_EQ(ToAbsoluteCoordinate(5, 0), 0);
}

TEST(InputKeysTest, WheelTurnsAddUpToWholeNotches) {
  struct Step {
    int delta;
    int notches;
    int rest;
  };
  constexpr int kMax = InputInjector::kMaxWheelNotches;
  int rest = 0;
  for (const Step s : {
           Step{60, 0, 60},
           Step{60, 1, 0},       // two half notches make one
           Step{-250, -2, -10},  // whole notches each way, the rest kept
           Step{130, 1, 0},      // the rest counts against the next turn
           Step{119, 0, 119},
           Step{-119, 0, 0},  // fractions that cancel send nothing
           Step{0, 0, 0},
           Step{32767, kMax, 0},  // an int16's turn: capped, the rest dropped
           Step{-32768, -kMax, 0},
           Step{kMax * 120 + 119, kMax, 119},  // the most one call turns, with its rest kept
           Step{INT_MAX, kMax, 0},
           Step{INT_MIN, -kMax, 0},
       }) {
    EXPECT_EQ(TakeWheelNotches(s.delta, rest), s.notches) << "turn " << s.delta;
    EXPECT_EQ(rest, s.rest) << "turn " << s.delta;
  }
}

}  // namespace
}  // namespace varnolt::platform
