#include "src/platform/socket_wait.h"

// winsock2.h before windows.h, which would otherwise bring in the older winsock.h.
#include <winsock2.h>

#include <algorithm>
#include <climits>

#include "src/platform/system_error.h"

namespace varnolt::platform {

std::expected<SocketReady, std::error_code> WaitSocket(std::uintptr_t handle, SocketDirection direction,
                                                       std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::max(timeout, std::chrono::milliseconds(0));
  WSAPOLLFD p{};
  p.fd = static_cast<SOCKET>(handle);
  // WSAPoll refuses flags it does not support (POLLPRI among them): only the normal-data ones.
  p.events = direction == SocketDirection::kRead ? POLLRDNORM : POLLWRNORM;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    const INT wait = static_cast<INT>(std::clamp<long long>(left, 0, INT_MAX));
    p.revents = 0;
    const int n = WSAPoll(&p, 1, wait);
    if (n > 0) return SocketReady::kReady;  // POLLHUP and POLLERR too: the call reports them
    if (n == 0) {
      if (Clock::now() >= end) return SocketReady::kTimedOut;
      continue;
    }
    const int error = WSAGetLastError();
    if (error != WSAEINTR) return std::unexpected(SystemError(error));
  }
}

}  // namespace varnolt::platform
