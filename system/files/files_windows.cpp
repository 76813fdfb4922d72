#include "core/files.h"

// Opening, reading, writing, flushing, deleting and renaming the run's files.

#include <windows.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "core/dos_error.h"
#include "system/calls/system_call_windows.h"
#include "system/files/files_windows.h"

namespace platform {
namespace {

// Names travel through the system's wide-character services; the program's own names are in
// the ANSI code page, as its command line is.
using WideName = std::array<wchar_t, 320>;

WideName widen(const char* name) {
  WideName wide{};
  ::MultiByteToWideChar(CP_ACP, 0, name, -1, wide.data(), static_cast<int>(wide.size()) - 1);
  return wide;
}

// The class of FILE_DISPOSITION_INFO_EX, which the headers name only for Windows 10 and later.
constexpr auto disposition_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

}  // namespace

File File::adopt(Handle opened) { return File(opened == INVALID_HANDLE_VALUE ? nullptr : opened); }

File::~File() {
  if (handle_ != nullptr) {
    ::CloseHandle(handle_);
  }
}

ErrorOr<File> open_file(const FileName& name, DWORD access, DWORD share, DWORD disposition,
                        DWORD flags, ULONGLONG patience_ms) {
  const FullPath path(name);
  return retried_while_shared(patience_ms, [&] {
    return system::create_file(path.c_str(), access, share, disposition, flags);
  });
}

ErrorOr<File> open_disk_file(const FileName& name, DWORD access, DWORD share) {
  File file = TRY(open_file(name, access, share, OPEN_EXISTING));
  if (system_calls.GetFileType(file.handle()) != FILE_TYPE_DISK) {
    return access_denied;
  }
  return file;
}

FileIdentity identity(HANDLE file) {
  FileIdentity identity;
  FILE_ID_INFO full{};
  BY_HANDLE_FILE_INFORMATION information{};
  if (system_calls.GetFileInformationByHandleEx(file, FileIdInfo, &full, sizeof full) != 0) {
    identity.device = full.VolumeSerialNumber;
    std::memcpy(identity.number.data(), full.FileId.Identifier, identity.number.size());
  } else if (system_calls.GetFileInformationByHandle(file, &information) != 0) {
    identity.device = information.dwVolumeSerialNumber;
    const ULONGLONG index =
        (static_cast<ULONGLONG>(information.nFileIndexHigh) << 32U) | information.nFileIndexLow;
    std::memcpy(identity.number.data(), &index, sizeof index);
  } else {
    return identity;
  }
  ULONGLONG low = 0;
  ULONGLONG high = 0;
  std::memcpy(&low, identity.number.data(), sizeof low);
  std::memcpy(&high, &identity.number[sizeof low], sizeof high);
  const bool zero = low == 0 && high == 0;
  const bool all_ones = low == ~0ULL && (high == 0 || high == ~0ULL);
  identity.known = !zero && !all_ones;
  return identity;
}

FileIdentity entry_identity(const FileName& name) {
  auto entry = open_file(name, FILE_READ_ATTRIBUTES, share_all, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
  if (entry.is_error()) {
    return {};
  }
  return identity(entry.release_value().handle());
}

DWORD entry_attributes(const FileName& name) {
  WIN32_FIND_DATAW entry{};
  const HANDLE search = system_calls.FindFirstFileExW(FullPath(name).c_str(), FindExInfoBasic,
                                                      &entry, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    return INVALID_FILE_ATTRIBUTES;
  }
  ::FindClose(search);
  // The search gives the reparse point's tag in place of a reserved field.
  if (!IsReparseTagNameSurrogate(entry.dwReserved0)) {
    entry.dwFileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT);
  }
  return entry.dwFileAttributes;
}

std::optional<bool> same_file_if_known(const FileIdentity& a, const FileIdentity& b) {
  if (!a.known || !b.known) {
    return {};
  }
  return same_file(a, b);
}

ErrorOr<FileVersion> version_of(const File& file) {
  const auto standard =
      TRY(system::file_information<FILE_STANDARD_INFO>(file.handle(), FileStandardInfo));
  const auto basic = TRY(system::file_information<FILE_BASIC_INFO>(file.handle(), FileBasicInfo));
  return FileVersion{static_cast<std::uint64_t>(standard.EndOfFile.QuadPart),
                     basic.LastWriteTime.QuadPart, standard.DeletePending != FALSE};
}

// Deletes an entry so that its name is free at once. A program that holds the file open and
// lets others delete it (an indexer, a virus scanner, a sync client) would otherwise keep the
// name taken, the file pending deletion, until it lets go. POSIX semantics free the name where
// the file system has them (NTFS, since Windows 10); elsewhere the file is first renamed to a
// name of its own, or, failing that, deleted all the same. Marked to be deleted on close, it
// goes even if the run is killed meanwhile. A read-only file does not open so (5).
ErrorOr<void> remove_entry(const FileName& name, const FileIdentity* expected) {
  File file = TRY(open_file(name, DELETE, share_all, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                            change_patience_ms));
  // What is deleted is the file looked at: the entry may name another by now.
  if (expected != nullptr && same_file_if_known(identity(file.handle()), *expected) == false) {
    return access_denied;
  }
  FILE_DISPOSITION_INFO delete_at_close{TRUE};
  TRY(system::set_file_information(file.handle(), FileDispositionInfo, delete_at_close));
  FILE_DISPOSITION_INFO_EX posix{FILE_DISPOSITION_FLAG_DELETE |
                                 FILE_DISPOSITION_FLAG_POSIX_SEMANTICS};
  if (system::set_file_information(file.handle(), disposition_info_ex, posix).is_error()) {
    [[maybe_unused]] const auto renamed = rename_aside(file, name);
  }
  return close(file);
}

ErrorOr<void> rename_open_file(const File& file, const char* new_name) {
  const WideName wide = widen(new_name);
  const std::size_t name_bytes = std::wstring_view(wide.data()).size() * sizeof(wchar_t);
  // The new name follows the structure's fixed part, in place of its one-character array.
  FILE_RENAME_INFO fixed_part{};
  fixed_part.FileNameLength = static_cast<DWORD>(name_bytes);
  alignas(FILE_RENAME_INFO) std::array<std::byte, sizeof(FILE_RENAME_INFO) + sizeof wide> rename{};
  std::memcpy(rename.data(), &fixed_part, offsetof(FILE_RENAME_INFO, FileName));
  std::memcpy(&rename[offsetof(FILE_RENAME_INFO, FileName)], wide.data(), name_bytes);
  return system::set_file_information(file.handle(), FileRenameInfo,
                                      std::span<const std::byte>(rename));
}

ErrorOr<void> rename_aside(const File& file, const FileName& name) {
  std::array<char, WideName().size()> aside{};
  std::snprintf(aside.data(), aside.size(), "%s.%lu-%llu.deleted", name.c_str(),
                ::GetCurrentProcessId(), ::GetTickCount64());
  return rename_open_file(file, aside.data());
}

// The data file is opened for reading alone, and shared with every other opener: the claim
// below is what keeps them out. It must be writable all the same.
ErrorOr<File> open_read_write(const DosName& name) {
  File file = TRY(open_disk_file(name.spelling, GENERIC_READ, share_all));
  if ((TRY(system::file_information(file.handle())).dwFileAttributes & FILE_ATTRIBUTE_READONLY) !=
      0) {
    return access_denied;
  }
  return file;
}

ErrorOr<File> open_read_only(const DosName& name) {
  return open_disk_file(name.spelling, GENERIC_READ, share_all);
}

ErrorOr<void> check_distinct(const File& data_file, const RunNames& names) {
  const FileIdentity data = identity(data_file.handle());
  const FileIdentity new_file = entry_identity(names.new_file.spelling);
  const FileIdentity backup = entry_identity(names.backup.spelling);
  for (const auto& [a, b] :
       {std::pair(data, new_file), std::pair(data, backup), std::pair(new_file, backup)}) {
    if (same_file(a, b)) {
      return access_denied;
    }
  }
  return {};
}

// A data file that is a link to a file elsewhere (a symbolic link, or a name that another
// volume is mounted on) is refused: the rotation would move the link, not the data.
ErrorOr<void> check_rotatable(const File& data_file, const DosName& data) {
  const DWORD attributes = entry_attributes(data.spelling);
  const bool is_link =
      attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (is_link ||
      same_file_if_known(entry_identity(data.spelling), identity(data_file.handle())) == false) {
    return access_denied;
  }
  return {};
}

ErrorOr<File> create_private_file(const DosName& name, const char* new_name) {
  const DWORD attributes = entry_attributes(name.spelling);
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
      return access_denied;
    }
    // A read-only file is refused here with 5, as DOS refuses to delete it.
    TRY(remove_entry(name.spelling, nullptr));
  }
  // CREATE_NEW fails (80, so 5) if the name was taken again meanwhile; no one else may open it.
  return open_file(FileName(new_name), GENERIC_READ | GENERIC_WRITE | WRITE_DAC, 0, CREATE_NEW);
}

