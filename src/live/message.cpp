#include "src/live/message.h"

#include <fmt/format.h>

namespace varnolt::live {
namespace {

void PutU8(std::string& out, std::uint8_t v) { out.push_back(static_cast<char>(v)); }
// High byte first: 0x1234 goes out as 0x12, 0x34. The second cast keeps just the low eight bits.
void PutU16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}
void PutU32(std::string& out, std::uint32_t v) {
  PutU16(out, static_cast<std::uint16_t>(v >> 16));
  PutU16(out, static_cast<std::uint16_t>(v));
}

// Goes through an unsigned byte because char may be signed; otherwise 0xff would read as -1 and
// spill ones over the high byte in U16. None of these readers checks bounds, so the caller must
// have checked the length.
std::uint8_t U8(std::string_view s, std::size_t at) { return static_cast<std::uint8_t>(s[at]); }
std::uint16_t U16(std::string_view s, std::size_t at) {
  return static_cast<std::uint16_t>((U8(s, at) << 8) | U8(s, at + 1));
}
// Widens before shifting so that the shift is done on an unsigned 32-bit value and a set top bit
// stays out of a signed int.
std::uint32_t U32(std::string_view s, std::size_t at) { return (std::uint32_t{U16(s, at)} << 16) | U16(s, at + 2); }

std::unexpected<Error> Bad(std::string_view what) { return Fail(fmt::format("live: bad message: {}", what)); }

// The exact body length each fixed-size type has; frames vary.
std::optional<std::size_t> FixedBody(MessageType type) {
  switch (type) {
    case MessageType::kPointerMove:
      return 8;
    case MessageType::kPointerButton:
      return 2;
    case MessageType::kWheel:
      return 4;
    case MessageType::kKey:
      return 3;
    case MessageType::kPause:
    case MessageType::kResume:
    case MessageType::kKeepAlive:
      return 0;
    case MessageType::kEnd:
      return 1;
    case MessageType::kPointerAt:
      return 9;
    case MessageType::kPing:
    case MessageType::kPong:
      return 4;
    case MessageType::kFrame:
    case MessageType::kPointerShape:
      return std::nullopt;
  }
  return std::nullopt;
}

bool IsType(std::uint8_t b) {
  switch (static_cast<MessageType>(b)) {
    case MessageType::kFrame:
    case MessageType::kPointerShape:
    case MessageType::kPointerAt:
    case MessageType::kPointerMove:
    case MessageType::kPointerButton:
    case MessageType::kWheel:
    case MessageType::kKey:
    case MessageType::kPause:
    case MessageType::kResume:
    case MessageType::kEnd:
    case MessageType::kKeepAlive:
    case MessageType::kPing:
    case MessageType::kPong:
      return true;
  }
  return false;
}

// Accepts just 0 and 1, so each flag has a single encoding; a byte such as 2 is an error rather
// than true.
Result<bool> Flag(std::string_view body, std::size_t at) {
  const std::uint8_t v = U8(body, at);
  if (v > 1) return Bad("flag not 0 or 1");
  return v == 1;
}

// What makes a pointer shape well formed (see the table in the header); empty when it is.
std::string_view ShapeFault(int hot_x, int hot_y, int width, int height, std::string_view argb) {
  // Comes first because the size computation below casts to size_t, where a negative side would
  // turn into a huge number.
  if (width < 1 || width > kMaxPointerSide || height < 1 || height > kMaxPointerSide)
    return "pointer size out of range";
  if (hot_x < 0 || hot_x >= width || hot_y < 0 || hot_y >= height) return "pointer hot spot outside it";
  // Four bytes per pixel, so a 2 by 3 shape needs exactly 24. This also makes the size a multiple
  // of four, which keeps argb[i + k] in range below.
  if (argb.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4) {
    return "pointer pixels not width x height";
  }
  // The first byte of each pixel is alpha, and colours are expected to be already multiplied by
  // it. The pixel 80 ff 00 00 fails since 0xff exceeds 0x80, and a pixel with alpha 0 must be all
  // zeros.
  for (std::size_t i = 0; i < argb.size(); i += 4) {
    const auto alpha = static_cast<std::uint8_t>(argb[i]);
    for (std::size_t k = 1; k < 4; ++k) {
      if (static_cast<std::uint8_t>(argb[i + k]) > alpha) return "pointer colour above its alpha";
    }
  }
  return {};
}

// Joins several lambdas into one callable, so that std::visit picks the one matching the held
// alternative.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang before 17).
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

MessageType TypeOf(const Message& message) {
  return std::visit(Overloaded{
                        [](const Frame&) { return MessageType::kFrame; },
                        [](const PointerShape&) { return MessageType::kPointerShape; },
                        [](const PointerAt&) { return MessageType::kPointerAt; },
                        [](const PointerMove&) { return MessageType::kPointerMove; },
                        [](const PointerButton&) { return MessageType::kPointerButton; },
                        [](const Wheel&) { return MessageType::kWheel; },
                        [](const Key&) { return MessageType::kKey; },
                        [](const Pause&) { return MessageType::kPause; },
                        [](const Resume&) { return MessageType::kResume; },
                        [](const End&) { return MessageType::kEnd; },
                        [](const KeepAlive&) { return MessageType::kKeepAlive; },
                        [](const Ping&) { return MessageType::kPing; },
                        [](const Pong&) { return MessageType::kPong; },
                    },
                    message);
}

Result<std::string> EncodeMessage(const Message& message) {
  std::string out;
  PutU8(out, static_cast<std::uint8_t>(TypeOf(message)));
  if (const auto* f = std::get_if<Frame>(&message)) {
    if (f->data.empty() || f->data.size() > kMaxFrameBytes) {
      return Fail(fmt::format("live: a frame holds 1 to {} bytes, not {}", kMaxFrameBytes, f->data.size()));
    }
    out += f->data;
  } else if (const auto* shape = std::get_if<PointerShape>(&message)) {
    if (const auto fault = ShapeFault(shape->hot_x, shape->hot_y, shape->width, shape->height, shape->argb);
        !fault.empty()) {
      return Fail(fmt::format("live: {}", fault));
    }
    PutU16(out, static_cast<std::uint16_t>(shape->hot_x));
    PutU16(out, static_cast<std::uint16_t>(shape->hot_y));
    PutU16(out, static_cast<std::uint16_t>(shape->width));
    PutU16(out, static_cast<std::uint16_t>(shape->height));
    out += shape->argb;
  } else if (const auto* at = std::get_if<PointerAt>(&message)) {
    PutU32(out, static_cast<std::uint32_t>(at->x));
    PutU32(out, static_cast<std::uint32_t>(at->y));
    PutU8(out, at->shown ? 1 : 0);
  } else if (const auto* m = std::get_if<PointerMove>(&message)) {
    PutU32(out, static_cast<std::uint32_t>(m->x));
    PutU32(out, static_cast<std::uint32_t>(m->y));
  } else if (const auto* b = std::get_if<PointerButton>(&message)) {
    const auto button = static_cast<std::uint8_t>(b->button);
    if (button < 1 || button > 5) return Fail("live: pointer button out of range");
    PutU8(out, button);
    PutU8(out, b->down ? 1 : 0);
  } else if (const auto* w = std::get_if<Wheel>(&message)) {
    PutU16(out, static_cast<std::uint16_t>(w->dx));
    PutU16(out, static_cast<std::uint16_t>(w->dy));
  } else if (const auto* k = std::get_if<Key>(&message)) {
    if (k->code == 0) return Fail("live: key code 0");
    PutU16(out, k->code);
    PutU8(out, k->down ? 1 : 0);
  } else if (const auto* e = std::get_if<End>(&message)) {
    const auto reason = static_cast<std::uint8_t>(e->reason);
    if (reason > kLastEndReason) return Fail("live: end reason out of range");
    PutU8(out, reason);
  } else if (const auto* ping = std::get_if<Ping>(&message)) {
    PutU32(out, ping->id);
  } else if (const auto* pong = std::get_if<Pong>(&message)) {
    PutU32(out, pong->id);
  }
  return out;
}

Result<Message> DecodeMessage(std::string_view plaintext) {
  if (plaintext.empty()) return Bad("empty");
  if (plaintext.size() > kMaxPlaintextBytes) return Bad("too long");
  if (!IsType(U8(plaintext, 0))) return Bad(fmt::format("unknown type 0x{:02x}", U8(plaintext, 0)));
  const auto type = static_cast<MessageType>(U8(plaintext, 0));
  const std::string_view body = plaintext.substr(1);
  if (auto fixed = FixedBody(type); fixed && body.size() != *fixed) {
    return Bad(fmt::format("type 0x{:02x} has a body of {} bytes, not {}", U8(plaintext, 0), *fixed, body.size()));
  }
  switch (type) {
    case MessageType::kFrame:
      if (body.empty()) return Bad("empty frame");
      return Frame{std::string(body)};
    case MessageType::kPointerShape: {
      if (body.size() < 8) return Bad("pointer shape cut short");
      PointerShape shape{U16(body, 0), U16(body, 2), U16(body, 4), U16(body, 6), std::string(body.substr(8))};
      if (const auto fault = ShapeFault(shape.hot_x, shape.hot_y, shape.width, shape.height, shape.argb);
          !fault.empty()) {
        return Bad(fault);
      }
      return shape;
    }
    case MessageType::kPointerAt: {
      auto shown = Flag(body, 8);
      if (!shown) return Fail(shown.error());
      return PointerAt{static_cast<std::int32_t>(U32(body, 0)), static_cast<std::int32_t>(U32(body, 4)), *shown};
    }
    case MessageType::kPointerMove:
      return PointerMove{static_cast<std::int32_t>(U32(body, 0)), static_cast<std::int32_t>(U32(body, 4))};
    case MessageType::kPointerButton: {
      const std::uint8_t button = U8(body, 0);
      if (button < 1 || button > 5) return Bad("pointer button out of range");
      auto down = Flag(body, 1);
      if (!down) return Fail(down.error());
      return PointerButton{static_cast<Button>(button), *down};
    }
    case MessageType::kWheel:
      return Wheel{static_cast<std::int16_t>(U16(body, 0)), static_cast<std::int16_t>(U16(body, 2))};
    case MessageType::kKey: {
      const std::uint16_t code = U16(body, 0);
      if (code == 0) return Bad("key code 0");
      auto down = Flag(body, 2);
      if (!down) return Fail(down.error());
      return Key{code, *down};
    }
    case MessageType::kPause:
      return Pause{};
    case MessageType::kResume:
      return Resume{};
    case MessageType::kEnd: {
      const std::uint8_t reason = U8(body, 0);
      if (reason > kLastEndReason) return Bad("end reason out of range");
      return End{static_cast<EndReason>(reason)};
    }
    case MessageType::kKeepAlive:
      return KeepAlive{};
    case MessageType::kPing:
      return Ping{U32(body, 0)};
    case MessageType::kPong:
      return Pong{U32(body, 0)};
  }
  return Bad("unknown type");
}

}  // namespace varnolt::live
