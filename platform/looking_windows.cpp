#include "platform/looking.h"

#include <windows.h>

#include <cstring>

#include "platform/dos_error.h"

// Looking at the run's files through a handle that shares everything and asks only to read.
// Windows keeps who may use a file in its access control list, which is not compared here:
// ownership is unknown, and never makes a file another user's.

namespace platform {
namespace {

File open_to_read(const DosName& name, DWORD flags) {
  const HANDLE opened = ::CreateFileA(name.spelling.c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, flags, nullptr);
  return File::adopt(opened);
}

// The 64-bit file index; a file system that cannot vouch for it gives zero or all ones.
FileIdentity identity_of(const BY_HANDLE_FILE_INFORMATION& information) {
  FileIdentity identity;
  identity.device = information.dwVolumeSerialNumber;
  const ULONGLONG index =
      (static_cast<ULONGLONG>(information.nFileIndexHigh) << 32U) | information.nFileIndexLow;
  std::memcpy(identity.number.data(), &index, sizeof index);
  identity.known = index != 0 && index != ~0ULL;
  return identity;
}

}  // namespace

Look look_at(const DosName& name, bool follow_links, std::span<std::uint8_t> start) {
  Look look;
  const DWORD attributes = ::GetFileAttributesA(name.spelling.c_str());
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
  if (!file.is_open() || ::GetFileType(file.handle()) != FILE_TYPE_DISK ||
      ::GetFileInformationByHandle(file.handle(), &information) == 0) {
    look.kind = EntryKind::other;
    return look;
  }
  look.kind = EntryKind::regular;
  look.identity = identity_of(information);
  look.size = (std::uint64_t{information.nFileSizeHigh} << 32U) | information.nFileSizeLow;
  auto count = read_up_to(file, start);
  look.read = !count.is_error();
  look.count = look.read ? count.release_value() : 0;
  return look;
}

ErrorOr<void> check_names(const DosName& name, const File& file) {
  const File entry = open_to_read(name, FILE_FLAG_OPEN_REPARSE_POINT);
  BY_HANDLE_FILE_INFORMATION named{};
  BY_HANDLE_FILE_INFORMATION opened{};
  if (!entry.is_open() || ::GetFileInformationByHandle(entry.handle(), &named) == 0 ||
      ::GetFileInformationByHandle(file.handle(), &opened) == 0 ||
      !same_file(identity_of(named), identity_of(opened))) {
    return access_denied;
  }
  return {};
}

bool belongs_elsewhere(const Ownership& /*file*/, const Ownership& /*reference*/,
                       std::uint32_t /*acting_user*/) {
  return false;  // ownership is never known here
}

std::uint32_t acting_user() { return 0; }

Ownership directory_ownership() { return {}; }

}  // namespace platform
