// Errors as values: a text that begins with the package name ("config: …") and an optional cause
// that stays attached, so a caller can ask what went wrong underneath (an address in use, say).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <system_error>

namespace varnolt {

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(std::string text, std::error_code code) : text_(std::move(text)), code_(code) {}

  // "context: cause text", keeping cause as the cause.
  static Error Wrap(std::string_view context, Error cause);
  // "context: strerror text", keeping the system error code.
  static Error FromCode(std::string_view context, std::error_code code);

  const std::string& Text() const { return text_; }
  const Error* Cause() const { return cause_.get(); }

  // The first system error code found along the chain of causes, or an empty code.
  std::error_code Code() const;
  // Whether this error or any of its causes carries the given condition.
  bool Is(std::errc condition) const;

 private:
  std::string text_;
  std::error_code code_;
  std::shared_ptr<const Error> cause_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace varnolt
