// The update check: asks the portal for a newer build and trusts the manifest only through its
// signature. Reports only; nothing is downloaded or installed.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/base/json.h"

namespace varnolt::updater {

// An update answer is read up to this much; a manifest is a few hundred bytes.
inline constexpr std::size_t kMaxAnswerBytes = 1u << 20;

struct Info {
  std::string version;
  std::string url;
  std::string sha256;
  std::string notes;
  bool mandatory = false;
};

struct Envelope {
  std::string data;  // unverified
  std::string signature;
};

struct Updater {
  std::string portal_url;
  std::string public_key_b64;
  std::string current_version;
  std::chrono::nanoseconds http_timeout{0};  // zero or less: 20 seconds

  // Info when the portal offers a strictly newer version; nothing when it does not. A stop request
  // on cancel cuts the exchange short ("updater: portal unreachable: ... request cancelled").
  Result<std::optional<Info>> Check(std::stop_token cancel = {}) const;
  // One exchange; the envelope's two fields, unverified. Within its time-out, or until cancel.
  Result<Envelope> Post(std::string_view path, const std::map<std::string, std::string>& members,
                        std::stop_token cancel = {}) const;
};

std::vector<std::int64_t> VersionTuple(std::string_view text);
int CompareVersions(std::string_view a, std::string_view b);
bool IsNewer(std::string_view latest, std::string_view current);
std::string GetString(const json::Value& data, std::string_view name);
bool GetBool(const json::Value& data, std::string_view name);

}  // namespace varnolt::updater
