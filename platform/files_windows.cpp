#include "platform/files.h"

#include <aclapi.h>
#include <windows.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/dos_error.h"

// Windows's file services are DOS's own: names ignore case, a rename never replaces, the
// read-only attribute holds for every user, a directory never opens as a file, and a share mode
// keeps other openers out. Most DOS rules need no code here.

namespace platform {
namespace {

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Names travel through the system's wide-character services; the program's own names are in
// the ANSI code page, as its command line is.
using WideName = std::array<wchar_t, 1024>;

WideName widen(const char* name) {
  WideName wide{};
  ::MultiByteToWideChar(CP_ACP, 0, name, -1, wide.data(), static_cast<int>(wide.size()) - 1);
  return wide;
}

HANDLE handle(const File& file) { return ::LongToHandle(file.descriptor()); }

// The system keeps handles within 32 bits so that they can be passed that way.
File adopt_handle(HANDLE opened) {
  return File::adopt(opened == INVALID_HANDLE_VALUE ? -1 : ::HandleToLong(opened));
}

ErrorOr<void> checked(BOOL succeeded) {
  if (succeeded == 0) {
    return last_dos_error();
  }
  return {};
}

// Moves bytes with transfer, which may move fewer at a time and says how many in its count,
// until all are moved or a call moves none (the file ended, or the disk is full); gives how
// many were moved.
template <typename Byte, typename Transfer>
ErrorOr<std::size_t> transfer_all(std::span<Byte> bytes, Transfer transfer) {
  std::size_t moved = 0;
  while (moved < bytes.size()) {
    DWORD count = 0;
    TRY(checked(transfer(bytes.subspan(moved), count)));
    if (count == 0) {
      break;
    }
    moved += count;
  }
  return moved;
}

ErrorOr<File> open_file(const FileName& name, DWORD access, DWORD share, DWORD disposition,
                        DWORD flags = FILE_ATTRIBUTE_NORMAL) {
  File file = adopt_handle(::CreateFileW(widen(name.c_str()).data(), access, share, nullptr,
                                         disposition, flags, nullptr));
  if (file.descriptor() < 0) {
    return last_dos_error();
  }
  return file;
}

// Only files on a disk are files: a name such as CON or COM1 opens a device.
ErrorOr<File> open_disk_file(const FileName& name, DWORD access, DWORD share) {
  File file = TRY(open_file(name, access, share, OPEN_EXISTING));
  if (::GetFileType(handle(file)) != FILE_TYPE_DISK) {
    return access_denied;
  }
  return file;
}

ErrorOr<BY_HANDLE_FILE_INFORMATION> file_information(const File& file) {
  BY_HANDLE_FILE_INFORMATION information{};
  TRY(checked(::GetFileInformationByHandle(handle(file), &information)));
  return information;
}

// Which file an entry is, without following a link: a directory or a link opens as itself.
ErrorOr<BY_HANDLE_FILE_INFORMATION> entry_information(const FileName& name) {
  const File entry = TRY(open_file(name, FILE_READ_ATTRIBUTES, share_all, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT));
  return file_information(entry);
}

// The entry's information, or nothing where there is no such entry.
std::optional<BY_HANDLE_FILE_INFORMATION> entry_if_any(const FileName& name) {
  auto entry = entry_information(name);
  if (entry.is_error()) {
    return {};
  }
  return entry.release_value();
}

bool same_file(const std::optional<BY_HANDLE_FILE_INFORMATION>& a,
               const std::optional<BY_HANDLE_FILE_INFORMATION>& b) {
  return a && b && a->dwVolumeSerialNumber == b->dwVolumeSerialNumber &&
         a->nFileIndexHigh == b->nFileIndexHigh && a->nFileIndexLow == b->nFileIndexLow;
}

// The attributes the upgraded file keeps. Read-only is not among them: a read-only data file
// is no usable data file.
constexpr DWORD kept_attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

void copy_access_control(const File& model, const File& file) {
  PACL access_list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // It gives no descriptor where it fails.
  ::GetSecurityInfo(handle(model), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                    &access_list, nullptr, &descriptor);
  if (descriptor == nullptr) {
    return;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(descriptor, &control, &revision);
  // The entries the data file inherits from the folder, the new file inherits too.
  const SECURITY_INFORMATION inheritance = (control & SE_DACL_PROTECTED) != 0
                                               ? PROTECTED_DACL_SECURITY_INFORMATION
                                               : UNPROTECTED_DACL_SECURITY_INFORMATION;
  ::SetSecurityInfo(handle(file), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | inheritance, nullptr,
                    nullptr, access_list, nullptr);
  ::LocalFree(descriptor);
}

}  // namespace

FileName::FileName(const char* name) { std::snprintf(text_.data(), text_.size(), "%s", name); }

DosName look_up(const char* name) {
  DosName found{FileName(name), false};
  // A path, or a pattern, is used as it is given.
  if (std::strpbrk(name, "\\/:*?") != nullptr) {
    return found;
  }
  WIN32_FIND_DATAW entry{};
  const HANDLE search = ::FindFirstFileW(widen(name).data(), &entry);
  if (search == INVALID_HANDLE_VALUE) {
    return found;  // the service that uses the name reports what is wrong
  }
  ::FindClose(search);
  std::array<char, 256> spelling{};
  if (::WideCharToMultiByte(CP_ACP, 0, entry.cFileName, -1, spelling.data(),
                            static_cast<int>(spelling.size()), nullptr, nullptr) > 0) {
    found.spelling = FileName(spelling.data());
  }
  return found;
}

// A folder holds one entry for each name, whatever the case of its letters: there are no twins.
RunNames look_up(const char* data, const char* fresh, const char* backup) {
  return {look_up(data), look_up(fresh), look_up(backup)};
}

File File::adopt(int descriptor) { return File(descriptor); }

File::~File() {
  if (descriptor_ >= 0) {
    ::CloseHandle(::LongToHandle(descriptor_));
  }
}

// The data file is opened for reading alone, and shared with every other opener: the claim
// below is what keeps them out. It must be writable all the same.
ErrorOr<File> open_read_write(const DosName& name) {
  File file = TRY(open_disk_file(name.spelling, GENERIC_READ, share_all));
  if ((TRY(file_information(file)).dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    return access_denied;
  }
  return file;
}

ErrorOr<File> open_read_only(const DosName& name) {
  return open_disk_file(name.spelling, GENERIC_READ, share_all);
}

// The claim's share mode keeps every other run out, so the folder needs no lock of its own.
ErrorOr<File> lock_directory() { return File::adopt(-1); }

// Opening the data file for writing while sharing it only with readers fails with 32 while
// another handle may write it: another run's claim, or the application holding it. The handle
// is never written through, and keeps every later writer out until the run ends.
ErrorOr<Claim> claim(const File& data_file, const DosName& data) {
  File claim = TRY(open_disk_file(data.spelling, GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_DELETE));
  // Another run may have rotated the files since the data file was opened.
  if (!same_file(TRY(file_information(claim)), TRY(file_information(data_file)))) {
    return sharing_violation;
  }
  return Claim{std::move(claim), false};
}

// No other program could open the data file for writing while the claim's handle was open.
ErrorOr<void> check_claim(const Claim& /*claim*/) { return {}; }

ErrorOr<void> check_distinct(const File& data_file, const RunNames& names) {
  const std::optional data = TRY(file_information(data_file));
  const auto fresh = entry_if_any(names.fresh.spelling);
  const auto backup = entry_if_any(names.backup.spelling);
  if (same_file(data, fresh) || same_file(data, backup) || same_file(fresh, backup)) {
    return access_denied;
  }
  return {};
}

// A data file that is a link to a file elsewhere is refused: the rotation would move the link.
ErrorOr<void> check_rotatable(const File& /*data_file*/, const DosName& data) {
  const DWORD attributes = ::GetFileAttributesW(widen(data.spelling.c_str()).data());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return access_denied;
  }
  return {};
}

ErrorOr<File> create_fresh(const DosName& name, const char* new_name) {
  const DWORD attributes = ::GetFileAttributesW(widen(name.spelling.c_str()).data());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
      return access_denied;
    }
    // A read-only file is refused here with 5, as DOS refuses to delete it.
    TRY(checked(::DeleteFileW(widen(name.spelling.c_str()).data())));
  }
  // CREATE_NEW fails (80, so 5) if the name was taken again meanwhile; no one else may open it.
  return open_file(FileName(new_name), GENERIC_READ | GENERIC_WRITE | WRITE_DAC, 0, CREATE_NEW);
}

