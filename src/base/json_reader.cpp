// The reader. One grammar, written once as a template over a sink that receives what was read:
// ValueSink builds a Value (Parse, ParsePrefix), CanonicalSink writes the canonical form straight
// from the text (Canonicalize) without building a tree, and CheckSink only checks (number literals).
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/ascii.h"
#include "src/base/json.h"
#include "src/base/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace varnolt::json {
namespace {

using Byte = unsigned char;

bool IsDigit(Byte c) { return c >= '0' && c <= '9'; }

// The bytes a string can hold as they are and that need no second look: printable ASCII and DEL,
// without the quotation mark and the backslash.
constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return t;
}();

// The first byte at or after p that is not plain (or end). Strings are most of a document's bytes,
// so this looks at 16 (or 8) bytes per step.
const Byte* SkipPlain(const Byte* p, const Byte* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compare: bytes >= 0x80 are negative, so one test finds controls and non-ASCII.
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)), _mm_cmplt_epi8(x, space));
    const int mask = _mm_movemask_epi8(special);
    if (mask != 0) return p + std::countr_zero(static_cast<unsigned>(mask));
    p += 16;
  }
#else
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHigh = 0x8080808080808080u;
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const std::uint64_t q = w ^ (kOnes * '"');
    const std::uint64_t b = w ^ (kOnes * '\\');
    // The lowest flagged byte of each test is exact, which is all we use.
    const std::uint64_t special = ((q - kOnes) & ~q) | ((b - kOnes) & ~b) | ((w - kOnes * 0x20) & ~w) | w;
    const std::uint64_t m = special & kHigh;
    if (m != 0) {
      if constexpr (std::endian::native == std::endian::little) return p + (std::countr_zero(m) >> 3);
      break;
    }
    p += 8;
  }
#endif
  while (p != end && kPlain[*p]) ++p;
  return p;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    const char b[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    const char b[3] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  } else {
    const char b[4] = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                       static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 4);
  }
}

constexpr char32_t kReplacement = 0xFFFD;

// A byte as an error text may show it: outside input must not put control bytes into a log line.
std::string ShowByte(Byte c) {
  if (c > 0x20 && c < 0x7F) return fmt::format("'{}'", static_cast<char>(c));
  return fmt::format("0x{:02x}", c);
}

// Sink events, in the order the reader sends them:
//   Null() Bool(b) Number(literal) String(text, plain)
//   BeginArray() [value (Comma() value)*] EndArray()
//   BeginObject() [Name(text, plain) value EndMember() (Comma() ...)*] EndObject()
// text is the string after escape resolution and UTF-8 repair; it may point into the input or
// into the reader's scratch and is valid only during the call. plain says that it holds no
// character Compact or Canonical would escape (see detail::AppendQuoted), so it can be copied.
template <class Sink>
class Reader {
 public:
  Reader(std::string_view text, Sink& sink)
      : begin_(reinterpret_cast<const Byte*>(text.data())), p_(begin_), end_(begin_ + text.size()), sink_(sink) {}

  // Reads the first value after optional white space; on success Offset() is just after it.
  bool ReadFirst() {
    SkipSpace();
    return ReadValue(0);
  }

  // Reads exactly one value with optional white space around it.
  bool ReadAll() {
    if (!ReadFirst()) return false;
    SkipSpace();
    if (p_ != end_) return Fail("unexpected content after the value", p_);
    return true;
  }

  // A number literal and nothing else.
  bool ReadNumberOnly() {
    if (p_ == end_ || !(*p_ == '-' || IsDigit(*p_))) return false;
    return ReadNumber() && p_ == end_;
  }

  std::size_t Offset() const { return static_cast<std::size_t>(p_ - begin_); }
  Error TakeError() { return Error(fmt::format("json: {} at offset {}", what_, where_)); }

 private:
  bool Fail(std::string what, const Byte* at) {
    what_ = std::move(what);
    where_ = static_cast<std::size_t>(at - begin_);
    return false;
  }
  bool FailEnd() { return Fail("unexpected end of input", end_); }
  bool FailByte(const Byte* at) { return Fail("invalid character " + ShowByte(*at), at); }

  void SkipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool ReadValue(std::size_t depth) {
    if (p_ == end_) return FailEnd();
    switch (*p_) {
      case '"':
        return ReadString(false);
      case '{':
        return ReadObject(depth + 1);
      case '[':
        return ReadArray(depth + 1);
      case 't':
        if (!ReadWord("true")) return false;
        sink_.Bool(true);
        return true;
      case 'f':
        if (!ReadWord("false")) return false;
        sink_.Bool(false);
        return true;
      case 'n':
        if (!ReadWord("null")) return false;
        sink_.Null();
        return true;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        return ReadNumber();
      default:
        return FailByte(p_);
    }
  }

