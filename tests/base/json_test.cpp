/*
 * Tests reading, writing, looking up and binding JSON, mostly through tables of inputs with their
 * exact expected text. Parse builds a Value that Compact, Canonical and HtmlEscaped write back,
 * while Canonicalize goes straight from text to canonical text, so many tests run both routes and
 * require the same answer. Small helpers turn results into plain strings, which lets a table row
 * cover success and failure alike. Error texts and their offsets are compared literally, so a
 * change of wording or of the reported position in the reader has to be matched here.
 */
#include "src/base/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace varnolt::json {
namespace {

using ::testing::HasSubstr;

// The UTF-8 form of U+FFFD, the replacement character the reader and writers put in place of bytes
// or escapes that are not valid text.
const std::string kFFFD = "\xEF\xBF\xBD";

// Joins texts (GCC 12 warns falsely about operator+ on strings at -O3).
std::string Cat(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (std::string_view p : parts) s.append(p);
  return s;
}

// The error text of Parse, or "ok".
std::string ParseError(std::string_view text) {
  auto v = Parse(text);
  return v ? std::string("ok") : v.error().Text();
}

// The string a JSON string literal reads as.
std::string ReadString(std::string_view literal) {
  auto v = Parse(literal);
  EXPECT_TRUE(v) << (v ? "" : v.error().Text());
  // A failed result holds no value to read, so a marker is returned; the test goes on and shows
  // the mismatch as well.
  if (!v) return "<error>";
  EXPECT_TRUE(v->IsString());
  return v->AsString();
}

// Canonicalize reads only the first value and ignores what follows it, so success here does not
// show that the whole text is JSON.
std::string Canon(std::string_view text) {
  auto c = Canonicalize(text);
  EXPECT_TRUE(c) << (c ? "" : c.error().Text());
  return c ? *c : "<error>";
}

TEST(JsonRead, AcceptsTheGrammar) {
  struct Case {
    std::string_view in;
    std::string_view compact;
  };
  const Case cases[] = {
      {"null", "null"},
      {" \t\r\n true \t\r\n", "true"},
      {"false", "false"},
      {"0", "0"},
      {"\"\"", "\"\""},
      {"[]", "[]"},
      {"{}", "{}"},
      {"[ ]", "[]"},
      {"{ }", "{}"},
      {"[1,[2,{}],\"x\"]", "[1,[2,{}],\"x\"]"},
      {" { \"a\" : [ 1 , 2 ] ,\n\"b\"\t:\r{ } } ", "{\"a\":[1,2],\"b\":{}}"},
      {"{\"a\":1,\"a\":2}", "{\"a\":1,\"a\":2}"},  // duplicates are kept, in order
      {"[true,false,null]", "[true,false,null]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = Parse(c.in);
    ASSERT_TRUE(v) << v.error().Text();
    // Compact output drops the white space between tokens but keeps everything else, which makes
    // it a short way to compare the parsed structure.
    EXPECT_EQ(Compact(*v), c.compact);
  }
}

TEST(JsonRead, RejectsWithTheOffsetWhereReadingStopped) {
  struct Case {
    std::string_view in;
    std::string_view error;
  };
  // Offsets count bytes from 0 and point at the first byte that cannot continue the text, or at
  // its length when the input ends too early: "[1,2" stops at 4. In an escape it is the byte after
  // the backslash, so "\x" in quotes reports 2. "01" fails inside the number, whereas "0x10" is a
  // complete 0 followed by extra content at 1.
  const Case cases[] = {
      {"", "json: unexpected end of input at offset 0"},
      {"   ", "json: unexpected end of input at offset 3"},
      {"[1,2", "json: unexpected end of input at offset 4"},
      {"{\"a\":1", "json: unexpected end of input at offset 6"},
      {"\"abc", "json: unexpected end of input at offset 4"},
      {"[1,]", "json: invalid character ']' at offset 3"},
      {"{\"a\":1,}", "json: invalid character '}' at offset 7"},
      {"[1 2]", "json: invalid character '2' at offset 3"},
      {"{\"a\" 1}", "json: invalid character '1' at offset 5"},
      {"{\"a\":}", "json: invalid character '}' at offset 5"},
      {"{1:2}", "json: invalid character '1' at offset 1"},
      {"{'a':1}", "json: invalid character ''' at offset 1"},
      {"['a']", "json: invalid character ''' at offset 1"},
      {"// c\n1", "json: invalid character '/' at offset 0"},
      {"[1]/*c*/", "json: unexpected content after the value at offset 3"},
      {"[1] x", "json: unexpected content after the value at offset 4"},
      {"1 2", "json: unexpected content after the value at offset 2"},
      {"NaN", "json: invalid character 'N' at offset 0"},
      {"Infinity", "json: invalid character 'I' at offset 0"},
      {"-Infinity", "json: invalid character 'I' at offset 1"},
      {"01", "json: leading zero in number at offset 1"},
      {"-01", "json: leading zero in number at offset 2"},
      {"+1", "json: invalid character '+' at offset 0"},
      {"1.", "json: unexpected end of input at offset 2"},
      {"[1.]", "json: invalid character ']' at offset 3"},
      {"1.e5", "json: invalid character 'e' at offset 2"},
      {".5", "json: invalid character '.' at offset 0"},
      {"1e", "json: unexpected end of input at offset 2"},
      {"1e+", "json: unexpected end of input at offset 3"},
      {"1ex", "json: invalid character 'x' at offset 2"},
      {"-", "json: unexpected end of input at offset 1"},
      {"-x", "json: invalid character 'x' at offset 1"},
      {"0x10", "json: unexpected content after the value at offset 1"},
      {"tru", "json: unexpected end of input at offset 3"},
      {"trux", "json: invalid character 'x' at offset 3"},
      {"True", "json: invalid character 'T' at offset 0"},
      {"nul", "json: unexpected end of input at offset 3"},
      {"\"a\x01z\"", "json: control character 0x01 in string at offset 2"},
      {"\"a\nz\"", "json: control character 0x0a in string at offset 2"},
      {"\"\\x\"", "json: invalid escape 'x' at offset 2"},
      {"\"\\U0041\"", "json: invalid escape 'U' at offset 2"},
      {"\"\\u12G4\"", "json: invalid hex digit 'G' in \\u escape at offset 5"},
      {"\"\\u12\"", "json: invalid hex digit '\"' in \\u escape at offset 5"},
      {"\"\\uD800\\uZZZZ\"", "json: invalid hex digit 'Z' in \\u escape at offset 9"},
      {"\"\\uD800", "json: unexpected end of input at offset 7"},
      {"\"\\", "json: unexpected end of input at offset 2"},
      // Only space, tab, line feed and carriage return are white space; bytes that cannot be shown
      // are named by value, never copied into the text.
      {"\f1", "json: invalid character 0x0c at offset 0"},
      {"\v1", "json: invalid character 0x0b at offset 0"},
      {"\xC2\xA0"
       "1",
       "json: invalid character 0xc2 at offset 0"},
      {"\xEF\xBB\xBF{}", "json: invalid character 0xef at offset 0"},
      {"[\x1b]", "json: invalid character 0x1b at offset 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseError(c.in), c.error);
    // The other entry points read with the same rules (errors inside the first value).
    if (std::string_view(c.error).find("after the value") == std::string_view::npos) {
      // Canonicalize stops after the first value, so "1 2" is not an error for it; that is why the
      // rows about trailing content are left out here.
      auto canon = Canonicalize(c.in);
      ASSERT_FALSE(canon);
      EXPECT_EQ(canon.error().Text(), c.error);
    }
  }
}

// Numbers are kept as text and never pass through a floating-point type. -9007199254740993 is one
// beyond 2^53 in size and would be rounded as a double, and "1.50" would lose its last zero.
TEST(JsonRead, NumbersKeepTheirLiteral) {
  for (std::string_view lit : {"0", "-0", "1.50", "1e3", "1E+2", "-1.25e-10", "0.0", "0e0", "10",
                               "123456789012345678901234567890.000", "-9007199254740993"}) {
    SCOPED_TRACE(lit);
    auto v = Parse(lit);
    ASSERT_TRUE(v);
    ASSERT_TRUE(v->IsNumber());
    EXPECT_EQ(v->AsNumber(), lit);
    EXPECT_EQ(Canon(Cat({"[", lit, "]"})), Cat({"[", lit, "]"}));
  }
}

TEST(JsonRead, ResolvesEscapesAndSurrogates) {
  struct Case {
    std::string_view in;
    // Owns its text, since some rows are built by Cat, whose temporary result would be gone before
    // a view of it was used.
    std::string out;
  };
  // A high and a low surrogate join into one character: D83D DE00 gives 0x10000 + 0x3D * 0x400 +
  // 0x200 = U+1F600, written as four UTF-8 bytes. In the row with D800 before that pair, only the
  // first escape is replaced, because the second high surrogate must still be free to start its
  // own pair.
  const Case cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("a\u0000b")", std::string("a\0b", 3)},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("\udbff\udfff")", "\xF4\x8F\xBF\xBF"},
      // Unpaired surrogates: U+FFFD each, and what follows a high one is read normally.
      {R"("\uD800")", kFFFD},
      {R"("\uDC00")", kFFFD},
      {R"("\uD800x")", Cat({kFFFD, "x"})},
      {R"("\uD800\u0041")", Cat({kFFFD, "A"})},
      {R"("\uD800\n")", Cat({kFFFD, "\n"})},
      {R"("\uD800\uD83D\uDE00")", Cat({kFFFD, "\xF0\x9F\x98\x80"})},
      {R"("\uDC00\uD800")", Cat({kFFFD, kFFFD})},
      {R"("\uDE00\uD83D")", Cat({kFFFD, kFFFD})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ReadString(c.in), c.out);
  }
}

TEST(JsonRead, RepairsInvalidUtf8OneReplacementPerByte) {
  struct Case {
    std::string_view raw;
    std::string out;
  };
  // The names give the number of replacements, one for each bad byte. Replacing a whole broken
  // sequence by a single U+FFFD would fail these rows.
  const std::string k2 = kFFFD + kFFFD;
  const std::string k3 = k2 + kFFFD;
  const std::string k4 = k3 + kFFFD;
  // A broken sequence must not swallow the bytes after it. E2 82 followed by "x" gives two
  // replacements and the "x", and F0 9F 98 before a complete four-byte character gives three and
  // then that character intact.
  const Case cases[] = {
      {"\x80", kFFFD},
      {"a\xFF"
       "b",
       Cat({"a", kFFFD, "b"})},
      {"\xC0\x80", k2},          // overlong NUL
      {"\xC1\xBF", k2},          // overlong
      {"\xE0\x80\x80", k3},      // overlong
      {"\xE0\x9F\xBF", k3},      // overlong
      {"\xED\xA0\x80", k3},      // encoded surrogate
      {"\xED\xBF\xBF", k3},      // encoded surrogate
      {"\xF0\x80\x80\x80", k4},  // overlong
      {"\xF4\x90\x80\x80", k4},  // above U+10FFFF
      {"\xF5\x80\x80\x80", k4},
      {"\xE2\x82", k2},  // cut short by the closing quote
      {"\xE2\x82x", Cat({k2, "x"})},
      {"\xF0\x9F\x98\xF0\x9F\x98\x80", Cat({k3, "\xF0\x9F\x98\x80"})},
      {"\x80\\n", Cat({kFFFD, "\n"})},
      {"\\n\x80", Cat({"\n", kFFFD})},
      // Well-formed at the edges: kept as they are.
      {"\xC2\x80\xDF\xBF", "\xC2\x80\xDF\xBF"},
      {"\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF", "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"},
      {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      {"\x7F", "\x7F"},
  };
  for (const Case& c : cases) {
    // The closing quote comes right after the raw bytes, so for the row E2 82 the reader has to
    // notice that the quote is no continuation byte and still end the string there.
    const std::string in = Cat({"\"", c.raw, "\""});
    SCOPED_TRACE(in);
    EXPECT_EQ(ReadString(in), c.out);
    // Member names get the same treatment.
    auto obj = Parse(Cat({"{", in, ":1}"}));
    ASSERT_TRUE(obj);
    ASSERT_EQ(obj->Members().size(), 1u);
    EXPECT_EQ(obj->Members()[0].name, c.out);
  }
}

// Strings are scanned many bytes at a time; put each kind of special byte at every position of
// a string longer than two scan blocks.
TEST(JsonRead, SpecialBytesAtEveryPosition) {
  struct Special {
    std::string_view raw;
    std::string read;
  };
  const Special specials[] = {
      {"\\n", "\n"}, {"\\\"", "\""}, {"\xFF", kFFFD}, {"\xC3\xA9", "\xC3\xA9"}, {"\xE2\x80\xA8", "\xE2\x80\xA8"},
  };
  // The plain letters always add up to 40, so the special bytes move through a string whose filler
  // length never changes, from directly after the opening quote to directly before the closing
  // one.
  for (std::size_t pos = 0; pos <= 40; ++pos) {
    const std::string before(pos, 'a');
    const std::string after(40 - pos, 'b');
    for (const Special& s : specials) {
      SCOPED_TRACE(testing::Message() << "pos " << pos << " " << s.raw);
      const std::string in = Cat({"\"", before, s.raw, after, "\""});
      EXPECT_EQ(ReadString(in), Cat({before, s.read, after}));
      auto v = Parse(in);
      ASSERT_TRUE(v);
      // Compares the direct route from text with the route through a Value; the two must agree
      // wherever the special bytes fall.
      EXPECT_EQ(Canon(in), Canonical(*v));
    }
    SCOPED_TRACE(testing::Message() << "pos " << pos);
    // The opening quote is at offset 0, so after pos letters the next byte is at pos + 1. The same
    // number is the length of the unterminated string in the second check.
    const std::string offset = std::to_string(pos + 1);
    EXPECT_EQ(ParseError(Cat({"\"", before, "\x1f", after, "\""})),
              Cat({"json: control character 0x1f in string at offset ", offset}));
    EXPECT_EQ(ParseError(Cat({"\"", before})), Cat({"json: unexpected end of input at offset ", offset}));
  }
}

// Builds depth containers around a single 0. With objects_too, every second level is an object,
// starting below an outer array: Nest(3, true) is [{"k":[0]}].
std::string Nest(std::size_t depth, bool objects_too) {
  std::string open, close;
  for (std::size_t i = 0; i < depth; ++i) {
    const bool object = objects_too && i % 2 == 1;
    open.append(object ? "{\"k\":" : "[");
    close.push_back(object ? '}' : ']');
  }
  // Closers were collected from the outermost inwards, but have to be written from the innermost
  // outwards.
  std::reverse(close.begin(), close.end());
  return Cat({open, "0", close});
}

TEST(JsonRead, NestingIsBounded) {
  for (bool objects_too : {false, true}) {
    SCOPED_TRACE(objects_too ? "arrays and objects" : "arrays");
    const std::string at_limit = Nest(kMaxDepth, objects_too);
    auto v = Parse(at_limit);
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_EQ(Canonical(*v), at_limit);
    EXPECT_EQ(Canon(at_limit), at_limit);

    const std::string over = Nest(kMaxDepth + 1, objects_too);
    // The error points at the first opener beyond the limit. With arrays alone each level takes
    // one byte, so that is 512. In the mixed form two levels take the six bytes [{"k": and the
    // offset is 256 * 6 = 1536; this relies on kMaxDepth being even.
    const std::size_t offset = objects_too ? (kMaxDepth / 2) * std::string_view("[{\"k\":").size() : kMaxDepth;
    // The limit appears as a literal in the text, so changing kMaxDepth means changing the
    // expected messages too.
    const std::string want = Cat({"json: nesting deeper than 512 at offset ", std::to_string(offset)});
    EXPECT_EQ(ParseError(over), want);
    auto c = Canonicalize(over);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text(), want);
  }
  // Far deeper than any stack could take if the depth were not counted.
  const std::string deep(100000, '[');
  EXPECT_EQ(ParseError(deep), "json: nesting deeper than 512 at offset 512");
  EXPECT_FALSE(ParsePrefix(deep));
  EXPECT_FALSE(Canonicalize(deep));
  std::string deep_objects;
  for (int i = 0; i < 100000; ++i) deep_objects += "{\"a\":";
  // Only the wording is compared, since the offset depends on how long each opener is.
  EXPECT_THAT(ParseError(deep_objects), HasSubstr("nesting deeper than 512"));
}

TEST(JsonRead, PrefixStopsAfterTheFirstValue) {
  struct Case {
    std::string_view in;
    std::string_view compact;
    std::size_t end;
  };
  // The end is the offset just past the value, counted from the start of the input and including
  // leading white space: two spaces plus the seven bytes of {"a":1} give 9. A number ends where
  // its grammar can go no further, so "1.5.3" yields 1.5 and stops at 3.
  const Case cases[] = {
      {"  {\"a\":1} trailing garbage {", "{\"a\":1}", 9},
      {"123abc", "123", 3},
      {"1.5.3", "1.5", 3},
      {"truex", "true", 4},
      {"\"s\"xyz", "\"s\"", 3},
      {"[1] [2]", "[1]", 3},
      {"null", "null", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto p = ParsePrefix(c.in);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(Compact(p->value), c.compact);
    EXPECT_EQ(p->end, c.end);
  }
  // Errors inside the first value still count.
  for (std::string_view bad : {"", "  ", "[1,", "01", "{\"a\" 1}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParsePrefix(bad));
  }
  // Canonicalize follows the same rule and leaves the text after the first value unread.
  EXPECT_EQ(Canon("{\"b\":1,\"a\":2} garbage{"), "{\"a\":2,\"b\":1}");
}

TEST(JsonWrite, StringEscapes) {
  struct Case {
    std::string in;
    std::string compact;  // Canonical writes strings the same way
    std::string html;
  };
  // U+2028 and U+2029 are escaped in both forms, while other valid characters beyond ASCII stay
  // raw. The row with control characters passes a length of 4, because its first byte is a NUL
  // that would otherwise end the string.
  const Case cases[] = {
      {"\"\\/", R"("\"\\/")", R"("\"\\/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")", R"("\u0000\u0001\u001f\u000b")"},
      {"\x7f", "\"\x7f\"", "\"\x7f\""},
      {"<a href='x'>&amp;</a>", "\"<a href='x'>&amp;</a>\"", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")", R"("\u2028|\u2029")"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"",
       "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      // Built in code with bytes that are not UTF-8: U+FFFD per byte, as the reader does.
      {"a\xFF"
       "b\xC0\x80\xE2\x80",
       "\"a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"",
       "\"a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {Cat({std::string(20, 'x'), "\"", std::string(20, 'y')}),
       Cat({"\"", std::string(20, 'x'), "\\\"", std::string(20, 'y'), "\""}),
       Cat({"\"", std::string(20, 'x'), "\\\"", std::string(20, 'y'), "\""})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const Value v = Value::String(c.in);
    EXPECT_EQ(Compact(v), c.compact);
    EXPECT_EQ(Canonical(v), c.compact);
    EXPECT_EQ(HtmlEscaped(v), c.html);
    // Names are written the same way.
    const Value obj = Value::Object().Add(c.in, Value());
    EXPECT_EQ(Compact(obj), Cat({"{", c.compact, ":null}"}));
    EXPECT_EQ(HtmlEscaped(obj), Cat({"{", c.html, ":null}"}));
    // What was written reads back as the repaired text.
    auto back = Parse(Compact(v));
    ASSERT_TRUE(back);
    // Compares the second output with the first, not with the input: for text holding a byte such
    // as 0xFF, what is read back has U+FFFD in its place and can no longer equal the input.
    EXPECT_EQ(Compact(*back), c.compact);
  }
}

TEST(JsonWrite, CanonicalForm) {
  struct Case {
    std::string_view in;
    std::string_view canonical;
  };
  // When a name repeats, the last value replaces the earlier one whole and objects are not merged:
  // {"a":{"y":1,"y":2},"a":{"x":1,"x":[]}} keeps only x, with []. Sorting applies at every depth,
  // while array elements keep their order. A name sorts before a longer one that starts with it,
  // so the empty name comes first and "a" precedes "a" with a NUL.
  const Case cases[] = {
      {" { \"b\" : 1 , \"a\" : { \"d\" : [ 3 , { \"z\" : 0 , \"y\" : 1 } ] , \"c\" : null } } ",
       R"({"a":{"c":null,"d":[3,{"y":1,"z":0}]},"b":1})"},
      // Repeated names: the last occurrence counts, at its sorted place.
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {R"({"b":0,"a":{"x":1},"c":true,"a":[2]})", R"({"a":[2],"b":0,"c":true})"},
      {R"({"a":{"y":1,"y":2},"a":{"x":1,"x":[]}})", R"({"a":{"x":[]}})"},
      {R"({"a":1,"a":2,"a":3})", R"({"a":3})"},
      // Sorted by the bytes of the names (code points), not by UTF-16 units: U+FFFD before U+1F600.
      {"{\"\xF0\x9F\x98\x80\":0,\"\xEF\xBF\xBD\":1,\"\xC3\xBF\":2,\"\xC3\xA9\":3,\"z\":4,\"a\\u0000\":5,"
       "\"a\":6,\"_\":7,\"B\":8,\"\":9}",
       "{\"\":9,\"B\":8,\"_\":7,\"a\":6,\"a\\u0000\":5,\"z\":4,\"\xC3\xA9\":3,\"\xC3\xBF\":2,\"\xEF\xBF\xBD\":1,"
       "\"\xF0\x9F\x98\x80\":0}"},
      // Names compare after escapes are resolved: '"' (0x22) sorts before '#', U+0001 before "\n".
      {R"({"#":2,"\"":1})", R"({"\"":1,"#":2})"},
      {R"({"\n":1,"\u0001":2})", R"({"\u0001":2,"\n":1})"},
      {R"({"\u00e9":1,"\u2028":2,"é":3})", "{\"\xC3\xA9\":3,\"\\u2028\":2}"},
      {R"({"\uD83D\uDE00":1,"\uFFFD":2})", "{\"\xEF\xBF\xBD\":2,\"\xF0\x9F\x98\x80\":1}"},
      // Numbers as written; the minimal escape set; slash, <, >, & and DEL raw.
      {R"({"n":1.50,"m":-0,"e":1E3})", R"({"e":1E3,"m":-0,"n":1.50})"},
      {R"("\/<>&\u007f\u00E9\u001F\u2029")", "\"/<>&\x7f\xC3\xA9\\u001f\\u2029\""},
      {"[\"\xE2\x80\xA8\"]", R"(["\u2028"])"},
      {R"([{"b":[{"d":1,"c":2}],"a":0},[]])", R"([{"a":0,"b":[{"c":2,"d":1}]},[]])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = Parse(c.in);
    ASSERT_TRUE(v) << v.error().Text();
    // This line writes from the parsed tree and the next one straight from the text; both have to
    // give the same bytes.
    EXPECT_EQ(Canonical(*v), c.canonical);
    EXPECT_EQ(Canon(c.in), c.canonical);
    // Idempotent, and both paths agree on their own output.
    EXPECT_EQ(Canon(c.canonical), c.canonical);
    auto again = Parse(c.canonical);
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(Canonical(*again), c.canonical);
  }
}

// Names made in code with bytes that are not UTF-8 are sorted and collapsed as they are written
// (U+FFFD), so that the output is its own canonical form.
TEST(JsonWrite, CanonicalOrdersRepairedNames) {
  // 0xFF and 0xFE both become U+FFFD, so they are one name and the later value, 3, wins. Sorting
  // the raw bytes instead would treat them as two names and place both after U+FFFE, whose bytes
  // are EF BF BE.
  const Value v = Value::Object()
                      .Add("\xFF", Value::Number("1"))
                      .Add("\xEF\xBF\xBE", Value::Number("2"))  // U+FFFE, after U+FFFD
                      .Add("\xFE", Value::Number("3"))
                      .Add("a", Value::Object().Add("\xC0", Value()).Add("0", Value()));
  const std::string want = Cat({"{\"a\":{\"0\":null,\"", kFFFD, "\":null},\"", kFFFD, "\":3,\"\xEF\xBF\xBE\":2}"});
  EXPECT_EQ(Canonical(v), want);
  EXPECT_EQ(Canon(want), want);
}

TEST(JsonWrite, CompactKeepsStoredOrderAndDuplicates) {
  auto v = Parse(R"({ "b":1, "a":[ 1.0, {"z":1,"y":2} ], "b":"x" })");
  ASSERT_TRUE(v);
  EXPECT_EQ(Compact(*v), R"({"b":1,"a":[1.0,{"z":1,"y":2}],"b":"x"})");
  // The two forms are equal here because the value has none of the characters that HtmlEscaped
  // treats differently.
  EXPECT_EQ(HtmlEscaped(*v), Compact(*v));
}

TEST(JsonValue, BuildersAndNumberLiterals) {
  Value body = Value::Object()
                   .Add("name", Value::String("a<b"))
                   .Add("n", Value::Number("1.50"))
                   .Add("list", Value::Array().Push(Value::Bool(true)).Push(Value()));
  EXPECT_EQ(Compact(body), R"({"name":"a<b","n":1.50,"list":[true,null]})");
  EXPECT_EQ(HtmlEscaped(body), R"({"name":"a\u003cb","n":1.50,"list":[true,null]})");

  // A literal that is not exactly one JSON number never reaches the output.
  for (std::string_view bad : {"", " 1", "1 ", "1,\"admin\":true", "01", "1.", "NaN", "0x1F", "--1", "1e"}) {
    SCOPED_TRACE(bad);
    // A bad literal turns into null without any error, so a caller that needs to know has to check
    // the result. Accepting "1,"admin":true" as it stands would add a member to the object being
    // written.
    EXPECT_TRUE(Value::Number(std::string(bad)).IsNull());
  }
  EXPECT_EQ(Value::Number("-0.5e-3").AsNumber(), "-0.5e-3");

  // Null grows into the container; other types are left alone.
  Value null_then_object;
  null_then_object.Add("a", Value());
  EXPECT_EQ(Compact(null_then_object), R"({"a":null})");
  Value null_then_array;
  null_then_array.Push(Value::Bool(false));
  EXPECT_EQ(Compact(null_then_array), "[false]");
  Value text = Value::String("x");
  // Both calls do nothing on a string, yet Add still returns something Push can be called on, so a
  // chain runs on without reporting the mismatch.
  text.Add("a", Value()).Push(Value());
  EXPECT_EQ(Compact(text), "\"x\"");
}

TEST(JsonValue, LookupsTakeTheLastMatch) {
  auto v = Parse(R"({"a":1,"A":2,"a":3,"B":"x","b":4,"s":"text","s2":5})");
  ASSERT_TRUE(v);
  // A failed lookup gives a null pointer, so this has to hold before the lines below follow the
  // result.
  ASSERT_NE(v->Find("a"), nullptr);
  EXPECT_EQ(v->Find("a")->AsNumber(), "3");
  EXPECT_EQ(v->Find("A")->AsNumber(), "2");
  EXPECT_EQ(v->Find("c"), nullptr);
  // FindFold ignores case and takes the last of all spellings: a, A and a hold 1, 2 and 3, so the
  // answer is 3, while the exact Find("A") above gives 2.
  EXPECT_EQ(v->FindFold("A")->AsNumber(), "3");
  EXPECT_EQ(v->FindFold("b")->AsNumber(), "4");
  EXPECT_EQ(v->StringOr("s"), "text");
  // The member exists but holds a number, and StringOr treats that like an absent one.
  EXPECT_EQ(v->StringOr("s2", "fallback"), "fallback");
  EXPECT_EQ(v->StringOr("missing", "fallback"), "fallback");
  auto arr = Parse(R"([{"a":1}])");
  ASSERT_TRUE(arr);
  // Looking up a name in an array gives null; the objects inside it are not searched.
  EXPECT_EQ(arr->Find("a"), nullptr);
}

// The starting values are markers: a field that still reads "before" was not written by the
// binder.
struct Record {
  std::string name = "before";
  bool active = false;
  Value extra = Value::String("before");
};

// Names are registered together with pointers into r, and Bind writes through them, so r has to
// outlive the call. It then holds the new values on success and its old ones on failure.
Result<void> BindRecord(std::string_view text, Record& r) {
  auto v = Parse(text);
  EXPECT_TRUE(v);
  Binder b;
  b.Text("name", &r.name).Boolean("active", &r.active).Any("extra", &r.extra);
  return b.Bind(*v);
}

TEST(JsonBind, BindsRecords) {
  struct Case {
    std::string_view in;
    std::string_view name;
    bool active;
    std::string_view extra;  // compact
  };
  // Names match without regard to case, unknown members are skipped, and the last match wins. A
  // null leaves text and boolean fields as they were, so "a" followed by null stays "a", but an
  // Any field stores the null itself. A null in place of the whole record acts like an empty
  // object.
  const Case cases[] = {
      {R"({"NAME":"x","Active":true,"eXtra":{"k":[1]}})", "x", true, R"({"k":[1]})"},
      {R"({"unknown":1,"name":"y"})", "y", false, R"("before")"},
      {R"({"name":null,"active":null})", "before", false, R"("before")"},
      {R"({"extra":null})", "before", false, "null"},
      {R"({"name":"a","Name":"b","active":true,"ACTIVE":false})", "b", false, R"("before")"},
      {R"({"name":"a","name":null})", "a", false, R"("before")"},
      {R"({"extra":1,"extra":[2]})", "before", false, "[2]"},
      {"null", "before", false, R"("before")"},
      {"{}", "before", false, R"("before")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Record r;
    auto res = BindRecord(c.in, r);
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(r.name, c.name);
    EXPECT_EQ(r.active, c.active);
    EXPECT_EQ(Compact(r.extra), c.extra);
  }
}

TEST(JsonBind, RejectsWrongTypesAndLeavesTheRecordAlone) {
  struct Case {
    std::string_view in;
    std::string_view error;
  };
  // Errors use the registered name, so "Active" is reported as active. Each occurrence is checked,
  // not just the last: a boolean for name fails even when a proper string follows.
  const Case cases[] = {
      {R"({"active":true,"name":1})", "json: cannot read number into field name"},
      {R"({"name":"x","Active":"yes"})", "json: cannot read string into field active"},
      {R"({"name":["x"]})", "json: cannot read array into field name"},
      {R"({"active":{}})", "json: cannot read object into field active"},
      {R"({"name":true,"name":"ok"})", "json: cannot read boolean into field name"},
      {"[1]", "json: cannot read array into a record"},
      {R"("s")", "json: cannot read string into a record"},
      {"1", "json: cannot read number into a record"},
      {"false", "json: cannot read boolean into a record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Record r;
    auto res = BindRecord(c.in, r);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Text(), c.error);
    EXPECT_EQ(r.name, "before");
    // In the first row a valid active comes before the bad name, and it must still be false
    // afterwards; fields may be written only once the whole record has passed.
    EXPECT_FALSE(r.active);
    EXPECT_EQ(Compact(r.extra), R"("before")");
  }
}

}  // namespace
}  // namespace varnolt::json
