/*
 * Reads and writes the two small files that carry the language and the acceptance of the terms
 * from one run to the next. Reading treats every failure alike, as no stored answer, so a damaged
 * file cannot stop the start. Writing goes through one atomic replace and hands its error code
 * back to the caller.
 */
#include "src/ui/persisted.h"

#include <fmt/format.h>

#include <chrono>

#include "src/base/json.h"
#include "src/base/text.h"
#include "src/platform/clock.h"
#include "src/platform/files.h"
#include "src/ui/text.h"

namespace varnolt::ui {
namespace {

// Both files hold a few dozen bytes; anything larger is not ours and is not read whole.
constexpr std::size_t kMaxFileBytes = 64 * 1024;

// Gives the complete JSON string, quotes included, which is why TermsFileText puts none around its
// fields.
std::string Quoted(std::string_view s) { return json::HtmlEscaped(json::Value::String(std::string(s))); }

}  // namespace

std::optional<std::string> ReadLangFile(const std::string& path) {
  auto content = platform::ReadFile(path, kMaxFileBytes);
  if (!content) return std::nullopt;
  // Trimming removes the line feed that WriteLangFile appends.
  std::string code(base::TrimSpace(*content));
  if (!IsLanguageCode(code)) return std::nullopt;
  return code;
}

// The code is not checked here; one that is no language code would be written, then ignored by
// ReadLangFile.
std::error_code WriteLangFile(const std::string& path, std::string_view code) {
  return platform::WriteFileAtomic(path, std::string(code) + "\n", platform::kPrivateFileMode);
}

bool ReadTermsAccepted(const std::string& path) {
  auto content = platform::ReadFile(path, kMaxFileBytes);
  if (!content) return false;
  auto doc = json::Parse(*content);
  if (!doc) return false;
  bool accepted = false;
  std::string accepted_at, agent_version, terms_version;
  json::Binder record;
  record.Boolean("accepted", &accepted)
      .Text("accepted_at", &accepted_at)
      .Text("agent_version", &agent_version)
      .Text("terms_version", &terms_version);
  // The three texts only receive what is bound; the answer needs both a record that binds and a
  // true accepted, which starts out false.
  return record.Bind(*doc).has_value() && accepted;
}

std::string TermsFileText(std::string_view accepted_at, std::string_view agent_version,
                          std::string_view terms_version) {
  // Doubled braces are fmt's way to print a single one.
  return fmt::format(
      "{{\n  \"accepted\": true,\n  \"accepted_at\": {},\n  \"agent_version\": {},\n"
      "  \"terms_version\": {}\n}}\n",
      Quoted(accepted_at), Quoted(agent_version), Quoted(terms_version));
}

std::error_code WriteTermsFile(const std::string& path, std::string_view agent_version,
                               std::string_view terms_version) {
  return platform::WriteFileAtomic(path, TermsFileText(LocalTimestampNow(), agent_version, terms_version),
                                   platform::kPrivateFileMode);
}

// Finds the offset by reading the local fields as if they were UTC and subtracting the real UTC
// time. UTC 12:00:00 and local 14:00:01 differ by 7201 seconds, which rounds to 120 minutes and
// gives "+02:00".
std::string LocalTimestampNow() {
  using namespace std::chrono;
  const auto utc = floor<seconds>(system_clock::now());
  const platform::CivilTime t = platform::LocalNow();
  const sys_seconds local_as_utc =
      sys_days{year{t.year} / t.month / t.day} + hours{t.hour} + minutes{t.minute} + seconds{t.second};
  // The two clock readings may straddle a second; zone offsets are whole minutes.
  const auto offset = round<minutes>(local_as_utc - utc).count();
  std::string zone = "Z";
  if (offset != 0) {
    // Division and remainder need the positive value: -210 minutes becomes 210, then "-03:30",
    // where the negative number would put a sign in both fields.
    const auto magnitude = offset < 0 ? -offset : offset;
    zone = fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", t.year, t.month, t.day, t.hour, t.minute, t.second, zone);
}

}  // namespace varnolt::ui
