#include "core/looking.h"

#include <windows.h>

#include "core/dos_error.h"
#include "system/calls/system_call_windows.h"
#include "system/files/files_windows.h"

// Looking at the run's files through a handle that shares everything and asks only to read,
// with the file services' full paths, file IDs and links (files_windows.h).
// Windows keeps who may use a file in its access control list, which is not compared here:
// ownership is unknown, and never makes a file another user's.

namespace platform {
namespace {

File open_to_read(const DosName& name, DWORD flags) {
  auto opened = open_file(name.spelling, GENERIC_READ, share_all, OPEN_EXISTING, flags);
  return opened.is_error() ? File::adopt(nullptr) : opened.release_value();
}

}  // namespace

Look look_at(const DosName& name, bool follow_links, std::span<std::uint8_t> start) {
  Look look;
  const DWORD attributes = entry_attributes(name.spelling);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    look.kind = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? EntryKind::missing
                                                                               : EntryKind::other;
    return look;
  }
  look.through_link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (look.through_link && !follow_links) {
    look.kind = EntryKind::link;
    return look;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    look.kind = EntryKind::other;
    return look;
  }
  const File file = open_to_read(name, FILE_ATTRIBUTE_NORMAL);
  BY_HANDLE_FILE_INFORMATION information{};
  if (!file.is_open() || system_calls.GetFileType(file.handle()) != FILE_TYPE_DISK ||
      system_calls.GetFileInformationByHandle(file.handle(), &information) == 0) {
    look.kind = EntryKind::other;
    return look;
  }
  look.kind = EntryKind::regular;
  look.identity = identity(file.handle());
  look.size = (std::uint64_t{information.nFileSizeHigh} << 32U) | information.nFileSizeLow;
  look.last_write =
      static_cast<std::int64_t>((std::uint64_t{information.ftLastWriteTime.dwHighDateTime} << 32U) |
                                information.ftLastWriteTime.dwLowDateTime);
  look.read_only = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  if (look.read_only) {
    look.write_refused = access_denied;
  }
  look.opened = true;
  auto count = read_up_to(file, start);
  look.read = !count.is_error();
  look.count = look.read ? count.release_value() : 0;
  return look;
}

ErrorOr<void> check_names(const DosName& name, const File& file) {
  if (!same_file(entry_identity(name.spelling), identity(file.handle()))) {
    return access_denied;
  }
  return {};
}

bool belongs_elsewhere(const Ownership& /*file*/, const Ownership& /*reference*/,
                       std::uint32_t /*acting_user*/) {
  return false;  // ownership is never known here
}

std::uint32_t acting_user() { return 0; }

// Who may change the folder is in its access control list, which is not looked at: the run
// finds out.
DirectoryLook look_at_directory() { return {}; }

}  // namespace platform
