#include "tools/engineer/viewer_rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <initializer_list>
#include <span>
#include <utility>

#include "src/base/base64.h"
#include "src/base/crypto.h"
#include "src/base/json.h"
#include "src/screen/batch.h"

namespace varnolt::engineer {
namespace {

// The query of every token-protected target: exactly one parameter, the token.
constexpr std::string_view kTokenQuery = "?t=";

struct KeyName {
  std::string_view code;
  std::uint16_t usage;
};

// Named keys outside the letter, digit and function-key runs, by their KeyboardEvent.code.
constexpr KeyName kNamedKeys[] = {
    {"Enter", 0x28},          {"Escape", 0x29},
    {"Backspace", 0x2A},      {"Tab", 0x2B},
    {"Space", 0x2C},          {"Minus", 0x2D},
    {"Equal", 0x2E},          {"BracketLeft", 0x2F},
    {"BracketRight", 0x30},   {"Backslash", 0x31},
    {"IntlHash", 0x32},       {"Semicolon", 0x33},
    {"Quote", 0x34},          {"Backquote", 0x35},
    {"Comma", 0x36},          {"Period", 0x37},
    {"Slash", 0x38},          {"CapsLock", 0x39},
    {"PrintScreen", 0x46},    {"ScrollLock", 0x47},
    {"Pause", 0x48},          {"Insert", 0x49},
    {"Home", 0x4A},           {"PageUp", 0x4B},
    {"Delete", 0x4C},         {"End", 0x4D},
    {"PageDown", 0x4E},       {"ArrowRight", 0x4F},
    {"ArrowLeft", 0x50},      {"ArrowDown", 0x51},
    {"ArrowUp", 0x52},        {"NumLock", 0x53},
    {"NumpadDivide", 0x54},   {"NumpadMultiply", 0x55},
    {"NumpadSubtract", 0x56}, {"NumpadAdd", 0x57},
    {"NumpadEnter", 0x58},    {"Numpad1", 0x59},
    {"Numpad2", 0x5A},        {"Numpad3", 0x5B},
    {"Numpad4", 0x5C},        {"Numpad5", 0x5D},
    {"Numpad6", 0x5E},        {"Numpad7", 0x5F},
    {"Numpad8", 0x60},        {"Numpad9", 0x61},
    {"Numpad0", 0x62},        {"NumpadDecimal", 0x63},
    {"IntlBackslash", 0x64},  {"ContextMenu", 0x65},
    {"NumpadEqual", 0x67},    {"ControlLeft", 0xE0},
    {"ShiftLeft", 0xE1},      {"AltLeft", 0xE2},
    {"MetaLeft", 0xE3},       {"ControlRight", 0xE4},
    {"ShiftRight", 0xE5},     {"AltRight", 0xE6},
    {"MetaRight", 0xE7},      {"OSLeft", 0xE3},
    {"OSRight", 0xE7},
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "F1" .. "F24": F1-F12 are 0x3A-0x45, F13-F24 0x68-0x73.
std::optional<std::uint16_t> FunctionKey(std::string_view code) {
  if (code.size() < 2 || code.size() > 3 || code[0] != 'F' || code[1] == '0') return std::nullopt;
  int n = 0;
  for (char c : code.substr(1)) {
    if (!IsDigit(c)) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n >= 1 && n <= 12) return static_cast<std::uint16_t>(0x3A + n - 1);
  if (n >= 13 && n <= 24) return static_cast<std::uint16_t>(0x68 + n - 13);
  return std::nullopt;
}

Error Refused(std::string_view why) { return Error(fmt::format("engineer: viewer input: {}", why)); }

// The object's members by name, each exactly once, and no others.
Result<std::array<const json::Value*, 3>> Members(const json::Value& v, std::initializer_list<std::string_view> names) {
  std::array<const json::Value*, 3> found{};
  if (v.Members().size() != names.size()) return Fail(Refused("wrong members"));
  for (const json::Member& m : v.Members()) {
    auto it = std::find(names.begin(), names.end(), m.name);
    if (it == names.end()) return Fail(Refused("wrong members"));
    auto& slot = found[static_cast<std::size_t>(it - names.begin())];
    if (slot != nullptr) return Fail(Refused("repeated member"));
    slot = &m.value;
  }
  return found;
}

// A whole number in [min, max], written without fraction or exponent.
Result<int> WholeNumber(const json::Value& v, int min, int max) {
  if (!v.IsNumber()) return Fail(Refused("not a number"));
  const std::string& text = v.AsNumber();
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return Fail(Refused("not a whole number in range"));
  if (n < min || n > max) return Fail(Refused("number out of range"));
  return n;
}

Result<bool> Flag(const json::Value& v) {
  if (!v.IsBool()) return Fail(Refused("not a boolean"));
  return v.AsBool();
}

}  // namespace

ViewerRoute RouteViewerRequest(const ViewerRequest& request, std::uint16_t port, std::string_view token) {
  const std::string own = fmt::format("127.0.0.1:{}", port);
  if (request.host_count != 1 || request.host != own) return ViewerRoute::kForbidden;

  const std::string_view target = request.target;
  const auto question = target.find('?');
  const std::string_view path = target.substr(0, question);
  ViewerRoute route;
  if (path == "/") {
    route = ViewerRoute::kPage;
  } else if (path == "/viewer.js") {
    route = ViewerRoute::kScript;
  } else if (path == "/viewer.css") {
    route = ViewerRoute::kStyle;
  } else if (path == "/socket") {
    route = ViewerRoute::kSocket;
  } else {
    return ViewerRoute::kNotFound;
  }

  const std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question);
  if (!query.starts_with(kTokenQuery) || !base::ConstantTimeEqual(query.substr(kTokenQuery.size()), token)) {
    return ViewerRoute::kForbidden;
  }
  if (route == ViewerRoute::kSocket) {
    if (request.method != "GET") return ViewerRoute::kMethodNotAllowed;
    // Browsers always send the page's origin with an upgrade; a socket opened from any other page
    // (or from no page) is refused even with the token.
    if (!request.upgrade || request.origin != "http://" + own) return ViewerRoute::kForbidden;
    return route;
  }
  if (request.method != "GET" && request.method != "HEAD") return ViewerRoute::kMethodNotAllowed;
  return route;
}

std::optional<std::uint16_t> HidUsageForKeyCode(std::string_view code) {
  // "KeyA" .. "KeyZ": 0x04 .. 0x1D.
  if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z') {
    return static_cast<std::uint16_t>(0x04 + (code[3] - 'A'));
  }
  // "Digit1" .. "Digit9": 0x1E .. 0x26, "Digit0": 0x27.
  if (code.size() == 6 && code.starts_with("Digit") && IsDigit(code[5])) {
    return static_cast<std::uint16_t>(code[5] == '0' ? 0x27 : 0x1E + (code[5] - '1'));
  }
  if (auto f = FunctionKey(code)) return f;
  for (const KeyName& k : kNamedKeys) {
    if (k.code == code) return k.usage;
  }
  return std::nullopt;
}

