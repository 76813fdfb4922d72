#include <windows.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "core/dos_error.h"

namespace platform {
namespace {

// The errors of a synced folder's placeholders (OneDrive's cloud files), which MinGW-w64's
// headers do not name. Each is a failure that DOS has a number for.
enum : DWORD {
  cloud_file_provider_not_running = 362,
  cloud_file_network_unavailable = 388,
  cloud_file_in_use = 391,
  cloud_file_pinned = 392,
  cloud_file_access_denied = 395,
  cloud_file_incompatible_hardlinks = 396,
  cloud_file_property_lock_conflict = 397,
};

// Windows's error codes are DOS's; those the file and console services can meet keep their
// number, or take the one DOS reports for the same failure.
DosError dos_number_for(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
      return file_not_found;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_BAD_NETPATH:
      return path_not_found;
    case ERROR_TOO_MANY_OPEN_FILES:
      return too_many_open_files;
    case ERROR_ACCESS_DENIED:
    case cloud_file_access_denied:
    case cloud_file_pinned:                  // kept on the disk: it may not become a placeholder
    case cloud_file_incompatible_hardlinks:  // a synced file takes no second name
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:  // a rename onto an existing name
      return access_denied;
    case ERROR_INVALID_HANDLE:
      return invalid_handle;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return not_enough_memory;
    case ERROR_NOT_SAME_DEVICE:
      return not_same_device;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case cloud_file_in_use:  // the sync client has it
    case cloud_file_property_lock_conflict:
      return sharing_violation;
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL:
      return write_ended_early;
    case ERROR_WRITE_PROTECT:
      return write_protected;
    case ERROR_NOT_READY:
    case cloud_file_provider_not_running:  // the sync client, which brings the data, is not
    case cloud_file_network_unavailable:   // running, or cannot reach it
      return drive_not_ready;
    case ERROR_WRITE_FAULT:
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:  // the pipe is being closed
      return write_fault;
    case ERROR_READ_FAULT:
      return read_fault;
    case ERROR_INVALID_FUNCTION:  // DOS's 1, which as a status would say "declined"
    default:
      return general_failure;
  }
}

}  // namespace

DosError dos_error_for(int system_code) {
  return {dos_number_for(static_cast<DWORD>(system_code)).number, system_code};
}

DosError last_dos_error() { return dos_error_for(static_cast<int>(::GetLastError())); }

// The system's words come as characters, and go out as bytes (the C runtime's standard error),
// which a console reads in its output code page (the OEM one, 850 or 437, say) and a file or
// pipe, as Windows's programs write them, in the ANSI one: an ANSI "Accès refusé" would show
// as "AccÞs refusÚ" in the console of a French Windows.
const char* system_words(const DosError& error) {
  static std::array<wchar_t, 256> words{};
  static std::array<char, 512> text{};
  DWORD length = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, static_cast<DWORD>(error.system_code), 0, words.data(),
                                  static_cast<DWORD>(words.size()), nullptr);
  // The system's sentence ends with a full stop and a line end; the caller adds its own.
  while (length > 0 && std::wcschr(L".\r\n ", words[length - 1]) != nullptr) {
    --length;
  }
  DWORD mode = 0;
  const UINT code_page = ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0
                             ? ::GetConsoleOutputCP()
                             : CP_ACP;
  const int size =
      length == 0
          ? 0
          : ::WideCharToMultiByte(code_page, 0, words.data(), static_cast<int>(length), text.data(),
                                  static_cast<int>(text.size()) - 1, nullptr, nullptr);
  if (size <= 0) {
    std::snprintf(text.data(), text.size(), "error %d", error.system_code);
    return text.data();
  }
  text[static_cast<std::size_t>(size)] = '\0';
  return text.data();
}

}  // namespace platform
