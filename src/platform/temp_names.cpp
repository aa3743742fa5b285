#include "src/platform/temp_names.h"

namespace varnolt::platform {
namespace {

constexpr std::string_view kSuffixAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";

bool IsLetterOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string TempPrefix(std::string_view target_name) { return "." + std::string(target_name) + ".tmp-"; }

bool IsTempName(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + kTempSuffixLength || !name.starts_with(prefix)) return false;
  for (char c : name.substr(prefix.size())) {
    if (!IsLetterOrDigit(c)) return false;
  }
  return true;
}

std::string TempSuffix(const std::array<unsigned char, kTempSuffixLength>& random) {
  std::string suffix;
  for (unsigned char byte : random) suffix += kSuffixAlphabet[byte % kSuffixAlphabet.size()];
  return suffix;
}

}  // namespace varnolt::platform
