/*
 * Fills the caller's buffer through getcwd; a path too long for it becomes general_failure.
 */
#include "platform/working_directory.h"

#include <unistd.h>

#include "platform/dos_error.h"

namespace platform {

ErrorOr<void> working_directory(std::span<char> path) {
  if (::getcwd(path.data(), path.size()) == nullptr) {
    return last_dos_error();
  }
  return {};
}

}  // namespace platform
