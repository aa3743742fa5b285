// The live channel's pure parts: the message codec, the record framing and the scope's key word.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/base/base64.h"
#include "src/live/engineer_key.h"
#include "src/live/message.h"
#include "src/live/record.h"

namespace varnolt::live {
namespace {

using namespace std::string_literals;

TEST(MessageCodecTest, EveryMessageHasItsFixedLayoutAndReadsBack) {
  struct Case {
    Message message;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {Frame{"\x00\xff tiles"s}, "\x10\x00\xff tiles"s},
      // A 2x1 pointer, hot spot at its second pixel: opaque white, then half-transparent black.
      {PointerShape{1, 0, 2, 1, "\xff\xff\xff\xff\x80\x00\x00\x00"s},
       "\x11\x00\x01\x00\x00\x00\x02\x00\x01\xff\xff\xff\xff\x80\x00\x00\x00"s},
      {PointerAt{-3, 1080, true}, "\x12\xff\xff\xff\xfd\x00\x00\x04\x38\x01"s},
      {PointerAt{0, 0, false}, "\x12\x00\x00\x00\x00\x00\x00\x00\x00\x00"s},
      {PointerMove{-1, 0x01020304}, "\x20\xff\xff\xff\xff\x01\x02\x03\x04"s},
      {PointerButton{Button::kRight, true}, "\x21\x03\x01"s},
      {PointerButton{Button::kForward, false}, "\x21\x05\x00"s},
      {Wheel{-120, 240}, "\x22\xff\x88\x00\xf0"s},
      {Key{0x0004, true}, "\x23\x00\x04\x01"s},  // HID usage 4: the A key
      {Key{0xe7, false}, "\x23\x00\xe7\x00"s},
      {Pause{}, "\x30"s},
      {Resume{}, "\x31"s},
      {End{EndReason::kConsentWithdrawn}, "\x32\x02"s},
      {KeepAlive{}, "\x40"s},
      {Ping{0x01020304}, "\x41\x01\x02\x03\x04"s},
      {Pong{0xffffffff}, "\x42\xff\xff\xff\xff"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(TypeOf(c.message)));
    auto encoded = EncodeMessage(c.message);
    ASSERT_TRUE(encoded.has_value()) << encoded.error().Text();
    EXPECT_EQ(*encoded, c.bytes);
    auto decoded = DecodeMessage(c.bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
    EXPECT_EQ(*decoded, c.message);
  }
}

TEST(MessageCodecTest, DecodingRefusesEverythingButTheOneEncoding) {
  const std::vector<std::string> bad = {
      ""s,
      "\x01"s + std::string(32, 'h'),  // the handshake's confirmation is no message
      "\x13"s,                         // unknown types
      "\xff"s,
      "\x11"s,                                                      // pointer shape without a header
      "\x11\x00\x00\x00\x00\x00\x01\x00\x01\xff\xff\xff"s,          // one pixel, a byte short
      "\x11\x00\x00\x00\x00\x00\x01\x00\x01\xff\xff\xff\xff\x00"s,  // and a byte too many
      "\x11\x00\x00\x00\x00\x00\x00\x00\x01"s,                      // width 0
      "\x11\x00\x01\x00\x00\x00\x01\x00\x01\xff\xff\xff\xff"s,      // hot spot outside
      "\x11\x00\x00\x00\x00\x00\x01\x00\x01\x80\x81\x00\x00"s,      // red above its alpha
      "\x12\x00\x00\x00\x00\x00\x00\x00\x00"s,                      // pointer at, no flag
      "\x12\x00\x00\x00\x00\x00\x00\x00\x00\x02"s,                  // flag 2
      "\x10"s,                                                      // empty frame
      "\x20\x00\x00\x00\x01\x00\x00\x00"s,                          // move one byte short
      "\x20\x00\x00\x00\x01\x00\x00\x00\x02\x00"s,                  // and one too long
      "\x21\x00\x01"s,                                              // button 0
      "\x21\x06\x01"s,                                              // button 6
      "\x21\x01\x02"s,                                              // flag 2
      "\x22\x00\x01\x00"s,
      "\x23\x00\x00\x01"s,  // key code 0
      "\x23\x00\x04\xff"s,
      "\x30\x00"s,  // pause with a body
      "\x31\x00"s,
      "\x32"s,      // end without reason
      "\x32\x06"s,  // unknown reason
      "\x32\x00\x00"s,
      "\x40\x00"s,
      "\x41\x00\x00\x01"s,  // ping and pong ids cut short or too long
      "\x41\x00\x00\x00\x01\x00"s,
      "\x42"s,
      "\x42\x00\x00\x00\x00\x00"s,
  };
  for (const auto& b : bad) {
    auto decoded = DecodeMessage(b);
    EXPECT_FALSE(decoded.has_value()) << base::Base64Encode(b);
    if (!decoded) {
      EXPECT_TRUE(decoded.error().Text().starts_with("live: bad message: ")) << decoded.error().Text();
    }
  }
}

// The message structs can hold values that have no wire form, so the encoder has to refuse them
// itself instead of leaving that to the receiver.
TEST(MessageCodecTest, MessagesWithoutAnEncodingAreRefused) {
  EXPECT_FALSE(EncodeMessage(Frame{}).has_value());
  EXPECT_FALSE(EncodeMessage(Frame{std::string(kMaxFrameBytes + 1, 'x')}).has_value());
  EXPECT_TRUE(EncodeMessage(Frame{std::string(kMaxFrameBytes, 'x')}).has_value());
  EXPECT_FALSE(EncodeMessage(Key{0, true}).has_value());
  // Pointer shapes: 1 to 256 pixels each way, the hot spot inside, one pixel per 4 bytes.
  const std::string white(4, '\xff');
  EXPECT_FALSE(EncodeMessage(PointerShape{0, 0, 0, 1, ""}).has_value());
  // The pixel string has the right length for 257 columns, so only the size limit can refuse this
  // shape. The next line is its accepted neighbour, with the hot spot in the last column, 255.
  EXPECT_FALSE(EncodeMessage(PointerShape{0, 0, 257, 1, std::string(257 * 4, '\xff')}).has_value());
  EXPECT_TRUE(EncodeMessage(PointerShape{255, 0, 256, 1, std::string(256 * 4, '\xff')}).has_value());
  EXPECT_FALSE(EncodeMessage(PointerShape{1, 0, 1, 1, white}).has_value());
  EXPECT_FALSE(EncodeMessage(PointerShape{0, -1, 1, 1, white}).has_value());
  EXPECT_FALSE(EncodeMessage(PointerShape{0, 0, 1, 1, white + "x"}).has_value());
  EXPECT_FALSE(EncodeMessage(PointerButton{static_cast<Button>(9), true}).has_value());
  EXPECT_FALSE(EncodeMessage(End{static_cast<EndReason>(6)}).has_value());
  // The largest frame decodes; one byte more does not.
  EXPECT_TRUE(DecodeMessage("\x10"s + std::string(kMaxFrameBytes, 'x')).has_value());
  // The limit counts the frame's bytes without the leading type byte.
  EXPECT_FALSE(DecodeMessage("\x10"s + std::string(kMaxFrameBytes + 1, 'x')).has_value());
}

TEST(RecordReaderTest, RecordsComeBackWholeHoweverTheBytesArrive) {
  // 70,000 does not fit in 16 bits, so a length cut to two bytes would show here. That record also
  // spans many appends at the smaller piece sizes, and the distinct letters reveal mixed-up
  // contents.
  const std::vector<std::string> records = {std::string(kMinRecordBytes, 'a'), std::string(1000, 'b'),
                                            std::string(70'000, 'c'), std::string(kMinRecordBytes, 'd')};
  std::string stream = "RAWHELLO";
  for (const auto& r : records) stream += RecordHeader(r.size()) + r;
  // One byte at a time splits every header; the whole stream at once makes a single append yield
  // all four records.
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, stream.size()}) {
    SCOPED_TRACE(piece);
    RecordReader reader;
    std::vector<std::string> got;
    std::optional<std::string> raw;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      reader.Append(std::string_view(stream).substr(at, piece));
      // Yields nothing until 8 bytes are buffered. With pieces of 3 that happens on the third
      // append, and the ninth byte stays behind as the start of the first record's header.
      if (!raw) raw = reader.TakeRaw(8);
      // Next must wait until the raw prefix is taken, or the prefix would be read as a record
      // length.
      if (!raw) continue;
      for (;;) {
        auto next = reader.Next();
        ASSERT_TRUE(next.has_value()) << next.error().Text();
        // Success with an empty optional means more bytes are needed; it is not an error.
        if (!*next) break;
        got.push_back(**next);
      }
    }
    EXPECT_EQ(raw, "RAWHELLO");
    EXPECT_EQ(got, records);
    EXPECT_EQ(reader.Buffered(), 0u);
  }
}

TEST(RecordReaderTest, ALengthOutOfBoundsFailsTheStreamForGood) {
  for (std::size_t n : {std::size_t{0}, kMinRecordBytes - 1, kMaxRecordBytes + 1, std::size_t{0xffffffff}}) {
    SCOPED_TRACE(n);
    RecordReader reader;
    reader.Append(RecordHeader(n) + std::string(64, 'x'));
    auto next = reader.Next();
    ASSERT_FALSE(next.has_value());
    EXPECT_TRUE(next.error().Text().starts_with("live: record length ")) << next.error().Text();
    // A well-formed record after the bad length must not revive the reader: once a length is
    // wrong, nothing marks where the next record starts.
    reader.Append(RecordHeader(kMinRecordBytes) + std::string(kMinRecordBytes, 'y'));
    EXPECT_FALSE(reader.Next().has_value());
  }
  // The largest length is accepted and waited for.
  RecordReader reader;
  // Only the header arrives, so Next must report success without a record.
  reader.Append(RecordHeader(kMaxRecordBytes));
  auto next = reader.Next();
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE(next->has_value());
}

TEST(ScopeKeyTest, TheScopeNamesExactlyOneWellFormedKey) {
  PublicKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const std::string b64 = base::Base64Encode(key);
  EXPECT_EQ(ScopeKeyWord(key), "key:" + b64);
  for (const std::string& scope : {"key:" + b64, "view key:" + b64, "  key:" + b64 + "   control  "}) {
    auto got = EngineerKeyFromScope(scope);
    ASSERT_TRUE(got.has_value()) << scope << ": " << got.error().Text();
    EXPECT_EQ(*got, key);
  }
  const std::string none = "rbac: the token's scope names no engineer key";
  const std::string two = "rbac: the token's scope names more than one engineer key";
  const std::string malformed = "rbac: the token's scope has a malformed engineer key";
  const std::string short_key = base::Base64Encode(std::string(31, 'k'));
  const std::string long_key = base::Base64Encode(std::string(33, 'k'));
  struct Case {
    std::string scope, error;
  };
  for (const Case& c : std::vector<Case>{
           {"", none},
           {"view", none},
           {"KEY:" + b64, none},        // the prefix is exact
           {"view\tkey:" + b64, none},  // words are split at spaces only
           {"key:" + b64 + " key:" + b64, two},
           {"key:", malformed},
           {"key:" + short_key, malformed},
           {"key:" + long_key, malformed},
           {"key:" + b64.substr(0, 43), malformed},                          // padding missing
           {"key:" + b64.substr(0, 20) + "\n" + b64.substr(20), malformed},  // a line break the decoder skips
           {"key:" + b64.substr(0, 42) + "B=", malformed},                   // left-over bits set
           {"key:" + b64 + "=", malformed},
       }) {
    auto got = EngineerKeyFromScope(c.scope);
    ASSERT_FALSE(got.has_value()) << c.scope;
    EXPECT_EQ(got.error().Text(), c.error) << c.scope;
  }
}

TEST(EngineerKeyTest, ThePublicKeyFollowsFromTheSecret) {
  auto pair = GenerateEngineerKeyPair();
  ASSERT_TRUE(pair.has_value());
  auto again = EngineerKeyFromSecret(pair->secret_key);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->public_key, pair->public_key);
  auto other = GenerateEngineerKeyPair();
  // Guards against a generator that returns the same pair each time, which the comparison above
  // would not notice.
  EXPECT_NE(other->public_key, pair->public_key);
}

}  // namespace
}  // namespace varnolt::live
