#include "core/files.h"

// The run's lock on the folder and the claim of the data file (rotation_windows.h).

#include <windows.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <utility>

#include "system/calls/system_call_windows.h"
#include "system/files/files_windows.h"

namespace platform {

namespace {

// The folder's name in the lock's: its volume and its file ID where these are known, else (a
// FAT32 or exFAT volume's root folder has the file index 0; some network servers give none)
// its full path in the system's own terms (\Device\HarddiskVolume3\..., \Device\Mup\...), as
// the file system spells it for every opener, which no other folder of this machine has, hashed
// to fit.
std::array<wchar_t, 96> lock_name(HANDLE folder) {
  std::array<wchar_t, 96> name{};
  const FileIdentity identity_of_folder = identity(folder);
  if (identity_of_folder.known) {
    auto at = static_cast<std::size_t>(
        std::swprintf(name.data(), name.size(), L"Global\\duradud-upgrade-%016llx-",
                      static_cast<unsigned long long>(identity_of_folder.device)));
    for (const std::uint8_t byte : identity_of_folder.number) {
      at += static_cast<std::size_t>(std::swprintf(&name[at], name.size() - at, L"%02x", byte));
    }
    return name;
  }
  static std::array<wchar_t, 32768> path;  // kept off the stack
  const DWORD length = ::GetFinalPathNameByHandleW(folder, path.data(),
                                                   static_cast<DWORD>(path.size()), VOLUME_NAME_NT);
  if (length == 0 || length >= path.size()) {
    return name;  // empty: no lock
  }
  std::uint64_t hash = 0xcbf29ce484222325ULL;  // FNV-1a
  for (DWORD index = 0; index < length; ++index) {
    hash = (hash ^ path[index]) * 0x100000001b3ULL;
  }
  std::swprintf(name.data(), name.size(), L"Global\\duradud-upgrade-path-%016llx",
                static_cast<unsigned long long>(hash));
  return name;
}

}  // namespace

// The lock is a named mutex, which the system deletes as the last handle to it closes, however
// the process ends: its name is the folder's (lock_name), so every run in the folder, of any
// user and any session of this machine, meets it. Runs that reach one folder from two machines
// meet at the claim instead. A folder whose name cannot be had, or a system without such
// names, leaves the claim alone, as does the mutex's creation failing for any reason but
// another user's run holding it.
ErrorOr<File> lock_directory() {
  auto folder = open_file(FileName(""), FILE_READ_ATTRIBUTES, share_all, OPEN_EXISTING,
                          FILE_FLAG_BACKUP_SEMANTICS);
  if (folder.is_error()) {
    return File::adopt(nullptr);
  }
  const File opened = folder.release_value();
  const std::array<wchar_t, 96> name = lock_name(opened.handle());
  if (name[0] == L'\0') {
    return File::adopt(nullptr);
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
  if (same_file_if_known(identity(claim.handle()), identity(data_file.handle())) == false) {
    return sharing_violation;
  }
  const FileVersion as_claimed = TRY(version_of(claim));
  return Claim{std::move(claim), as_claimed};
}

// No other program could open the data file to write or delete it while the claim's handle was
// open; a view of the file mapped to be written before then still could write it. So only its
// size and last write time count: a delete pending is the run's own, as the claim reads it once
// put_in_place marked it (NTFS says so; Wine never does).
ErrorOr<void> check_claim(const Claim& claim) {
  const FileVersion now = TRY(version_of(claim.file));
  if (now.size != claim.as_claimed.size || now.last_write != claim.as_claimed.last_write) {
    return sharing_violation;
  }
  return {};
}

ErrorOr<void> check_unchanged(const Claim& claim, std::span<const std::uint8_t> record) {
  if (check_claim(claim).is_error() || !TRY(starts_with(claim.file, record))) {
    return lock_violation;
  }
  return {};
}

}  // namespace platform
