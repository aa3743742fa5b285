// The two answers the window keeps between runs: the language and the acceptance of the terms.
// Both files are private to the user (0600) and replaced atomically, so a crash mid-write leaves
// the old answer or the new, never a torn file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace varnolt::ui {

// The language file's code, when it can be read and, trimmed, is a language code.
std::optional<std::string> ReadLangFile(const std::string& path);
std::error_code WriteLangFile(const std::string& path, std::string_view code);

// True when the terms file can be read, is a JSON object of the terms record and says
// "accepted": true. The versions and the time in it are not compared with anything.
bool ReadTermsAccepted(const std::string& path);

// The terms file: {"accepted": true, "accepted_at", "agent_version", "terms_version"}, indented
// with two spaces, ending in a line feed. accepted_at is local time with its offset.
std::string TermsFileText(std::string_view accepted_at, std::string_view agent_version, std::string_view terms_version);
std::error_code WriteTermsFile(const std::string& path, std::string_view agent_version, std::string_view terms_version);

// Now in local time, RFC 3339 with whole seconds and the local offset ("Z" when it is zero).
std::string LocalTimestampNow();

}  // namespace varnolt::ui
