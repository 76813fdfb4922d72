#include "system/files/working_directory.h"

#include <windows.h>

#include <array>

#include "core/dos_error.h"

namespace platform {
namespace {

// Writes wide characters as UTF-8, ended by a NUL.
ErrorOr<void> as_utf8(const wchar_t* wide, std::span<char> path) {
  if (::WideCharToMultiByte(CP_UTF8, 0, wide, -1, path.data(), static_cast<int>(path.size()),
                            nullptr, nullptr) == 0) {
    path[0] = '\0';
    return last_dos_error();
  }
  return {};
}

}  // namespace

ErrorOr<void> working_directory(std::span<char> path) {
  // In UTF-8, as the programs' arguments are, which the messages quote beside it.
  std::array<wchar_t, 32768> wide{};
  const DWORD length = ::GetCurrentDirectoryW(static_cast<DWORD>(wide.size()), wide.data());
  if (length == 0 || length >= wide.size()) {
    return last_dos_error();
  }
  return as_utf8(wide.data(), path);
}

ErrorOr<void> program_folder(const char* /*argv0*/, std::span<char> folder) {
  std::array<wchar_t, 32768> wide{};
  const DWORD length = ::GetModuleFileNameW(nullptr, wide.data(), static_cast<DWORD>(wide.size()));
  if (length == 0 || length >= wide.size()) {
    folder[0] = '\0';
    return last_dos_error();
  }
  for (DWORD end = length; end > 0; --end) {
    if (wide[end - 1] == L'\\' || wide[end - 1] == L'/') {
      wide[end] = L'\0';
      break;
    }
  }
  return as_utf8(wide.data(), folder);
}

}  // namespace platform