ErrorOr<std::size_t> read_some(const File& file, std::span<std::uint8_t> bytes) {
  auto count = system::read_file(file.handle(), bytes);
  // A pipe whose writer has gone has ended, as a file ends.
  if (count.is_error() && count.error().system_code == ERROR_BROKEN_PIPE) {
    return 0;
  }
  return TRY(count);
}

ErrorOr<std::size_t> read_some_at(const File& file, std::uint64_t offset,
                                  std::span<std::uint8_t> bytes) {
  return TRY(system::read_file_at(file.handle(), offset, bytes));
}

ErrorOr<std::size_t> write_some(const File& file, std::span<const std::uint8_t> bytes) {
  return TRY(system::write_file(file.handle(), bytes));
}

ErrorOr<void> sync(const File& file) { return system::flush_file_buffers(file.handle()); }

ErrorOr<void> close(File& file) {
  // The handle is gone whatever CloseHandle says, so it is never closed twice.
  return system::close_handle(file.release());
}

ErrorOr<void> remove(const DosName& name) { return remove_entry(name.spelling, nullptr); }

// No rename was written through; flushing the file in place commits its folder's entries along
// with the file's own metadata.
ErrorOr<void> sync_directory(const FileName& file_in_it) {
  File file = TRY(open_disk_file(file_in_it, GENERIC_WRITE, share_all));
  TRY(sync(file));
  return close(file);
}

}  // namespace platform
