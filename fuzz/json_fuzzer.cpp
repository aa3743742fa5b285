// Feeds arbitrary bytes to the JSON reader and checks what must hold for every input:
// the direct canonical path and the tree path agree, the canonical form is a fixed point and
// reads back, every writer's output reads back to the same canonical form, and error texts
// carry no raw bytes of the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/base/json.h"

namespace {

using namespace varnolt::json;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "json_fuzzer: %s\n", what);
    std::abort();
  }
}

void CheckErrorText(const varnolt::Error& e) {
  const std::string& t = e.Text();
  Check(t.rfind("json: ", 0) == 0, "error text without the package name");
  Check(t.find(" at offset ") != std::string::npos, "error text without an offset");
  for (char c : t) Check(c >= 0x20 && c < 0x7F, "error text with a byte that is not printable ASCII");
}

// out reads back and its canonical form is canonical.
void CheckReadsBackAs(const std::string& out, const std::string& canonical, const char* what) {
  auto back = Parse(out);
  Check(back.has_value(), what);
  Check(Canonical(*back) == canonical, what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto whole = Parse(text);
  auto prefix = ParsePrefix(text);
  auto canon = Canonicalize(text);
  Check(prefix.has_value() == canon.has_value(), "ParsePrefix and Canonicalize disagree");
  if (!prefix) {
    Check(!whole.has_value(), "Parse reads what ParsePrefix rejects");
    Check(prefix.error().Text() == canon.error().Text(), "different errors for the same first value");
    CheckErrorText(prefix.error());
    CheckErrorText(whole.error());
    return 0;
  }
  Check(prefix->end <= size, "prefix end past the input");
  if (whole) {
    Check(Compact(*whole) == Compact(prefix->value), "Parse and ParsePrefix read different values");
  } else {
    CheckErrorText(whole.error());
  }

  const std::string canonical = Canonical(prefix->value);
  Check(*canon == canonical, "Canonicalize differs from Canonical(ParsePrefix)");
  auto twice = Canonicalize(canonical);
  Check(twice.has_value() && *twice == canonical, "canonical form is not a fixed point");
  CheckReadsBackAs(canonical, canonical, "canonical form does not read back");
  CheckReadsBackAs(Compact(prefix->value), canonical, "compact form does not read back");
  const std::string html = HtmlEscaped(prefix->value);
  Check(html.find_first_of("<>&") == std::string::npos, "HtmlEscaped left <, > or &");
  CheckReadsBackAs(html, canonical, "HTML-escaped form does not read back");

  // Binding anything either fails cleanly or binds.
  std::string s;
  bool b = false;
  Value any;
  Binder binder;
  binder.Text("a", &s).Boolean("b", &b).Any("c", &any);
  if (auto r = binder.Bind(prefix->value); !r) {
    Check(r.error().Text().rfind("json: cannot read ", 0) == 0, "unexpected binding error");
  }
  return 0;
}