Result<std::optional<live::Message>> ParseViewerInput(std::string_view text) {
  if (text.size() > kMaxViewerInputBytes) return Fail(Refused("too long"));
  auto parsed = json::Parse(text);
  if (!parsed) return Fail(Refused("not JSON"));
  const json::Value& v = *parsed;
  if (!v.IsObject()) return Fail(Refused("not an object"));
  const json::Value* type = v.Find("type");
  if (type == nullptr || !type->IsString()) return Fail(Refused("no type"));
  const std::string& name = type->AsString();

  if (name == "move") {
    auto m = Members(v, {"type", "x", "y"});
    if (!m) return Fail(m.error());
    auto x = WholeNumber(*(*m)[1], 0, screen::kMaxFrameSide - 1);
    if (!x) return Fail(x.error());
    auto y = WholeNumber(*(*m)[2], 0, screen::kMaxFrameSide - 1);
    if (!y) return Fail(y.error());
    return std::optional<live::Message>(live::PointerMove{*x, *y});
  }
  if (name == "button") {
    auto m = Members(v, {"type", "button", "down"});
    if (!m) return Fail(m.error());
    auto button = WholeNumber(*(*m)[1], 1, 5);
    if (!button) return Fail(button.error());
    auto down = Flag(*(*m)[2]);
    if (!down) return Fail(down.error());
    return std::optional<live::Message>(live::PointerButton{static_cast<live::Button>(*button), *down});
  }
  if (name == "wheel") {
    auto m = Members(v, {"type", "dx", "dy"});
    if (!m) return Fail(m.error());
    auto dx = WholeNumber(*(*m)[1], -32768, 32767);
    if (!dx) return Fail(dx.error());
    auto dy = WholeNumber(*(*m)[2], -32768, 32767);
    if (!dy) return Fail(dy.error());
    return std::optional<live::Message>(live::Wheel{static_cast<std::int16_t>(*dx), static_cast<std::int16_t>(*dy)});
  }
  if (name == "key") {
    auto m = Members(v, {"type", "code", "down"});
    if (!m) return Fail(m.error());
    if (!(*m)[1]->IsString()) return Fail(Refused("key code not a string"));
    auto down = Flag(*(*m)[2]);
    if (!down) return Fail(down.error());
    auto usage = HidUsageForKeyCode((*m)[1]->AsString());
    if (!usage) return std::optional<live::Message>();
    return std::optional<live::Message>(live::Key{*usage, *down});
  }
  return Fail(Refused("unknown type"));
}

