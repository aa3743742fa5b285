// The window's small rules, each as a table: path cleaning, the query, the language pattern,
// trimming, content types, tokens.
#include <gtest/gtest.h>

#include <set>

#include "src/base/text.h"
#include "src/ui/content_type.h"
#include "src/ui/request_target.h"
#include "src/ui/text.h"
#include "src/ui/token.h"

namespace varnolt::ui {
namespace {

// A dot or a double dot counts only as a whole segment, so "/a/.b" stays as it is. Each ".."
// removes the segment before it and at the root removes nothing: "/api/x/../state/" loses x and
// the trailing slash and gives "/api/state".
TEST(Rules, CleanPath) {
  for (auto [in, out] : {std::pair{"", "/"},
                         {"/", "/"},
                         {"//", "/"},
                         {"/a/", "/a"},
                         {"//a//b", "/a/b"},
                         {"/./a/.", "/a"},
                         {"/a/../b", "/b"},
                         {"/../../a", "/a"},
                         {"a/b", "/a/b"},
                         {"/api/x/../state/", "/api/state"},
                         {"/a/b/..", "/a"},
                         {"/..", "/"},
                         {"/a/.b", "/a/.b"},
                         {"/a/..b", "/a/..b"}}) {
    EXPECT_EQ(CleanPath(in), out) << "path " << in;
  }
}

// The path comes back decoded but the query stays raw, because an escaped "&" or "=" decoded
// before the query is split would turn into a separator.
TEST(Rules, TargetIsSplitAndDecoded) {
  auto t = ParseTarget("/%61pp.js?t=x%2By&u");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "/app.js");
  EXPECT_EQ(t->query, "t=x%2By&u");
  EXPECT_EQ(t->authority, "");

  auto absolute = ParseTarget("HTTP://127.0.0.1:9/a?b");
  ASSERT_TRUE(absolute);
  EXPECT_EQ(absolute->authority, "127.0.0.1:9");
  EXPECT_EQ(absolute->path, "/a");
  EXPECT_EQ(absolute->query, "b");

  // A percent sign needs two hex digits after it, and a target without a scheme must begin with a
  // slash.
  for (const char* bad : {"", "*", "app.js", "/%zz", "/%4", "/a%", "ftp://h/x"}) {
    EXPECT_FALSE(ParseTarget(bad)) << "target " << bad;
  }
}

// Names are decoded as well as values, so "%74" matches t. A pair with a bad escape or a semicolon
// is skipped and the search goes on. An absent name and an empty value both give "", so a caller
// can't tell them apart.
TEST(Rules, QueryValueTakesTheFirstDecodableValue) {
  for (auto [query, value] : {std::pair{"t=abc", "abc"},
                              {"x=1&t=abc", "abc"},
                              {"t=a&t=b", "a"},
                              {"t=a+b%21", "a b!"},
                              {"t", ""},
                              {"", ""},
                              {"tt=1", ""},
                              {"t=%zz&t=ok", "ok"},
                              {"t=a;b&t=ok", "ok"},
                              {"%74=enc", "enc"}}) {
    EXPECT_EQ(QueryValue(query, "t"), value) << "query " << query;
  }
}

TEST(Rules, LanguagePattern) {
  for (const char* good : {"en", "hi", "fil", "pt-BR", "zh-Hant", "zh-Hant-TW", "sr-Latn-RS", "en-12345678"}) {
    EXPECT_TRUE(IsLanguageCode(good)) << good;
  }
  // "é" is two bytes in UTF-8, so a length check alone would let it through. "en\n" catches a
  // match that stops before a final newline.
  for (const char* bad : {"", "e", "HI", "Hindi", "engl", "en-", "en-a", "en-123456789", "en-US-x-y", "en_US",
                          "en-US-POSIX-x", " en", "en\n", "é"}) {
    EXPECT_FALSE(IsLanguageCode(bad)) << bad;
  }
}

TEST(Rules, TrimSpaceRemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(base::TrimSpace(" \t\r\n hi \xC2\xA0\xE3\x80\x80"), "hi");
  // The literal is split because a hex escape takes in every hex digit that follows, and the C
  // would become part of it.
  EXPECT_EQ(base::TrimSpace("\xE2\x80\xA8"
                            "C 7"
                            "\xE2\x80\x89"),
            "C 7");
  EXPECT_EQ(base::TrimSpace("\xC2\xA0"), "");
  // © shares its first byte, C2, with the no-break space, so trimming has to compare whole
  // characters.
  EXPECT_EQ(base::TrimSpace("a\xC2\xA9"), "a\xC2\xA9");  // ©, not a space
}

// A dot in a directory name is no extension, so "dir.js/file" gets the fallback type.
TEST(Rules, ContentTypeByLastExtensionInLowerCase) {
  for (auto [name, type] : {std::pair{"app.js", "text/javascript; charset=utf-8"},
                            {"a/b/STYLE.CSS", "text/css; charset=utf-8"},
                            {"i18n.json", "application/json; charset=utf-8"},
                            {"x.tar.woff2", "font/woff2"},
                            {"icon.ico", "image/x-icon"},
                            {"notes.txt", "text/plain; charset=utf-8"},
                            {"page.html", "text/html; charset=utf-8"},
                            {"README", "application/octet-stream"},
                            {"dir.js/file", "application/octet-stream"},
                            {"blob.bin", "application/octet-stream"}}) {
    EXPECT_EQ(ContentTypeFor(name), type) << name;
  }
}

TEST(Rules, TokensAreUrlSafeOfTheRightLengthAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto t = RandomToken(kTokenBytes);
    ASSERT_TRUE(t);
    ASSERT_EQ(t->size(), 32u);
    ASSERT_EQ(t->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    // The set drops duplicates, so a repeated token leaves fewer than 50 entries.
    seen.insert(*t);
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(RandomToken(kNonceBytes)->size(), 22u);
}

TEST(Rules, TokenMatchesOnlyTheWholeToken) {
  const std::string token = "abcdefghijklmnopqrstuvwxyz012345";
  EXPECT_TRUE(TokenMatches(token, token));
  // The 31 and 33 character cases catch a comparison that stops at the shorter length; the others
  // differ only in the first or last character.
  for (const std::string& other :
       {std::string(""), token.substr(0, 31), token + "6", "X" + token.substr(1), token.substr(0, 31) + "X"}) {
    EXPECT_FALSE(TokenMatches(token, other)) << other;
  }
}

}  // namespace
}  // namespace varnolt::ui
