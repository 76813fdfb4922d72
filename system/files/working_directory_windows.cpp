#include "system/files/working_directory.h"

#include <windows.h>

#include "core/dos_error.h"

namespace platform {

ErrorOr<void> working_directory(std::span<char> path) {
  // In the code page of the program's arguments, which the messages quote beside it.
  const DWORD length = ::GetCurrentDirectoryA(static_cast<DWORD>(path.size()), path.data());
  if (length == 0 || length >= path.size()) {
    return last_dos_error();
  }
  return {};
}

}  // namespace platform