  bool ReadWord(std::string_view word) {
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (p_ + i == end_) return FailEnd();
      if (p_[i] != static_cast<Byte>(word[i])) return FailByte(p_ + i);
    }
    p_ += word.size();
    return true;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, kept as written.
  bool ReadNumber() {
    const Byte* start = p_;
    if (*p_ == '-' && ++p_ == end_) return FailEnd();
    if (*p_ == '0') {
      ++p_;
      if (p_ != end_ && IsDigit(*p_)) return Fail("leading zero in number", p_);
    } else if (IsDigit(*p_)) {
      while (++p_ != end_ && IsDigit(*p_)) {
      }
    } else {
      return FailByte(p_);
    }
    if (p_ != end_ && *p_ == '.') {
      if (++p_ == end_) return FailEnd();
      if (!IsDigit(*p_)) return FailByte(p_);
      while (++p_ != end_ && IsDigit(*p_)) {
      }
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      if (++p_ == end_) return FailEnd();
      if ((*p_ == '+' || *p_ == '-') && ++p_ == end_) return FailEnd();
      if (!IsDigit(*p_)) return FailByte(p_);
      while (++p_ != end_ && IsDigit(*p_)) {
      }
    }
    sink_.Number(std::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start)));
    return true;
  }

  bool ReadArray(std::size_t depth) {
    if (depth > kMaxDepth) return Fail(fmt::format("nesting deeper than {}", kMaxDepth), p_);
    ++p_;
    sink_.BeginArray();
    SkipSpace();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      sink_.EndArray();
      return true;
    }
    for (;;) {
      if (!ReadValue(depth)) return false;
      SkipSpace();
      if (p_ == end_) return FailEnd();
      if (*p_ == ']') {
        ++p_;
        sink_.EndArray();
        return true;
      }
      if (*p_ != ',') return FailByte(p_);
      ++p_;
      sink_.Comma();
      SkipSpace();
    }
  }

  bool ReadObject(std::size_t depth) {
    if (depth > kMaxDepth) return Fail(fmt::format("nesting deeper than {}", kMaxDepth), p_);
    ++p_;
    sink_.BeginObject();
    SkipSpace();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      sink_.EndObject();
      return true;
    }
    for (;;) {
      if (p_ == end_) return FailEnd();
      if (*p_ != '"') return FailByte(p_);
      if (!ReadString(true)) return false;
      SkipSpace();
      if (p_ == end_) return FailEnd();
      if (*p_ != ':') return FailByte(p_);
      ++p_;
      SkipSpace();
      if (!ReadValue(depth)) return false;
      sink_.EndMember();
      SkipSpace();
      if (p_ == end_) return FailEnd();
      if (*p_ == '}') {
        ++p_;
        sink_.EndObject();
        return true;
      }
      if (*p_ != ',') return FailByte(p_);
      ++p_;
      sink_.Comma();
      SkipSpace();
    }
  }

  void Emit(std::string_view text, bool plain, bool name) {
    if (name) {
      sink_.Name(text, plain);
    } else {
      sink_.String(text, plain);
    }
  }

  // p_ is at the opening quotation mark. Most strings have no escapes and valid UTF-8: they are
  // handed over as a view of the input. The first escape or bad byte switches to decoding into
  // scratch_.
  bool ReadString(bool name) {
    const Byte* start = ++p_;
    bool plain = true;
    for (;;) {
      p_ = SkipPlain(p_, end_);
      if (p_ == end_) return FailEnd();
      const Byte c = *p_;
      if (c == '"') {
        Emit(View(start, p_), plain, name);
        ++p_;
        return true;
      }
      if (c == '\\') break;
      if (c < 0x20) return Fail(fmt::format("control character 0x{:02x} in string", c), p_);
      char32_t cp;
      const std::size_t n = base::DecodeUtf8(p_, end_, cp);
      if (n == 0) break;
      if (cp == 0x2028 || cp == 0x2029) plain = false;  // written as escapes
      p_ += n;
    }

    std::string& s = scratch_;
    s.assign(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start));
    const Byte* run = p_;  // bytes from run to p_ are copied as they are
    for (;;) {
      p_ = SkipPlain(p_, end_);
      if (p_ == end_) return FailEnd();
      const Byte c = *p_;
      if (c >= 0x80) {
        char32_t cp;
        const std::size_t n = base::DecodeUtf8(p_, end_, cp);
        if (n != 0) {
          p_ += n;
          continue;
        }
        // One U+FFFD per byte that starts no well-formed sequence; the next byte starts afresh.
        s.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
        AppendUtf8(s, kReplacement);
        run = ++p_;
        continue;
      }
      s.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
      if (c == '"') {
        Emit(s, false, name);
        ++p_;
        return true;
      }
      if (c != '\\') return Fail(fmt::format("control character 0x{:02x} in string", c), p_);
      if (!ReadEscape(s)) return false;
      run = p_;
    }
  }

  // Four hex digits at p_ (advanced past them).
  bool ReadHex4(char32_t& u) {
    u = 0;
    for (int i = 0; i < 4; ++i, ++p_) {
      if (p_ == end_) return FailEnd();
      const int h = base::HexValue(static_cast<char>(*p_));
      if (h < 0) return Fail("invalid hex digit " + ShowByte(*p_) + " in \\u escape", p_);
      u = (u << 4) | static_cast<char32_t>(h);
    }
    return true;
  }

  // p_ is at a backslash; appends what the escape stands for.
  bool ReadEscape(std::string& s) {
    if (++p_ == end_) return FailEnd();
    char simple = 0;
    switch (*p_) {
      case '"':
        simple = '"';
        break;
      case '\\':
        simple = '\\';
        break;
      case '/':
        simple = '/';
        break;
      case 'b':
        simple = '\b';
        break;
      case 'f':
        simple = '\f';
        break;
      case 'n':
        simple = '\n';
        break;
      case 'r':
        simple = '\r';
        break;
      case 't':
        simple = '\t';
        break;
      case 'u':
        break;
      default:
        return Fail("invalid escape " + ShowByte(*p_), p_);
    }
    ++p_;
    if (simple != 0) {
      s.push_back(simple);
      return true;
    }
    char32_t u;
    if (!ReadHex4(u)) return false;
    if (u >= 0xD800 && u <= 0xDBFF) {
      // Pairs only with a low-surrogate escape right after it. Anything else is read normally
      // afterwards (it may itself be a high surrogate that starts a pair).
      char32_t lo = 0;
      if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
        for (int i = 2; i < 6; ++i) {
          const int h = base::HexValue(static_cast<char>(p_[i]));
          if (h < 0) {
            lo = 0;
            break;
          }
          lo = (lo << 4) | static_cast<char32_t>(h);
        }
      }
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        p_ += 6;
        AppendUtf8(s, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
      } else {
        AppendUtf8(s, kReplacement);
      }
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      AppendUtf8(s, kReplacement);
    } else {
      AppendUtf8(s, u);
    }
    return true;
  }

  static std::string_view View(const Byte* a, const Byte* b) {
    return {reinterpret_cast<const char*>(a), static_cast<std::size_t>(b - a)};
  }

  const Byte* const begin_;
  const Byte* p_;
  const Byte* const end_;
  Sink& sink_;
  std::string scratch_;
  std::string what_;
  std::size_t where_ = 0;
};