void give_owner_and_mode(const File& file, const File& model) {
  auto wanted = file_information(model);
  if (wanted.is_error()) {
    return;
  }
  copy_access_control(model, file);
  const DWORD attributes = wanted.release_value().dwFileAttributes & kept_attributes;
  FILE_BASIC_INFO basic{};
  if (::GetFileInformationByHandleEx(handle(file), FileBasicInfo, &basic, sizeof basic) != 0) {
    basic.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
    ::SetFileInformationByHandle(handle(file), FileBasicInfo, &basic, sizeof basic);
  }
}

ErrorOr<std::size_t> read_up_to(const File& file, std::span<std::uint8_t> bytes) {
  return transfer_all(bytes, [&](std::span<std::uint8_t> rest, DWORD& count) {
    const BOOL read =
        ::ReadFile(handle(file), rest.data(), static_cast<DWORD>(rest.size()), &count, nullptr);
    // A pipe whose writer has gone has ended, as a file ends.
    return read != 0 || ::GetLastError() == ERROR_BROKEN_PIPE ? TRUE : FALSE;
  });
}

ErrorOr<void> write_exact(const File& file, std::span<const std::uint8_t> bytes) {
  const std::size_t written =
      TRY(transfer_all(bytes, [&](std::span<const std::uint8_t> rest, DWORD& count) {
        return ::WriteFile(handle(file), rest.data(), static_cast<DWORD>(rest.size()), &count,
                           nullptr);
      }));
  if (written < bytes.size()) {
    return write_ended_early;
  }
  return {};
}

