#include "platform/files.h"

#include <aclapi.h>
#include <windows.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/break_request_windows.h"
#include "platform/dos_error.h"
#include "platform/dos_names.h"
#include "platform/system_call_windows.h"

// Windows's file services are DOS's own: names ignore case, a rename never replaces, the
// read-only attribute holds for every user, a directory never opens as a file, and a share mode
// keeps other openers out. Most DOS rules need no code here.

namespace platform {
namespace {

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Names travel through the system's wide-character services; the program's own names are in
// the ANSI code page, as its command line is.
using WideName = std::array<wchar_t, 320>;

WideName widen(const char* name) {
  WideName wide{};
  ::MultiByteToWideChar(CP_ACP, 0, name, -1, wide.data(), static_cast<int>(wide.size()) - 1);
  return wide;
}

// How long a sharing violation may last before it counts as a failure: an indexer, a virus
// scanner or a backup opens a file for a moment, and so may a second run that gives up. The
// claim waits as the Linux build's does; a rename or a delete, late in the run, a while longer.
constexpr ULONGLONG claim_patience_ms = 200;
constexpr ULONGLONG change_patience_ms = 1000;
constexpr DWORD pause_between_tries_ms = 10;

// Makes call until it gives anything but a sharing violation, or patience runs out, or the
// console is closing, which leaves the process no time to wait.
template <typename Call>
auto retried_while_shared(ULONGLONG patience_ms, Call call) -> decltype(call()) {
  const ULONGLONG give_up = ::GetTickCount64() + patience_ms;
  while (true) {
    auto result = call();
    if (!result.is_error() || result.error().number != sharing_violation.number ||
        ::GetTickCount64() >= give_up || !pause_unless_closing(pause_between_tries_ms)) {
      return result;
    }
  }
}

// A name of the current folder as a full path with the "\\?\" prefix, which every version of
// Windows takes up to the 32767 characters a path may have: a name relative to a folder whose
// path is 260 characters or more reaches nothing on a system that cuts paths off there. Where
// the folder's path cannot be had, the path is empty, and the service given it fails. The empty
// name is the folder itself.
class FullPath {
 public:
  explicit FullPath(const char* name) {
    constexpr std::size_t room = 8;  // for "\\?\UNC\", the longest prefix
    const std::span<wchar_t> after_room = std::span(text_).subspan(room);
    const DWORD length =
        system_calls.GetCurrentDirectoryW(static_cast<DWORD>(after_room.size()), after_room.data());
    if (length == 0 || length >= after_room.size()) {
      return;
    }
    const std::wstring_view folder(after_room.data(), length);
    std::wstring_view prefix = L"\\\\?\\";
    std::size_t start = room - prefix.size();
    if (folder.starts_with(prefix)) {
      prefix = {};
      start = room;
    } else if (folder.starts_with(L"\\\\")) {
      // A network share, \\server\share, is \\?\UNC\server\share.
      prefix = L"\\\\?\\UNC";
      start = room + 1 - prefix.size();
    }
    prefix.copy(&text_[start], prefix.size());
    std::size_t end = room + length;
    if (*name != '\0' && text_[end - 1] != L'\\') {
      text_[end++] = L'\\';
    }
    if (end < text_.size() && ::MultiByteToWideChar(CP_ACP, 0, name, -1, &text_[end],
                                                    static_cast<int>(text_.size() - end)) != 0) {
      start_ = start;
    }
  }
  explicit FullPath(const FileName& name) : FullPath(name.c_str()) {}

  const wchar_t* c_str() const { return &text_[start_]; }