// Builds the Value. Open arrays and objects wait on a stack; a finished value goes into the
// innermost open one, an object taking it under the latest name that Name() pushed.
class ValueSink {
 public:
  void Null() { Put(Value()); }
  void Bool(bool b) { Put(Value::Bool(b)); }
  void Number(std::string_view literal) { Put(Value::Number(std::string(literal))); }
  void String(std::string_view text, bool) { Put(Value::String(std::string(text))); }
  void Name(std::string_view text, bool) { names_.emplace_back(text); }
  void EndMember() {}
  void Comma() {}
  void BeginArray() { open_.push_back(Value::Array()); }
  void BeginObject() { open_.push_back(Value::Object()); }
  void EndArray() { Close(); }
  void EndObject() { Close(); }

  Value Take() { return std::move(root_); }

 private:
  void Close() {
    Value v = std::move(open_.back());
    open_.pop_back();
    Put(std::move(v));
  }
  void Put(Value v) {
    if (open_.empty()) {
      root_ = std::move(v);
    } else if (open_.back().IsArray()) {
      open_.back().Push(std::move(v));
    } else {
      open_.back().Add(std::move(names_.back()), std::move(v));
      names_.pop_back();
    }
  }

  std::vector<Value> open_;
  std::vector<std::string> names_;
  Value root_;
};

