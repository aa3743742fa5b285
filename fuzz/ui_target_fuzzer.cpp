// Feeds arbitrary request targets through the window's routing helpers. Beyond not crashing: a
// cleaned path is rooted, has no empty, "." or ".." element, never climbs above the root, and
// cleaning it again changes nothing; a valid relative name cleans to itself under the root.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/ui/request_target.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "ui_target_fuzzer: %s\n", what);
    std::abort();
  }
}

void CheckClean(const std::string& clean) {
  Check(!clean.empty() && clean.front() == '/', "a cleaned path is not rooted");
  Check(clean == "/" || clean.back() != '/', "a cleaned path keeps a trailing slash");
  Check(clean.find("//") == std::string::npos, "a cleaned path keeps an empty element");
  const std::string padded = clean + "/";
  Check(padded.find("/./") == std::string::npos && padded.find("/../") == std::string::npos,
        "a cleaned path keeps a dot element");
  Check(varnolt::ui::CleanPath(clean) == clean, "cleaning twice changed the path");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnolt::ui;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  CheckClean(CleanPath(text));
  if (IsValidRelativePath(text))
    Check(CleanPath("/" + std::string(text)) == "/" + std::string(text),
          "a valid relative name did not clean to itself");

  const auto target = ParseTarget(text);
  if (!target) return 0;
  CheckClean(CleanPath(target->path));
  for (std::string_view name : {"t", "lang", "code"}) (void)QueryValue(target->query, name);
  return 0;
}
