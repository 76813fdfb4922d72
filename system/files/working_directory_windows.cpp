#include "system/files/working_directory.h"

#include <windows.h>

#include <array>
#include <string_view>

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

namespace {

// The user's local application data folder, as the shell records it for programs that came
// before its known folders (the program reads no environment).
bool local_application_data(std::span<wchar_t> path) {
  auto size = static_cast<DWORD>(path.size_bytes());
  return ::RegGetValueW(HKEY_CURRENT_USER,
                        L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
                        L"Local AppData", RRF_RT_REG_SZ, nullptr, path.data(),
                        &size) == ERROR_SUCCESS;
}

}  // namespace

bool virtual_store_copy(std::span<char> folder) {
  // The store mirrors the folder's path on its drive: C:\Program Files\App is kept in
  // VirtualStore\Program Files\App. A folder on no drive letter is never virtualized.
  static std::array<wchar_t, 32768> current{};
  static std::array<wchar_t, 32768> store{};
  const DWORD length = ::GetCurrentDirectoryW(static_cast<DWORD>(current.size()), current.data());
  const std::wstring_view path(current.data(), length < current.size() ? length : 0);
  const std::wstring_view on_drive = path.starts_with(L"\\\\?\\") ? path.substr(4) : path;
  if (on_drive.size() < 2 || on_drive[1] != L':' || !local_application_data(store)) {
    return false;
  }
  std::wstring_view rest = on_drive.substr(2);
  while (rest.ends_with(L'\\')) {
    rest.remove_suffix(1);
  }
  std::size_t end = std::wstring_view(store.data()).size();
  for (const std::wstring_view piece :
       {std::wstring_view(L"\\VirtualStore"), rest, std::wstring_view(L"\\DURADUD.DAT")}) {
    if (end + piece.size() >= store.size()) {
      return false;
    }
    end += piece.copy(&store[end], piece.size());
  }
  store[end] = L'\0';
  if (::GetFileAttributesW(store.data()) == INVALID_FILE_ATTRIBUTES) {
    return false;
  }
  store[end - std::wstring_view(L"\\DURADUD.DAT").size()] = L'\0';
  return !as_utf8(store.data(), folder).is_error();
}

}  // namespace platform