// Output written through a pointer: std::string::push_back per byte does not inline well.
class OutBuffer {
 public:
  explicit OutBuffer(std::size_t capacity) { buf_.resize(std::max<std::size_t>(capacity, 64)); }

  char* Grab(std::size_t n) {
    if (buf_.size() - len_ < n) [[unlikely]]
      Grow(n);
    char* p = buf_.data() + len_;
    len_ += n;
    return p;
  }
  void Put(char c) { *Grab(1) = c; }
  void Append(std::string_view s) { std::memcpy(Grab(s.size()), s.data(), s.size()); }

  std::size_t Size() const { return len_; }
  const char* Data() const { return buf_.data(); }
  void Truncate(std::size_t n) { len_ = n; }
  std::string Take() {
    buf_.resize(len_);
    return std::move(buf_);
  }

 private:
  [[gnu::noinline]] void Grow(std::size_t n) { buf_.resize(std::max(buf_.size() * 2, len_ + n)); }

  std::string buf_;
  std::size_t len_ = 0;
};

// The first 8 bytes of a name as a number that orders like the bytes (zero-padded).
std::uint64_t NameKey(std::string_view s) {
  unsigned char b[8] = {};
  std::memcpy(b, s.data(), std::min<std::size_t>(s.size(), 8));
  std::uint64_t k = 0;
  for (unsigned char c : b) k = (k << 8) | c;
  return k;
}

// Writes the canonical form while reading. Arrays and values go out as they come. An object's
// members go out in document order too, each remembered by where it lies in the output; when the
// object closes, members that are out of order or repeated are rearranged in one pass (so only
// objects that need it cost a copy).
class CanonicalSink {
 public:
  explicit CanonicalSink(std::size_t capacity) : out_(capacity) {}

  void Null() { out_.Append("null"); }
  void Bool(bool b) { out_.Append(b ? std::string_view("true") : std::string_view("false")); }
  void Number(std::string_view literal) { out_.Append(literal); }
  void String(std::string_view text, bool plain) { AppendString(text, plain); }
  void Comma() { out_.Put(','); }
  void BeginArray() { out_.Put('['); }
  void EndArray() { out_.Put(']'); }

  void BeginObject() {
    out_.Put('{');
    frames_.push_back({out_.Size(), members_.size(), names_.size()});
  }

  void Name(std::string_view text, bool plain) {
    Member m;
    m.begin = out_.Size();
    AppendString(text, plain);
    if (plain) {
      m.in_out = true;  // the written name equals the read name
      m.name = m.begin + 1;
    } else {
      m.in_out = false;
      m.name = names_.size();
      names_.append(text);
    }
    m.size = text.size();
    m.key = NameKey(text);
    out_.Put(':');
    members_.push_back(m);
  }

  void EndMember() { members_.back().end = out_.Size(); }

  void EndObject() {
    const Frame f = frames_.back();
    frames_.pop_back();
    const std::size_t n = members_.size() - f.first_member;
    const Member* ms = members_.data() + f.first_member;
    for (std::size_t i = 1; i < n; ++i) {
      if (Compare(ms[i - 1], ms[i]) >= 0) {
        Rearrange(f, n);
        break;
      }
    }
    members_.resize(f.first_member);
    names_.resize(f.first_name);
    out_.Put('}');
  }

  std::string Take() { return out_.Take(); }

 private:
  struct Member {
    std::size_t begin;  // the output offset of the name's opening quotation mark
    std::size_t end;    // the output offset just after the value
    std::size_t name;   // where the read name lies, in out_ or in names_
    std::size_t size;
    std::uint64_t key;  // NameKey of the name
    bool in_out;
  };
  struct Frame {
    std::size_t body;  // the output offset just after '{'
    std::size_t first_member;
    std::size_t first_name;
  };

  void AppendString(std::string_view text, bool plain) {
    if (plain) {
      char* p = out_.Grab(text.size() + 2);
      p[0] = '"';
      std::memcpy(p + 1, text.data(), text.size());
      p[text.size() + 1] = '"';
    } else {
      quoted_.clear();
      detail::AppendQuoted(quoted_, text, false);
      out_.Append(quoted_);
    }
  }

  // Byte order of the names, as the sign of the result.
  int Compare(const Member& a, const Member& b) const {
    if (a.key != b.key) return a.key < b.key ? -1 : 1;
    // Equal first 8 bytes: when both are that short, the shorter is a prefix of the other.
    if (a.size <= 8 && b.size <= 8) return a.size < b.size ? -1 : (a.size > b.size ? 1 : 0);
    return NameOf(a).compare(NameOf(b));
  }

