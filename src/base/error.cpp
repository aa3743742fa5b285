/*
 * Builds chains of errors and searches them from the outermost inwards; an error made by FromCode
 * holds its code in the cause, not in itself.
 */
#include "src/base/error.h"

namespace varnolt {

Error Error::Wrap(std::string_view context, Error cause) {
  // Copies the cause's text before the next line moves the cause away.
  Error e(std::string(context) + ": " + cause.text_);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::FromCode(std::string_view context, std::error_code code) {
  Error cause(code.message(), code);
  return Wrap(context, std::move(cause));
}

std::error_code Error::Code() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->code_) return e->code_;
  }
  return {};
}

bool Error::Is(std::errc condition) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->code_ && e->code_ == condition) return true;
  }
  return false;
}

}  // namespace varnolt
