#include "src/base/base64.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varnolt::base {
namespace {

using namespace std::string_view_literals;

std::string AsText(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(Base64Test, EncodesKnownVectors) {
  // RFC 4648 section 10: every padding length.
  EXPECT_EQ(Base64Encode(""sv), "");
  EXPECT_EQ(Base64Encode("f"sv), "Zg==");
  EXPECT_EQ(Base64Encode("fo"sv), "Zm8=");
  EXPECT_EQ(Base64Encode("foo"sv), "Zm9v");
  EXPECT_EQ(Base64Encode("foobar"sv), "Zm9vYmFy");
  // Both high characters of the standard alphabet, not the URL-safe ones.
  const std::vector<std::uint8_t> high = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(Base64Encode(high), "+/+/");
}

TEST(Base64Test, DecodesValidText) {
  struct Case {
    std::string_view text;
    std::string_view bytes;
  };
  const Case cases[] = {
      {"", ""},
      {"\r\n", ""},  // line breaks only
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYmFy", "foobar"},
      {"+/+/", "\xfb\xff\xbf"},
      {"AA==", "\0"sv},
      {"Zm9v\r\nYmFy\r\n", "foobar"},  // wrapped lines
      {"\nZ\rm\n9\r\nv", "foo"},       // breaks anywhere
      {"Zg=\n=", "f"},                 // even between the padding characters
      {"Zg==\r\n", "f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "text: " << testing::PrintToString(std::string(c.text)));
    const auto got = Base64Decode(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(AsText(*got), c.bytes);
  }
}

TEST(Base64Test, RejectsInvalidTextAtTheByteWhereDecodingStopped) {
  struct Case {
    std::string_view text;
    std::size_t offset;
  };
  const Case cases[] = {
      {"Zg", 2},   // padding missing
      {"Zg=", 3},  // half the padding
      {"Zm9", 3},
      {"Zm9v=", 4},  // padding after a full group
      {"Zg===", 4},  // too much padding
      {"Z===", 1},   // one character cannot make a byte
      {"=", 0},
      {"==", 0},
      {"Zg==Zm8=", 4},  // data after padding
      {"Zg==\nZm8=", 5},
      {"AB==", 2},  // non-zero bits left over: would give a second text for "\0"
      {"Zm9=", 3},
      {"Zm 9v", 2},  // white space other than CR and LF
      {"Zm9v\tYmFy", 4},
      {"Zm-_", 2},      // URL-safe alphabet
      {"Zm9v\x80", 4},  // bytes above 0x7f are not base64 characters
      {"Zm9v\xffZm9=", 4},
      {"Zm\0v"sv, 2},  // NUL is not a line break
      {"Zm9v\0"sv, 4},
      {"Zg==\0"sv, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "text: " << testing::PrintToString(std::string(c.text)));
    const auto got = Base64Decode(c.text);
    ASSERT_FALSE(got.has_value()) << "decoded to " << testing::PrintToString(AsText(*got));
    EXPECT_EQ(got.error().Text(), "base64: illegal base64 data at input byte " + std::to_string(c.offset));
  }
}

TEST(Base64Test, RejectsEveryByteOutsideTheAlphabetBetweenValidGroups) {
  const std::string_view permitted = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=\r\n";
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    if (permitted.find(c) != std::string_view::npos) continue;
    const std::string text = std::string("Zm9v") + c + "Zm9v";
    const auto got = Base64Decode(text);
    ASSERT_FALSE(got.has_value()) << "byte " << b << " decoded to " << testing::PrintToString(AsText(*got));
    EXPECT_EQ(got.error().Text(), "base64: illegal base64 data at input byte 4") << "byte " << b;
  }
}

TEST(Base64Test, RoundTripsEveryLengthAndByteValue) {
  for (std::size_t n = 0; n <= 70; ++n) {
    std::vector<std::uint8_t> data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 37 + n * 11);
    const std::string text = Base64Encode(data);
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4);

    std::string wrapped;  // the same text broken into lines, as in a PEM-style file
    for (std::size_t i = 0; i < text.size(); i += 16) wrapped += text.substr(i, 16) + "\r\n";

    for (const std::string& t : {text, wrapped}) {
      const auto back = Base64Decode(t);
      ASSERT_TRUE(back.has_value()) << n << ": " << back.error().Text();
      EXPECT_EQ(*back, data) << n;
    }
  }
  std::vector<std::uint8_t> all(256);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(Base64Decode(Base64Encode(all)), all);
}

}  // namespace
}  // namespace varnolt::base
