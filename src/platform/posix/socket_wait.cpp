#include "src/platform/socket_wait.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "src/platform/system_error.h"

namespace varnolt::platform {

std::expected<SocketReady, std::error_code> WaitSocket(std::uintptr_t handle, SocketDirection direction,
                                                       std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::max(timeout, std::chrono::milliseconds(0));
  pollfd p{};
  p.fd = static_cast<int>(handle);
  p.events = direction == SocketDirection::kRead ? POLLIN : POLLOUT;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    const int wait = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    p.revents = 0;
    const int n = ::poll(&p, 1, wait);
    if (n > 0) return SocketReady::kReady;  // POLLHUP and POLLERR too: the call reports them
    if (n == 0) {
      if (Clock::now() >= end) return SocketReady::kTimedOut;
      continue;  // woke a little early
    }
    if (errno != EINTR) return std::unexpected(SystemError(errno));
  }
}

}  // namespace varnolt::platform
