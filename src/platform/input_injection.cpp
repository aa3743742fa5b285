#include "src/platform/input_injection.h"

namespace varnolt::platform {

int TakeWheelNotches(int delta, int& remainder) {
  constexpr int kNotch = 120;
  constexpr int kLimit = InputInjector::kMaxWheelNotches;
  // In 64 bits no int's turn overflows the sum.
  const long long total = static_cast<long long>(remainder) + delta;
  const long long notches = total / kNotch;  // towards zero: the rest keeps the turn's sign
  if (notches > kLimit || notches < -kLimit) {
    remainder = 0;
    return notches > 0 ? kLimit : -kLimit;
  }
  remainder = static_cast<int>(total - notches * kNotch);
  return static_cast<int>(notches);
}

}  // namespace varnolt::platform
