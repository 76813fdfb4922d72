#include "system/files/working_directory.h"

#include <unistd.h>

#include "core/dos_error.h"

namespace platform {

ErrorOr<void> working_directory(std::span<char> path) {
  if (::getcwd(path.data(), path.size()) == nullptr) {
    return last_dos_error();
  }
  return {};
}

}  // namespace platform