  std::string_view NameOf(const Member& m) const { return {(m.in_out ? out_.Data() : names_.data()) + m.name, m.size}; }

  void Rearrange(const Frame& f, std::size_t n) {
    const Member* ms = members_.data() + f.first_member;
    order_.resize(n);
    for (std::size_t i = 0; i < n; ++i) order_[i] = i;
    // A stable order: the last of a run of equal names is the one that counts.
    auto less = [&](std::size_t a, std::size_t b) {
      const int c = Compare(ms[a], ms[b]);
      return c < 0 || (c == 0 && a < b);
    };
    if (n <= 16) {
      for (std::size_t i = 1; i < n; ++i) {
        const std::size_t x = order_[i];
        std::size_t j = i;
        for (; j > 0 && less(x, order_[j - 1]); --j) order_[j] = order_[j - 1];
        order_[j] = x;
      }
    } else {
      std::sort(order_.begin(), order_.end(), less);
    }
    // Find the repeats while the names still lie in out_.
    keep_.assign(n, 1);
    for (std::size_t k = 0; k + 1 < n; ++k) keep_[k] = Compare(ms[order_[k]], ms[order_[k + 1]]) != 0 ? 1 : 0;

    held_.assign(out_.Data() + f.body, out_.Size() - f.body);
    out_.Truncate(f.body);
    bool first = true;
    for (std::size_t k = 0; k < n; ++k) {
      if (!keep_[k]) continue;
      const Member& m = ms[order_[k]];
      if (!first) out_.Put(',');
      first = false;
      out_.Append(std::string_view(held_).substr(m.begin - f.body, m.end - m.begin));
    }
  }

  OutBuffer out_;
  std::vector<Frame> frames_;
  std::vector<Member> members_;  // of all open objects, innermost last
  std::string names_;            // read names that differ from their written form
  std::vector<std::size_t> order_;
  std::vector<unsigned char> keep_;  // 1: the member is written
  std::string held_;
  std::string quoted_;
};

// Reads and keeps nothing.
struct CheckSink {
  void Null() {}
  void Bool(bool) {}
  void Number(std::string_view) {}
  void String(std::string_view, bool) {}
  void Name(std::string_view, bool) {}
  void EndMember() {}
  void Comma() {}
  void BeginArray() {}
  void EndArray() {}
  void BeginObject() {}
  void EndObject() {}
};

}  // namespace

Result<Value> Parse(std::string_view text) {
  ValueSink sink;
  Reader<ValueSink> reader(text, sink);
  if (!reader.ReadAll()) return Fail(reader.TakeError());
  return sink.Take();
}

Result<Prefix> ParsePrefix(std::string_view text) {
  ValueSink sink;
  Reader<ValueSink> reader(text, sink);
  if (!reader.ReadFirst()) return Fail(reader.TakeError());
  return Prefix{sink.Take(), reader.Offset()};
}

Result<std::string> Canonicalize(std::string_view text) {
  CanonicalSink sink(text.size() + text.size() / 8);
  Reader<CanonicalSink> reader(text, sink);
  if (!reader.ReadFirst()) return Fail(reader.TakeError());
  return sink.Take();
}

namespace detail {

bool IsNumberLiteral(std::string_view literal) {
  CheckSink sink;
  return Reader<CheckSink>(literal, sink).ReadNumberOnly();
}

}  // namespace detail

Value Value::Bool(bool b) {
  Value v;
  v.type_ = Type::kBool;
  v.bool_ = b;
  return v;
}

Value Value::Number(std::string literal) {
  Value v;
  if (detail::IsNumberLiteral(literal)) {
    v.type_ = Type::kNumber;
    v.text_ = std::move(literal);
  }
  return v;
}

Value Value::String(std::string utf8) {
  Value v;
  v.type_ = Type::kString;
  v.text_ = std::move(utf8);
  return v;
}

Value Value::Array() { return Array(std::vector<Value>{}); }
Value Value::Object() { return Object(std::vector<Member>{}); }

Value Value::Array(std::vector<Value> items) {
  Value v;
  v.type_ = Type::kArray;
  v.items_ = std::move(items);
  return v;
}

Value Value::Object(std::vector<Member> members) {
  Value v;
  v.type_ = Type::kObject;
  v.members_ = std::move(members);
  return v;
}

}  // namespace varnolt::json
