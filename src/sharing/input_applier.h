// The engineer's input applied to this computer through the platform's injector, opened at the
// first event and shared by every session (one at a time: the injector takes one caller). What an
// engineer still holds down is released when their session ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "src/base/error.h"
#include "src/live/message.h"
#include "src/platform/input_injection.h"

namespace varnolt::sharing {

using InjectorOpener =
    std::function<std::expected<std::unique_ptr<platform::InputInjector>, platform::InjectionError>()>;

class InputApplier {
 public:
  explicit InputApplier(InjectorOpener open) : open_(std::move(open)) {}

  // Pointer, wheel and key messages; anything else is not input. Errors: "sharing: input: ...".
  Result<void> Apply(const live::Message& input);
  // Lets go of every key and button the engineer holds.
  void ReleaseAll();

 private:
  InjectorOpener open_;
  std::mutex mu_;
  std::unique_ptr<platform::InputInjector> injector_;
  std::string open_error_;  // why the injector could not be opened; it is not tried again
};

}  // namespace varnolt::sharing