ScreenUpdateCheck::ScreenUpdateCheck() : batch_(std::make_unique<screen::Batch>()) {}
ScreenUpdateCheck::~ScreenUpdateCheck() = default;

Result<void> ScreenUpdateCheck::Check(std::string_view update) {
  auto refuse = [](std::string_view why) { return Fail(fmt::format("engineer: screen update: {}", why)); };
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(update.data()), update.size());
  if (auto read = screen::ReadBatch(bytes, *batch_); !read) {
    return Fail(Error::Wrap("engineer: screen update", read.error()));
  }
  const screen::Batch& batch = *batch_;
  if (!batch.full) {
    if (width_ == 0) return refuse("a partial update before the first whole frame");
    // The reader keeps the tiles and copies on the update's own frame; that frame must be the screen.
    if (batch.width != width_ || batch.height != height_) {
      return refuse(fmt::format("{}x{} on a {}x{} screen", batch.width, batch.height, width_, height_));
    }
  }
  const std::uint64_t screen_area = static_cast<std::uint64_t>(batch.width) * static_cast<std::uint64_t>(batch.height);
  std::uint64_t painted = 0;
  for (const screen::Tile& tile : batch.tiles) {
    painted += static_cast<std::uint64_t>(tile.width) * static_cast<std::uint64_t>(tile.height);
  }
  if (painted > kMaxPaintedScreens * screen_area) {
    return refuse(fmt::format("its tiles paint {} pixels on a screen of {}", painted, screen_area));
  }
  if (batch.full) {
    width_ = batch.width;
    height_ = batch.height;
  }
  return {};
}

bool IsWholeFrameUpdate(std::string_view bytes) {
  return bytes.size() >= screen::kBatchHeaderBytes && static_cast<std::uint8_t>(bytes[0]) == screen::kBatchVersion &&
         (static_cast<std::uint8_t>(bytes[1]) & screen::kBatchFull) != 0;
}

std::string PointerShapeNote(const live::PointerShape& shape) {
  std::string rgba;
  rgba.reserve(shape.argb.size());
  for (std::size_t i = 0; i + 3 < shape.argb.size(); i += 4) {
    const auto alpha = static_cast<std::uint8_t>(shape.argb[i]);
    for (std::size_t k = 1; k < 4; ++k) {
      const auto premultiplied = static_cast<std::uint8_t>(shape.argb[i + k]);
      rgba.push_back(static_cast<char>(alpha == 0 ? 0 : std::min(255, (premultiplied * 255 + alpha / 2) / alpha)));
    }
    rgba.push_back(static_cast<char>(alpha));
  }
  auto number = [](int v) { return json::Value::Number(std::to_string(v)); };
  return json::Compact(json::Value::Object()
                           .Add("type", json::Value::String("pointer-shape"))
                           .Add("width", number(shape.width))
                           .Add("height", number(shape.height))
                           .Add("hotX", number(shape.hot_x))
                           .Add("hotY", number(shape.hot_y))
                           .Add("rgba", json::Value::String(base::Base64Encode(rgba))));
}

std::string PointerAtNote(const live::PointerAt& at) {
  return json::Compact(json::Value::Object()
                           .Add("type", json::Value::String("pointer"))
                           .Add("x", json::Value::Number(std::to_string(at.x)))
                           .Add("y", json::Value::Number(std::to_string(at.y)))
                           .Add("shown", json::Value::Bool(at.shown)));
}

}  // namespace varnolt::engineer