ErrorOr<void> sync(const File& file) { return checked(::FlushFileBuffers(handle(file))); }

ErrorOr<void> close(File& file) {
  // The handle is gone whatever CloseHandle says, so it is never closed twice.
  return checked(::CloseHandle(::LongToHandle(file.release())));
}

ErrorOr<void> remove(const DosName& name) {
  return checked(::DeleteFileW(widen(name.spelling.c_str()).data()));
}

namespace {

// MoveFileExW without MOVEFILE_REPLACE_EXISTING refuses a taken name in any case of letters
// (80 or 183, so 5); written through, it returns once the rename is on the disk.
ErrorOr<void> rename_without_replacing(const FileName& from, const FileName& new_name) {
  return checked(::MoveFileExW(widen(from.c_str()).data(), widen(new_name.c_str()).data(),
                               MOVEFILE_WRITE_THROUGH));
}

}  // namespace

ErrorOr<Backup> keep_as_backup(const DosName& data, const DosName& /*place*/,
                               const FileName& backup_name) {
  TRY(rename_without_replacing(data.spelling, backup_name));
  return Backup::renamed;
}

ErrorOr<void> put_in_place(const FileName& fresh, const DosName& data, Backup /*backup*/,
                           const Claim& /*claim*/) {
  return rename_without_replacing(fresh, data.spelling);
}

// Both renames were written through; flushing the renamed file commits its folder's entry
// along with the file's own metadata.
ErrorOr<void> sync_directory(const FileName& file_in_it) {
  File file = TRY(open_disk_file(file_in_it, GENERIC_WRITE, share_all));
  TRY(sync(file));
  return close(file);
}

}  // namespace platform
