// The plaintext messages of the live channel and their binary form. Pure functions: the channel
// encrypts what Encode gives and decodes what decrypts; nothing here touches a socket or a key.
//
// A message is one type byte and a body whose layout the type fixes. Numbers are big-endian;
// "i32" is two's complement.
//
//   type  name            direction            body
//   0x10  frame           agent -> engineer    1 .. kMaxFrameBytes opaque bytes from the screen encoder
//   0x11  pointer shape   agent -> engineer    hot x u16, hot y u16, width u16, height u16 (1 .. 256
//                                              each; the hot spot inside), then width * height
//                                              pixels, rows top to bottom, each 4 bytes alpha, red,
//                                              green, blue, colours premultiplied by alpha (no colour
//                                              above its alpha)                      8 + 4wh bytes
//   0x12  pointer at      agent -> engineer    x i32, y i32 (the hot spot, screen pixels), shown u8
//                                              (0|1)                                           9 bytes
//   0x20  pointer move    engineer -> agent    x i32, y i32 (screen pixels)                     8 bytes
//   0x21  pointer button  engineer -> agent    button u8 (1..5, see PointerButton), down u8 (0|1) 2 bytes
//   0x22  wheel           engineer -> agent    dx i16, dy i16 (1/120 of a notch; dy > 0 away     4 bytes
//                                              from the user, as scrolling up; dx > 0 to the right)
//   0x23  key             engineer -> agent    code u16 (USB HID keyboard usage, not 0), down u8 3 bytes
//   0x30  pause           either               empty
//   0x31  resume          either               empty
//   0x32  end             either               reason u8 (see EndReason)                     1 byte
//   0x40  keep-alive      either               empty
//   0x41  ping            agent -> engineer    id u32                                        4 bytes
//   0x42  pong            engineer -> agent    id u32 (the ping's)                           4 bytes
//
// Decoding is strict: an unknown type, a body of another length, a flag other than 0 or 1, or a
// value outside its range is refused, so each message has exactly one encoding. Which side may
// send what (input only from an engineer allowed to control) is the consumer's rule, not the codec's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "src/base/error.h"
#include "src/live/record.h"

namespace varnolt::live {

// The largest plaintext the channel carries (type byte and body): what fits one record.
inline constexpr std::size_t kMaxPlaintextBytes = kMaxRecordBytes - kRecordOverheadBytes;
inline constexpr std::size_t kMaxFrameBytes = kMaxPlaintextBytes - 1;

enum class MessageType : std::uint8_t {
  kFrame = 0x10,
  kPointerShape = 0x11,
  kPointerAt = 0x12,
  kPointerMove = 0x20,
  kPointerButton = 0x21,
  kWheel = 0x22,
  kKey = 0x23,
  kPause = 0x30,
  kResume = 0x31,
  kEnd = 0x32,
  kKeepAlive = 0x40,
  kPing = 0x41,
  kPong = 0x42,
};

// A batch of screen tiles as the encoder wrote it; opaque to the channel.
struct Frame {
  std::string data;
  bool operator==(const Frame&) const = default;
};

// The customer's pointer as the screen shows it, drawn by the engineer's viewer over the picture
// (the picture itself leaves it out). A shape goes once, and again when it changes.
inline constexpr int kMaxPointerSide = 256;

struct PointerShape {
  int hot_x = 0;
  int hot_y = 0;
  int width = 0;
  int height = 0;
  std::string argb;  // width * height * 4 bytes: alpha, red, green, blue, premultiplied
  bool operator==(const PointerShape&) const = default;
};

struct PointerAt {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool shown = true;
  bool operator==(const PointerAt&) const = default;
};

struct PointerMove {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PointerMove&) const = default;
};

enum class Button : std::uint8_t { kLeft = 1, kMiddle = 2, kRight = 3, kBack = 4, kForward = 5 };

struct PointerButton {
  Button button = Button::kLeft;
  bool down = false;
  bool operator==(const PointerButton&) const = default;
};

struct Wheel {
  std::int16_t dx = 0;
  std::int16_t dy = 0;
  bool operator==(const Wheel&) const = default;
};

struct Key {
  std::uint16_t code = 0;  // USB HID keyboard usage (page 7): the same on every system
  bool down = false;
  bool operator==(const Key&) const = default;
};

struct Pause {
  bool operator==(const Pause&) const = default;
};
struct Resume {
  bool operator==(const Resume&) const = default;
};

enum class EndReason : std::uint8_t {
  kNormal = 0,            // the side that ends is done
  kCustomerEnded = 1,     // the customer stopped the support session
  kConsentWithdrawn = 2,  // the customer took back the permission to view or control
  kTimeout = 3,           // the peer went silent
  kProtocolError = 4,     // the peer sent something the channel refuses
  kShutdown = 5,          // the program is stopping
};
inline constexpr std::uint8_t kLastEndReason = 5;

struct End {
  EndReason reason = EndReason::kNormal;
  bool operator==(const End&) const = default;
};

struct KeepAlive {
  bool operator==(const KeepAlive&) const = default;
};

// The channel's own round-trip marks (channel.h): a ping follows the agent's messages, and the
// engineer's channel answers it with the same id as soon as it reads it.
struct Ping {
  std::uint32_t id = 0;
  bool operator==(const Ping&) const = default;
};
struct Pong {
  std::uint32_t id = 0;
  bool operator==(const Pong&) const = default;
};

using Message = std::variant<Frame, PointerShape, PointerAt, PointerMove, PointerButton, Wheel, Key, Pause, Resume, End,
                             KeepAlive, Ping, Pong>;

MessageType TypeOf(const Message& message);

// The type byte and body. Fails ("live: ...") only for a message that has no encoding: a frame
// that is empty or longer than kMaxFrameBytes, a pointer shape whose size, hot spot or pixels break
// the rules above, a key code 0, a button or reason out of range.
Result<std::string> EncodeMessage(const Message& message);

// Reads one plaintext as the table above says; errors read "live: bad message: ...".
Result<Message> DecodeMessage(std::string_view plaintext);

}  // namespace varnolt::live
