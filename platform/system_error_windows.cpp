#include <windows.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "platform/dos_error.h"

namespace platform {
namespace {

// Windows's error codes are DOS's: most pass on as they are.
DosError dos_error_from_system(DWORD code) {
  switch (code) {
    case ERROR_WRITE_PROTECT:
      return {150};
    case ERROR_NOT_READY:
      return {152};
    case ERROR_GEN_FAILURE:
      return {162};
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL:
      return write_ended_early;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return access_denied;  // a rename onto an existing name
    default:
      return {static_cast<int>(code)};
  }
}

}  // namespace

DosError last_dos_error() { return dos_error_from_system(::GetLastError()); }

const char* describe_system_error(int number) {
  static std::array<char, 256> text{};
  const DWORD length = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, static_cast<DWORD>(number), 0, text.data(),
                                        static_cast<DWORD>(text.size()), nullptr);
  if (length == 0) {
    std::snprintf(text.data(), text.size(), "error %d", number);
    return text.data();
  }
  // The system's sentence ends with a full stop and a line end; the caller adds its own.
  std::size_t end = length;
  while (end > 0 && std::strchr(".\r\n ", text[end - 1]) != nullptr) {
    --end;
  }
  text[end] = '\0';
  return text.data();
}

}  // namespace platform