 private:
  std::array<wchar_t, 32768 + 8> text_{};
  std::size_t start_ = 0;  // where nothing was built, the empty path
};

// Moves bytes with transfer, which may move fewer at a time and gives how many, until all are
// moved or a call moves none (the file ended, or the disk is full); gives how many were moved.
template <typename Byte, typename Transfer>
ErrorOr<std::size_t> transfer_all(std::span<Byte> bytes, Transfer transfer) {
  std::size_t moved = 0;
  while (moved < bytes.size()) {
    const DWORD count = TRY(transfer(bytes.subspan(moved)));
    if (count == 0) {
      break;
    }
    moved += count;
  }
  return moved;
}

// A sharing violation is waited out for patience_ms.
ErrorOr<File> open_file(const FileName& name, DWORD access, DWORD share, DWORD disposition,
                        DWORD flags = FILE_ATTRIBUTE_NORMAL,
                        ULONGLONG patience_ms = claim_patience_ms) {
  const FullPath path(name);
  return retried_while_shared(patience_ms, [&] {
    return system::create_file(path.c_str(), access, share, disposition, flags);
  });
}

// Only files on a disk are files: a name such as CON or COM1 opens a device.
ErrorOr<File> open_disk_file(const FileName& name, DWORD access, DWORD share) {
  File file = TRY(open_file(name, access, share, OPEN_EXISTING));
  if (system_calls.GetFileType(file.handle()) != FILE_TYPE_DISK) {
    return access_denied;
  }
  return file;
}

// Which file a handle is: its volume and its ID there. A file system that cannot vouch for its
// IDs gives zero or all ones (some network servers do); such an ID is unknown, and never equal
// to any other.
struct FileIdentity {
  ULONGLONG volume = 0;
  std::array<BYTE, 16> id{};
  bool known = false;
};

// The 128-bit ID where the file system offers it (ReFS's do not fit in 64 bits), else the
// 64-bit file index.
FileIdentity identity(HANDLE file) {
  FileIdentity identity;
  FILE_ID_INFO full{};
  BY_HANDLE_FILE_INFORMATION information{};
  if (system_calls.GetFileInformationByHandleEx(file, FileIdInfo, &full, sizeof full) != 0) {
    identity.volume = full.VolumeSerialNumber;
    std::memcpy(identity.id.data(), full.FileId.Identifier, identity.id.size());
  } else if (system_calls.GetFileInformationByHandle(file, &information) != 0) {
    identity.volume = information.dwVolumeSerialNumber;
    const ULONGLONG index =
        (static_cast<ULONGLONG>(information.nFileIndexHigh) << 32U) | information.nFileIndexLow;
    std::memcpy(identity.id.data(), &index, sizeof index);
  } else {
    return identity;
  }
  ULONGLONG low = 0;
  ULONGLONG high = 0;
  std::memcpy(&low, identity.id.data(), sizeof low);
  std::memcpy(&high, &identity.id[sizeof low], sizeof high);
  const bool zero = low == 0 && high == 0;
  const bool all_ones = low == ~0ULL && (high == 0 || high == ~0ULL);
  identity.known = !zero && !all_ones;
  return identity;
}

// Which file an entry is, without following a link: a directory or a link opens as itself.
// Nothing is known of a missing entry.
FileIdentity entry_identity(const FileName& name) {
  auto entry = open_file(name, FILE_READ_ATTRIBUTES, share_all, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
  if (entry.is_error()) {
    return {};
  }
  return identity(entry.release_value().handle());
}

// An entry's attributes, or INVALID_FILE_ATTRIBUTES where there is none. A reparse point counts
// as one only where it names another file (a symbolic link, a junction, a mount point): a
// placeholder of a synced folder (OneDrive's cloud files) is the file whose data it holds.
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

// Whether two identities are one file, where both are known.
std::optional<bool> same_file(const FileIdentity& a, const FileIdentity& b) {
  if (!a.known || !b.known) {
    return {};
  }
  return a.volume == b.volume && a.id == b.id;
}

// What the file is now, through its handle.
ErrorOr<FileVersion> version_of(const File& file) {
  const auto standard =
      TRY(system::file_information<FILE_STANDARD_INFO>(file.handle(), FileStandardInfo));
  const auto basic = TRY(system::file_information<FILE_BASIC_INFO>(file.handle(), FileBasicInfo));
  return FileVersion{static_cast<std::uint64_t>(standard.EndOfFile.QuadPart),
                     basic.LastWriteTime.QuadPart, standard.DeletePending != FALSE};
}

// The attributes the upgraded file keeps. Read-only is not among them: a read-only data file
// is no usable data file.
constexpr DWORD kept_attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

void copy_access_control(const File& model, const File& file) {
  PACL access_list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // It gives no descriptor where it fails.
  system_calls.GetSecurityInfo(model.handle(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                               nullptr, &access_list, nullptr, &descriptor);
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
  system_calls.SetSecurityInfo(file.handle(), SE_FILE_OBJECT,
                               DACL_SECURITY_INFORMATION | inheritance, nullptr, nullptr,
                               access_list, nullptr);
  ::LocalFree(descriptor);
}

// The class of FILE_DISPOSITION_INFO_EX, which the headers name only for Windows 10 and later.
constexpr auto disposition_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

// Renames the open file, in its folder, to new_name (a name, not a path), never replacing.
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

// Renames the open file, in its folder, to a name no other file has: its own, with this
// process's number and the time behind it.
ErrorOr<void> rename_aside(const File& file, const FileName& name) {
  std::array<char, WideName().size()> aside{};
  std::snprintf(aside.data(), aside.size(), "%s.%lu-%llu.deleted", name.c_str(),
                ::GetCurrentProcessId(), ::GetTickCount64());
  return rename_open_file(file, aside.data());
}

// Deletes an entry so that its name is free at once. A program that holds the file open and
// lets others delete it (an indexer, a virus scanner, a sync client) would otherwise keep the
// name taken, the file pending deletion, until it lets go. POSIX semantics free the name where
// the file system has them (NTFS, since Windows 10); elsewhere the file is first renamed to a
// name of its own, or, failing that, deleted all the same. Opened to be deleted on close, it
// goes even if the run is killed meanwhile. A read-only file does not open so (5).
ErrorOr<void> remove_entry(const FileName& name) {
  File file =
      TRY(open_file(name, DELETE, share_all, OPEN_EXISTING,
                    FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, change_patience_ms));
  FILE_DISPOSITION_INFO_EX posix{FILE_DISPOSITION_FLAG_DELETE |
                                 FILE_DISPOSITION_FLAG_POSIX_SEMANTICS};
  if (system::set_file_information(file.handle(), disposition_info_ex, posix).is_error()) {
    [[maybe_unused]] const auto renamed = rename_aside(file, name);
  }
  return close(file);
}

// Finds, in one pass over the current folder, the entry each of names stands for, by DOS's
// rules (dos_names.h). A case-sensitive folder (and, under Wine, any Linux directory) may hold
// two entries whose names differ only in case: the second is a twin. Each found starts as the
// name itself, which is what stays where the folder cannot be listed.
template <std::size_t Count>
void find_entries(const std::array<const char*, Count>& names, std::array<DosName*, Count> found) {
  WIN32_FIND_DATAW entry{};
  const HANDLE search = system_calls.FindFirstFileExW(FullPath("*").c_str(), FindExInfoBasic,
                                                      &entry, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    return;  // the service that uses a name reports what is wrong
  }
  std::array<bool, Count> matched{};
  do {
    // A name outside the ANSI code page is none of the run's names, which are ASCII.
    std::array<char, 256> spelling{};
    BOOL lossy = FALSE;
    if (::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, entry.cFileName, -1, spelling.data(),
                              static_cast<int>(spelling.size()), nullptr, &lossy) == 0 ||
        lossy != FALSE) {
      continue;
    }
    for (std::size_t i = 0; i < Count; ++i) {
      if (same_ignoring_case(spelling.data(), names[i])) {
        note_match(spelling.data(), names[i], matched[i], *found[i]);
      }
    }
  } while (system_calls.FindNextFileW(search, &entry) != 0);
  ::FindClose(search);
}

}  // namespace

FileName::FileName(const char* name) { std::snprintf(text_.data(), text_.size(), "%s", name); }

RunNames look_up(const char* data, const char* fresh, const char* backup) {
  RunNames names{{FileName(data), false}, {FileName(fresh), false}, {FileName(backup), false}};
  find_entries<3>({data, fresh, backup}, {&names.data, &names.fresh, &names.backup});
  return names;
}

DosName look_up(const char* name) {
  DosName found{FileName(name), false};
  find_entries<1>({name}, {&found});
  return found;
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

// The lock is a named mutex, which the system deletes as the last handle to it closes, however
// the process ends: its name is the folder's identity, so every run in the folder, of any user
// and any session of this machine, meets it. Runs that reach one folder from two machines meet
// at the claim instead. A folder whose identity is unknown, or a system without such names,
// leaves the claim alone, as does the mutex's creation failing for any reason but another
// user's run holding it.
ErrorOr<File> lock_directory() {
  auto folder = open_file(FileName(""), FILE_READ_ATTRIBUTES, share_all, OPEN_EXISTING,
                          FILE_FLAG_BACKUP_SEMANTICS);
  if (folder.is_error()) {
    return File::adopt(nullptr);
  }
  const FileIdentity identity_of_folder = identity(folder.release_value().handle());
  if (!identity_of_folder.known) {
    return File::adopt(nullptr);
  }
  std::array<wchar_t, 96> name{};
  auto at = static_cast<std::size_t>(std::swprintf(
      name.data(), name.size(), L"Global\\duradud-upgrade-%016llx-", identity_of_folder.volume));
  for (const BYTE byte : identity_of_folder.id) {
    at += static_cast<std::size_t>(std::swprintf(&name[at], name.size() - at, L"%02x", byte));
  }
  File lock = File::adopt(system_calls.CreateMutexW(nullptr, FALSE, name.data()));
  const DWORD created = ::GetLastError();
  if (!lock.is_open()) {
    // Another user's run holds it, and it is not open to this user.
    return created == ERROR_ACCESS_DENIED ? ErrorOr<File>(sharing_violation) : File::adopt(nullptr);
  }
  if (created == ERROR_ALREADY_EXISTS) {
    return sharing_violation;
  }
  return lock;
}

// The claim may write the data file and delete it, and shares it with readers alone, so it fails
// with 32 while another handle may write or delete the file (another run's claim, the
// application) or does not share reading, writing and deleting with others (a copy, a backup),
// each of which would make a later step fail; a sharing violation is waited out for a fifth of
// a second first. Until the run ends, no other program can then write the file, rename it or
// delete any of its names: the backup, once it is a second name of the data file, stays in
// place. The handle is never written through.
ErrorOr<Claim> claim(const File& data_file, const DosName& data) {
  File claim =
      TRY(open_disk_file(data.spelling, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ));
  // Another run may have rotated the files since the data file was opened.
  if (same_file(identity(claim.handle()), identity(data_file.handle())) == false) {
    return sharing_violation;
  }
  const FileVersion as_claimed = TRY(version_of(claim));
  return Claim{std::move(claim), false, as_claimed};
}

// No other program could open the data file to write or delete it while the claim's handle was
// open; a view of the file mapped to be written before then still could write it.
ErrorOr<void> check_claim(const Claim& claim) {
  const FileVersion now = TRY(version_of(claim.file));
  if (now.deleted || now.size != claim.as_claimed.size ||
      now.last_write != claim.as_claimed.last_write) {
    return sharing_violation;
  }
  return {};
}

ErrorOr<void> check_distinct(const File& data_file, const RunNames& names) {
  const FileIdentity data = identity(data_file.handle());
  const FileIdentity fresh = entry_identity(names.fresh.spelling);
  const FileIdentity backup = entry_identity(names.backup.spelling);
  for (const auto& [a, b] :
       {std::pair(data, fresh), std::pair(data, backup), std::pair(fresh, backup)}) {
    if (same_file(a, b).value_or(false)) {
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
  if (is_link || same_file(entry_identity(data.spelling), identity(data_file.handle())) == false) {
    return access_denied;
  }
  return {};
}

ErrorOr<File> create_fresh(const DosName& name, const char* new_name) {
  const DWORD attributes = entry_attributes(name.spelling);
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
      return access_denied;
    }
    // A read-only file is refused here with 5, as DOS refuses to delete it.
    TRY(remove_entry(name.spelling));
  }
  // CREATE_NEW fails (80, so 5) if the name was taken again meanwhile; no one else may open it.
  return open_file(FileName(new_name), GENERIC_READ | GENERIC_WRITE | WRITE_DAC, 0, CREATE_NEW);
}

void give_owner_and_mode(const File& file, const File& model) {
  auto wanted = system::file_information(model.handle());
  if (wanted.is_error()) {
    return;
  }
  copy_access_control(model, file);
  const DWORD attributes = wanted.release_value().dwFileAttributes & kept_attributes;
  FILE_BASIC_INFO basic{};
  if (system_calls.GetFileInformationByHandleEx(file.handle(), FileBasicInfo, &basic,
                                                sizeof basic) != 0) {
    basic.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
    system_calls.SetFileInformationByHandle(file.handle(), FileBasicInfo, &basic, sizeof basic);
  }
}

ErrorOr<std::size_t> read_up_to(const File& file, std::span<std::uint8_t> bytes) {
  return transfer_all(bytes, [&](std::span<std::uint8_t> rest) -> ErrorOr<DWORD> {
    auto count = system::read_file(file.handle(), rest);
    // A pipe whose writer has gone has ended, as a file ends.
    if (count.is_error() && count.error().system_code == ERROR_BROKEN_PIPE) {
      return 0;
    }
    return count;
  });
}

ErrorOr<void> write_exact(const File& file, std::span<const std::uint8_t> bytes) {
  const std::size_t written = TRY(transfer_all(bytes, [&](std::span<const std::uint8_t> rest) {
    return system::write_file(file.handle(), rest);
  }));
  if (written < bytes.size()) {
    return write_ended_early;
  }
  return {};
}

ErrorOr<void> sync(const File& file) { return system::flush_file_buffers(file.handle()); }

ErrorOr<void> close(File& file) {
  // The handle is gone whatever CloseHandle says, so it is never closed twice.
  return system::close_handle(file.release());
}

ErrorOr<void> remove(const DosName& name) { return remove_entry(name.spelling); }

namespace {

// MoveFileExW without MOVEFILE_REPLACE_EXISTING refuses a taken name in any case of letters
// (80 or 183, so 5); written through, it returns once the rename is on the disk. A sharing
// violation is waited out for a while.
ErrorOr<void> rename_without_replacing(const FileName& from, const FileName& new_name) {
  const FullPath from_path(from);
  const FullPath to_path(new_name);
  return retried_while_shared(change_patience_ms, [&]() -> ErrorOr<void> {
    return system::move_file(from_path.c_str(), to_path.c_str(), MOVEFILE_WRITE_THROUGH);
  });
}

// Whether name names the claimed file, as far as the file system can tell.
bool names_claimed_file(const FileName& name, const Claim& claim) {
  return same_file(entry_identity(name), identity(claim.file.handle())) != false;
}

// The cloud-file error that a synced folder (OneDrive) gives for a link it does not make.
constexpr DWORD cloud_file_incompatible_hardlinks = 396;

}  // namespace

// The claim keeps every other program from renaming or deleting any name of the data file, so
// the data file's name names the claimed file until the run itself moves it. Where the volume
// makes no hard link (FAT gives 1, a network server 50, a file of too many links 1142, a synced
// folder 396, and Wine, on a Unix file system without them, 5), the claimed file itself is
// renamed, through its handle. A taken name gives 183, and is never replaced.
ErrorOr<Backup> keep_as_backup(const DosName& data, const DosName& place,
                               const FileName& backup_name, const Claim& claim) {
  if (place.has_twin || !names_claimed_file(data.spelling, claim)) {
    return access_denied;
  }
  const FullPath backup_path(backup_name);
  const FullPath data_path(data.spelling);
  const auto linked = retried_while_shared(change_patience_ms, [&]() -> ErrorOr<void> {
    return system::create_hard_link(backup_path.c_str(), data_path.c_str());
  });
  if (linked.is_error()) {
    switch (static_cast<DWORD>(linked.error().system_code)) {
      case ERROR_INVALID_FUNCTION:
      case ERROR_NOT_SUPPORTED:
      case ERROR_TOO_MANY_LINKS:
      case ERROR_ACCESS_DENIED:
      case cloud_file_incompatible_hardlinks:
        TRY(rename_open_file(claim.file, backup_name.c_str()));
        return Backup::renamed;
      default:
        return linked.error();
    }
  }
  // "Updating Complete." promises a backup: the new name must hold the legacy file.
  if (!names_claimed_file(backup_name, claim)) {
    return access_denied;
  }
  return Backup::second_name;
}

// Over a second name of the legacy file, the data file's name is first moved aside through the
// claim, which deletes it as the run ends, however it ends; the new file then takes the free
// name by a rename that never replaces. For that moment another program could take the name:
// the rename then fails with 5, and the backup keeps the legacy file. Windows replaces no name
// whose file the claim holds without delete sharing, so there is no one rename that could do
// both.
ErrorOr<void> put_in_place(const FileName& fresh, const DosName& data, Backup backup,
                           const Claim& claim) {
  if (backup == Backup::second_name) {
    TRY(rename_aside(claim.file, data.spelling));
    FILE_DISPOSITION_INFO delete_at_close{TRUE};
    TRY(system::set_file_information(claim.file.handle(), FileDispositionInfo, delete_at_close));
  }
  return rename_without_replacing(fresh, data.spelling);
}

// The renames were written through; flushing the file in place commits its folder's entry
// along with the file's own metadata.
ErrorOr<void> sync_directory(const FileName& file_in_it) {
  File file = TRY(open_disk_file(file_in_it, GENERIC_WRITE, share_all));
  TRY(sync(file));
  return close(file);
}

}  // namespace platform
