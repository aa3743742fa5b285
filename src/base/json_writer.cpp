// The writers. Compact and Canonical share one string form; HtmlEscaped adds <, > and &.
// Canonical differs from Compact only in the members of objects: sorted by the bytes of their
// names, each name once (its last occurrence).
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/json.h"
#include "src/base/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace varnolt::json {
namespace {

using Byte = unsigned char;

// The first byte at or after p that may need an escape or a UTF-8 check (or end).
template <bool kHtml>
const Byte* SkipRaw(const Byte* p, const Byte* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compare: bytes >= 0x80 are negative, so one test finds controls and non-ASCII.
    __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)), _mm_cmplt_epi8(x, space));
    if constexpr (kHtml) {
      special = _mm_or_si128(special, _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('<')),
                                                   _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('>')),
                                                                _mm_cmpeq_epi8(x, _mm_set1_epi8('&')))));
    }
    const int mask = _mm_movemask_epi8(special);
    if (mask != 0) return p + std::countr_zero(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  for (; p != end; ++p) {
    const Byte c = *p;
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
    if (kHtml && (c == '<' || c == '>' || c == '&')) break;
  }
  return p;
}

void AppendEscape(std::string& out, Byte c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    default: {
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, 6);
    }
  }
}

template <bool kHtml>
void AppendQuotedAs(std::string& out, std::string_view s) {
  const Byte* p = reinterpret_cast<const Byte*>(s.data());
  const Byte* const end = p + s.size();
  const Byte* run = p;  // bytes from run to p go out as they are
  out.push_back('"');
  for (;;) {
    p = SkipRaw<kHtml>(p, end);
    if (p == end) break;
    if (*p >= 0x80) {
      char32_t cp;
      const std::size_t n = base::DecodeUtf8(p, end, cp);
      if (n != 0 && cp != 0x2028 && cp != 0x2029) {
        p += n;
        continue;
      }
      out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
      if (n == 0) {
        out.append("\xEF\xBF\xBD");  // U+FFFD for this one byte
        ++p;
      } else {
        out.append(cp == 0x2028 ? "\\u2028" : "\\u2029");
        p += n;
      }
    } else {
      out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
      AppendEscape(out, *p);
      ++p;
    }
    run = p;
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
  out.push_back('"');
}

// Whether s is all well-formed UTF-8 (the reader's strings always are).
bool IsUtf8(std::string_view s) {
  const Byte* p = reinterpret_cast<const Byte*>(s.data());
  const Byte* const end = p + s.size();
  while (p != end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    char32_t cp;
    const std::size_t n = base::DecodeUtf8(p, end, cp);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

// s with U+FFFD for each byte that is not part of well-formed UTF-8, as the reader does.
std::string RepairUtf8(std::string_view s) {
  std::string out;
  const Byte* p = reinterpret_cast<const Byte*>(s.data());
  const Byte* const end = p + s.size();
  while (p != end) {
    char32_t cp;
    const std::size_t n = base::DecodeUtf8(p, end, cp);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      ++p;
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    }
  }
  return out;
}

class Writer {
 public:
  enum class Form { kCompact, kCanonical, kHtml };
  explicit Writer(Form form) : form_(form) {}

  std::string Write(const Value& v) {
    Put(v);
    return std::move(out_);
  }

 private:
  void PutString(std::string_view s) {
    if (form_ == Form::kHtml) {
      AppendQuotedAs<true>(out_, s);
    } else {
      AppendQuotedAs<false>(out_, s);
    }
  }

  void Put(const Value& v) {
    switch (v.GetType()) {
      case Type::kNull:
        out_.append("null");
        return;
      case Type::kBool:
        out_.append(v.AsBool() ? "true" : "false");
        return;
      case Type::kNumber:
        out_.append(v.AsNumber());
        return;
      case Type::kString:
        PutString(v.AsString());
        return;
      case Type::kArray: {
        out_.push_back('[');
        bool first = true;
        for (const Value& item : v.Items()) {
          if (!first) out_.push_back(',');
          first = false;
          Put(item);
        }
        out_.push_back(']');
        return;
      }
      case Type::kObject:
        out_.push_back('{');
        if (form_ == Form::kCanonical) {
          PutSorted(v.Members());
        } else {
          bool first = true;
          for (const Member& m : v.Members()) {
            if (!first) out_.push_back(',');
            first = false;
            PutMember(m);
          }
        }
        out_.push_back('}');
        return;
    }
  }

  void PutMember(const Member& m) {
    PutString(m.name);
    out_.push_back(':');
    Put(m.value);
  }

  void PutSorted(const std::vector<Member>& members) {
    // sorted_ is shared by all depths: this object's entries are [base, base + n).
    const std::size_t base = sorted_.size();
    const std::size_t n = members.size();
    for (const Member& m : members) {
      // Names made in code may hold bytes that are written as U+FFFD: sort and collapse by the
      // name as written, or the output would not be its own canonical form.
      if (IsUtf8(m.name)) {
        sorted_.push_back({&m, {}, false});
      } else {
        sorted_.push_back({&m, RepairUtf8(m.name), true});
      }
    }
    // Members lie in document order in memory, so the address breaks ties by position and the
    // last of a run of equal names is the one that counts.
    auto less = [](const Entry& a, const Entry& b) {
      const int c = a.Name().compare(b.Name());
      return c < 0 || (c == 0 && a.member < b.member);
    };
    auto first = sorted_.begin() + static_cast<std::ptrdiff_t>(base);
    if (!std::is_sorted(first, sorted_.end(), less)) std::sort(first, sorted_.end(), less);
    bool first_out = true;
    for (std::size_t k = base; k < base + n; ++k) {
      if (k + 1 < base + n && sorted_[k + 1].Name() == sorted_[k].Name()) continue;
      if (!first_out) out_.push_back(',');
      first_out = false;
      // Copied out: writing the value may grow sorted_.
      const Member& m = *sorted_[k].member;
      PutString(sorted_[k].repaired ? std::string_view(sorted_[k].fixed) : std::string_view(m.name));
      out_.push_back(':');
      Put(m.value);
    }
    sorted_.resize(base);
  }

  struct Entry {
    const Member* member;
    std::string fixed;  // the repaired name, when repaired
    bool repaired;
    std::string_view Name() const { return repaired ? std::string_view(fixed) : std::string_view(member->name); }
  };

  Form form_;
  std::string out_;
  std::vector<Entry> sorted_;
};

}  // namespace

namespace detail {

void AppendQuoted(std::string& out, std::string_view s, bool html) {
  if (html) {
    AppendQuotedAs<true>(out, s);
  } else {
    AppendQuotedAs<false>(out, s);
  }
}

}  // namespace detail

std::string Compact(const Value& v) { return Writer(Writer::Form::kCompact).Write(v); }
std::string Canonical(const Value& v) { return Writer(Writer::Form::kCanonical).Write(v); }
std::string HtmlEscaped(const Value& v) { return Writer(Writer::Form::kHtml).Write(v); }

}  // namespace varnolt::json
