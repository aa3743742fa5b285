// The viewer's rules without a socket: which requests get what, the page's input messages, and the
// keys the page may name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/engineer/viewer_rules.h"

#include "src/base/base64.h"
#include "src/screen/batch.h"

namespace varnolt::engineer {
namespace {

constexpr std::uint16_t kPort = 40123;
const std::string kToken(64, 'a');
const std::string kOwn = "127.0.0.1:40123";
const std::string kOrigin = "http://127.0.0.1:40123";

struct RouteCase {
  std::string name;
  std::string method;
  std::string target;
  std::string host = kOwn;
  int host_count = 1;
  std::string origin;
  bool upgrade = false;
  ViewerRoute want;
};

TEST(ViewerRouteTest, OnlyTheOwnHostWithTheTokenReachesTheViewer) {
  const std::string t = "?t=" + kToken;
  const std::vector<RouteCase> cases = {
      {"page", "GET", "/" + t, kOwn, 1, "", false, ViewerRoute::kPage},
      {"page head", "HEAD", "/" + t, kOwn, 1, "", false, ViewerRoute::kPage},
      {"script", "GET", "/viewer.js" + t, kOwn, 1, "", false, ViewerRoute::kScript},
      {"style", "GET", "/viewer.css" + t, kOwn, 1, "", false, ViewerRoute::kStyle},
      {"socket", "GET", "/socket" + t, kOwn, 1, kOrigin, true, ViewerRoute::kSocket},
      // The token.
      {"page without token", "GET", "/", kOwn, 1, "", false, ViewerRoute::kForbidden},
      {"script without token", "GET", "/viewer.js", kOwn, 1, "", false, ViewerRoute::kForbidden},
      {"empty token", "GET", "/?t=", kOwn, 1, "", false, ViewerRoute::kForbidden},
      {"token one short", "GET", "/?t=" + kToken.substr(1), kOwn, 1, "", false, ViewerRoute::kForbidden},
      {"token one long", "GET", "/" + t + "a", kOwn, 1, "", false, ViewerRoute::kForbidden},
      {"token differs in the last byte", "GET", "/?t=" + kToken.substr(1) + "b", kOwn, 1, "", false,
       ViewerRoute::kForbidden},
      {"token under another name", "GET", "/?s=" + kToken, kOwn, 1, "", false, ViewerRoute::kForbidden},
      {"token with another parameter", "GET", "/" + t + "&x=1", kOwn, 1, "", false, ViewerRoute::kForbidden},
      {"token second", "GET", "/?x=1&t=" + kToken, kOwn, 1, "", false, ViewerRoute::kForbidden},
      {"socket without token", "GET", "/socket", kOwn, 1, kOrigin, true, ViewerRoute::kForbidden},
      // The Host: exactly ours, once.
      {"localhost", "GET", "/" + t, "localhost:40123", 1, "", false, ViewerRoute::kForbidden},
      {"another name", "GET", "/" + t, "evil.example:40123", 1, "", false, ViewerRoute::kForbidden},
      {"no port", "GET", "/" + t, "127.0.0.1", 1, "", false, ViewerRoute::kForbidden},
      {"another port", "GET", "/" + t, "127.0.0.1:40124", 1, "", false, ViewerRoute::kForbidden},
      {"no host", "GET", "/" + t, "", 0, "", false, ViewerRoute::kForbidden},
      {"two hosts", "GET", "/" + t, kOwn, 2, "", false, ViewerRoute::kForbidden},
      {"wrong host, unknown path", "GET", "/x", "evil.example", 1, "", false, ViewerRoute::kForbidden},
      // The socket: an upgrade, from our page only.
      {"socket from another origin", "GET", "/socket" + t, kOwn, 1, "http://evil.example", true,
       ViewerRoute::kForbidden},
      {"socket from localhost", "GET", "/socket" + t, kOwn, 1, "http://localhost:40123", true, ViewerRoute::kForbidden},
      {"socket without origin", "GET", "/socket" + t, kOwn, 1, "", true, ViewerRoute::kForbidden},
      {"socket without upgrade", "GET", "/socket" + t, kOwn, 1, kOrigin, false, ViewerRoute::kForbidden},
      {"socket by POST", "POST", "/socket" + t, kOwn, 1, kOrigin, true, ViewerRoute::kMethodNotAllowed},
      // Paths are compared as they are: no decoding, no cleaning.
      {"unknown path", "GET", "/index.html" + t, kOwn, 1, "", false, ViewerRoute::kNotFound},
      {"escaped path", "GET", "/viewer%2ejs" + t, kOwn, 1, "", false, ViewerRoute::kNotFound},
      {"dot segment", "GET", "/./viewer.js" + t, kOwn, 1, "", false, ViewerRoute::kNotFound},
      {"absolute form", "GET", "http://127.0.0.1:40123/" + t, kOwn, 1, "", false, ViewerRoute::kNotFound},
      {"page by POST", "POST", "/" + t, kOwn, 1, "", false, ViewerRoute::kMethodNotAllowed},
      {"page by PUT without token", "PUT", "/", kOwn, 1, "", false, ViewerRoute::kForbidden},
  };
  for (const RouteCase& c : cases) {
    ViewerRequest r{c.method, c.target, c.host, c.host_count, c.origin, c.upgrade};
    EXPECT_EQ(RouteViewerRequest(r, kPort, kToken), c.want) << c.name;
  }
}

TEST(ViewerKeysTest, KeyboardCodesAsHidUsages) {
  const std::vector<std::pair<std::string, std::uint16_t>> known = {
      {"KeyA", 0x04},        {"KeyZ", 0x1D},          {"Digit1", 0x1E},
      {"Digit9", 0x26},      {"Digit0", 0x27},        {"Enter", 0x28},
      {"Escape", 0x29},      {"Backspace", 0x2A},     {"Tab", 0x2B},
      {"Space", 0x2C},       {"Minus", 0x2D},         {"IntlHash", 0x32},
      {"Slash", 0x38},       {"CapsLock", 0x39},      {"F1", 0x3A},
      {"F12", 0x45},         {"PrintScreen", 0x46},   {"Pause", 0x48},
      {"Delete", 0x4C},      {"ArrowRight", 0x4F},    {"ArrowUp", 0x52},
      {"NumLock", 0x53},     {"NumpadEnter", 0x58},   {"Numpad1", 0x59},
      {"Numpad0", 0x62},     {"NumpadDecimal", 0x63}, {"IntlBackslash", 0x64},
      {"ContextMenu", 0x65}, {"NumpadEqual", 0x67},   {"F13", 0x68},
      {"F24", 0x73},         {"ControlLeft", 0xE0},   {"ShiftLeft", 0xE1},
      {"AltLeft", 0xE2},     {"MetaLeft", 0xE3},      {"ControlRight", 0xE4},
      {"ShiftRight", 0xE5},  {"AltRight", 0xE6},      {"MetaRight", 0xE7},
  };
  for (const auto& [code, usage] : known) {
    auto got = HidUsageForKeyCode(code);
    ASSERT_TRUE(got.has_value()) << code;
    EXPECT_EQ(*got, usage) << code;
  }
  for (std::string code : {"", "Key", "Keya", "keyA", "KeyAA", "Key1", "Digit", "DigitA", "Digit10", "F0", "F01", "F25",
                           "F100", "f1", "Fn", "Unidentified", "enter", "Enter ", "AudioVolumeUp"}) {
    EXPECT_FALSE(HidUsageForKeyCode(code).has_value()) << '"' << code << '"';
  }
}

TEST(ViewerInputTest, ReadsEachKindOfInput) {
  const std::vector<std::pair<std::string, live::Message>> cases = {
      {R"({"type":"move","x":0,"y":0})", live::PointerMove{0, 0}},
      {R"({"y":479,"x":639,"type":"move"})", live::PointerMove{639, 479}},
      {R"({"type":"move","x":16383,"y":16383})", live::PointerMove{16383, 16383}},
      {R"( {"type":"button","button":1,"down":true} )", live::PointerButton{live::Button::kLeft, true}},
      {R"({"type":"button","button":5,"down":false})", live::PointerButton{live::Button::kForward, false}},
      {R"({"type":"wheel","dx":0,"dy":120})", live::Wheel{0, 120}},
      {R"({"type":"wheel","dx":-32768,"dy":32767})", live::Wheel{-32768, 32767}},
      {R"({"type":"key","code":"KeyQ","down":true})", live::Key{0x14, true}},
      {R"({"type":"key","code":"ShiftRight","down":false})", live::Key{0xE5, false}},
  };
  for (const auto& [text, want] : cases) {
    auto got = ParseViewerInput(text);
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error().Text();
    ASSERT_TRUE(got->has_value()) << text;
    EXPECT_EQ(**got, want) << text;
  }
  // A key the table does not know is valid and sends nothing.
  for (std::string text :
       {R"({"type":"key","code":"AudioVolumeUp","down":true})", R"({"type":"key","code":"","down":false})"}) {
    auto got = ParseViewerInput(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_FALSE(got->has_value()) << text;
  }
}

TEST(ViewerInputTest, RefusesAnythingElse) {
  const std::vector<std::string> refused = {
      "",
      "null",
      "[]",
      R"("move")",
      R"({"type":"move","x":1,"y":2)",
      R"({"type":"move","x":1,"y":2} x)",
      R"({})",
      R"({"type":1})",
      R"({"type":"Move","x":1,"y":2})",
      R"({"type":"frame"})",
      R"({"type":"pause"})",
      // Members: missing, extra, repeated.
      R"({"type":"move","x":1})",
      R"({"type":"move","x":1,"y":2,"z":3})",
      R"({"type":"move","x":1,"x":2})",
      R"({"type":"move","type":"move","x":1,"y":2})",
      R"({"type":"button","button":1})",
      R"({"type":"key","code":"KeyA"})",
      R"({"type":"key","code":"KeyA","down":true,"repeat":false})",
      // Numbers: whole, in range, as numbers.
      R"({"type":"move","x":1.0,"y":2})",
      R"({"type":"move","x":1e2,"y":2})",
      R"({"type":"move","x":-1,"y":2})",
      R"({"type":"move","x":16384,"y":2})",
      R"({"type":"move","x":99999999999999999999,"y":2})",
      R"({"type":"move","x":"1","y":2})",
      R"({"type":"move","x":null,"y":2})",
      R"({"type":"button","button":0,"down":true})",
      R"({"type":"button","button":6,"down":true})",
      R"({"type":"wheel","dx":0,"dy":32768})",
      R"({"type":"wheel","dx":-32769,"dy":0})",
      // Flags and codes of the right type only.
      R"({"type":"button","button":1,"down":1})",
      R"({"type":"button","button":1,"down":"true"})",
      R"({"type":"key","code":4,"down":true})",
      R"({"type":"key","code":["KeyA"],"down":true})",
      // Longer than the bound, even when well-formed.
      R"({"type":"key","down":true,"code":")" + std::string(300, 'A') + R"("})",
      R"({"type":"move","x":1,"y":2})" + std::string(300, ' '),
  };
  for (const std::string& text : refused) {
    auto got = ParseViewerInput(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_TRUE(got.error().Text().starts_with("engineer: viewer input: ")) << got.error().Text();
  }
}

TEST(ViewerUpdateTest, WholeFrameMark) {
  auto update = [](std::uint8_t version, std::uint8_t flags) {
    std::string s(12, '\0');
    s[0] = static_cast<char>(version);
    s[1] = static_cast<char>(flags);
    return s;
  };
  EXPECT_TRUE(IsWholeFrameUpdate(update(3, 1)));
  EXPECT_FALSE(IsWholeFrameUpdate(update(3, 0)));
  EXPECT_FALSE(IsWholeFrameUpdate(update(2, 1)));
  EXPECT_FALSE(IsWholeFrameUpdate(update(4, 1)));
  EXPECT_FALSE(IsWholeFrameUpdate(update(3, 1).substr(0, 11)));
  EXPECT_FALSE(IsWholeFrameUpdate(""));
}

// An update of one-colour tiles at these places, in the agent's wire form.
struct Rect {
  int x, y, width, height;
};
std::string OneColourUpdate(int width, int height, bool full, const std::vector<Rect>& tiles,
                            const std::vector<screen::Copy>& copies = {}) {
  screen::Batch batch;
  batch.width = width;
  batch.height = height;
  batch.full = full;
  batch.copies = copies;
  for (const Rect& r : tiles) {
    const auto offset = static_cast<std::uint32_t>(batch.data.size());
    batch.data.insert(batch.data.end(), {0x20, 0x40, 0x60});
    batch.tiles.push_back({r.x, r.y, r.width, r.height, offset, 3, screen::TileEncoding::kPalette, 1});
  }
  std::vector<std::uint8_t> wire;
  screen::WriteBatch(batch, wire);
  return {wire.begin(), wire.end()};
}

TEST(ViewerUpdateTest, UpdatesAreReadAndHeldToTheScreenThePageShows) {
  const Rect whole{0, 0, 800, 600};
  // 2,000 one-colour tiles of 4096x4096 on the largest frame: 26 KB that would keep a page
  // painting for 33 billion pixels.
  const std::vector<Rect> flood(2000, Rect{0, 0, 4096, 4096});
  const std::string attack = OneColourUpdate(16384, 16384, true, flood);
  ASSERT_LT(attack.size(), 27'000u);
  const std::string partial = OneColourUpdate(800, 600, false, {{0, 0, 64, 64}});
  struct Step {
    std::string name;
    std::string update;
    bool shown;
  };
  const Step steps[] = {
      {"a partial update before any whole frame", partial, false},
      {"the first whole frame", OneColourUpdate(800, 600, true, {whole}), true},
      {"a partial update on it", partial, true},
      {"a copy and a tile", OneColourUpdate(800, 600, false, {{736, 536, 64, 64}}, {{0, 64, 800, 536, 0, 0}}), true},
      {"a partial update for a larger screen", OneColourUpdate(1024, 768, false, {{900, 700, 64, 64}}), false},
      {"bytes that are no update", "not a screen update", false},
      {"an update cut short", partial.substr(0, partial.size() - 1), false},
      {"the flood", attack, false},
      {"tiles painting the screen five times", OneColourUpdate(800, 600, true, std::vector<Rect>(5, whole)), false},
      {"the screen is still 800x600", partial, true},
      {"tiles painting it four times", OneColourUpdate(800, 600, true, std::vector<Rect>(4, whole)), true},
      {"a whole frame of a new size", OneColourUpdate(1024, 768, true, {{0, 0, 1024, 768}}), true},
      {"a partial update for it", OneColourUpdate(1024, 768, false, {{900, 700, 64, 64}}), true},
      {"one for the old size", partial, false},
  };
  ScreenUpdateCheck check;
  for (const Step& step : steps) {
    auto shown = check.Check(step.update);
    EXPECT_EQ(shown.has_value(), step.shown) << step.name;
    if (!shown) {
      EXPECT_TRUE(shown.error().Text().starts_with("engineer: screen update: ")) << shown.error().Text();
    }
  }
}

}  // namespace
}  // namespace varnolt::engineer

namespace varnolt::engineer {
namespace {

// The page's ImageData takes straight colours: premultiplied ones are divided back by their alpha.
TEST(ViewerPointerNoteTest, ShapeAndPlaceAsThePageReadsThem) {
  live::PointerShape shape{1, 0, 2, 1, std::string("\xff\x10\x20\x30\x80\x40\x00\x80\x00\x00\x00\x00", 12)};
  shape.width = 3;
  const std::string note = PointerShapeNote(shape);
  // Pixels: opaque (0x10, 0x20, 0x30), half alpha (0x40, 0, 0x80) -> (0x80, 0, 0xff), clear.
  const std::string rgba("\x10\x20\x30\xff\x80\x00\xff\x80\x00\x00\x00\x00", 12);
  EXPECT_EQ(note, R"({"type":"pointer-shape","width":3,"height":1,"hotX":1,"hotY":0,"rgba":")" +
                      base::Base64Encode(rgba) + R"("})");
  EXPECT_EQ(PointerAtNote({-5, 7, false}), R"({"type":"pointer","x":-5,"y":7,"shown":false})");
}

}  // namespace
}  // namespace varnolt::engineer
