#pragma once

#include <cerrno>

namespace platform {

// Makes a system call, and makes it again for as long as a signal handler interrupts it
// (EINTR), so that no service reports an interruption as a failure. Not for close, which
// Linux completes even when it says it was interrupted.
template <typename Call>
auto uninterrupted(Call call) {
  auto result = call();
  while (result == -1 && errno == EINTR) {
    result = call();
  }
  return result;
}

}  // namespace platform
