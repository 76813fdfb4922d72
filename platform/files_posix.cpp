#include "platform/files.h"

#include <attr/libattr.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/dos_error.h"
#include "platform/dos_names.h"
#include "platform/system_call_posix.h"

namespace platform {
namespace {

bool is_read_only(const struct stat& status) { return (status.st_mode & S_IWUSR) == 0; }

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool exists(const FileName& name) {
  struct stat status {};
  return sys::lstat(name.c_str(), &status) == 0;
}

ErrorOr<void> checked(int result) {
  if (result != 0) {
    return last_dos_error();
  }
  return {};
}

// Finds, in one pass over the current directory, the entry each of names stands for. Each
// found starts as the name itself, which is what stays where the directory cannot be read.
template <std::size_t Count>
void find_entries(const std::array<const char*, Count>& names, std::array<DosName*, Count> found) {
  const File directory = File::adopt(sys::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.descriptor() < 0) {
    return;  // the service that uses a name reports what is wrong
  }
  std::array<bool, Count> matched{};
  static std::array<char, 8192> entries;  // kept off the stack, which may be small
  ssize_t filled = 0;
  while ((filled = sys::getdents64(directory.descriptor(), entries.data(), entries.size())) > 0) {
    for (std::size_t at = 0; at < static_cast<std::size_t>(filled);) {
      unsigned short record_length = 0;
      std::memcpy(&record_length, entries.data() + at + offsetof(dirent64, d_reclen),
                  sizeof record_length);
      const char* entry = entries.data() + at + offsetof(dirent64, d_name);
      at += record_length;
      for (std::size_t i = 0; i < Count; ++i) {
        if (same_ignoring_case(entry, names[i])) {
          note_match(entry, names[i], matched[i], *found[i]);
        }
      }
    }
  }
}

// Opens name, never as the process's terminal and never waiting, and makes sure through the
// descriptor that a regular file opened: the entry may have changed since it was looked at. A
// file it creates is private to its owner, and writable by its owner whatever the process's
// file creation mask, so that it never stands in the way of the next run.
ErrorOr<File> open_descriptor(const FileName& name, int flags) {
  File file = File::adopt(sys::open(name.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600));
  // Another process holds a lease on the file (another run, making sure it is alone): the file
  // is in use, and never waiting, the open says so at once.
  if (file.descriptor() < 0 && errno == EWOULDBLOCK) {
    return sharing_violation;
  }
  if (file.descriptor() < 0) {
    return last_dos_error();
  }
  struct stat status {};
  TRY(checked(sys::fstat(file.descriptor(), &status)));
  if (!S_ISREG(status.st_mode)) {
    return access_denied;
  }
  if ((flags & O_CREAT) != 0) {
    ::fchmod(file.descriptor(), S_IRUSR | S_IWUSR);  // FAT through FUSE may refuse it
    return file;
  }
  if ((flags & O_ACCMODE) != O_RDONLY && is_read_only(status)) {
    return access_denied;
  }
  return file;
}

// Opens a regular file, looking first so that a FIFO or a device is never opened: opening one
// could block or act on the device. A link counts as what it names.
ErrorOr<File> open_regular(const DosName& name, int flags) {
  struct stat status {};
  TRY(checked(sys::stat(name.spelling.c_str(), &status)));
  if (!S_ISREG(status.st_mode)) {
    return access_denied;
  }
  return open_descriptor(name.spelling, flags);
}

// A write lease is granted only while no other process has the file open. Gives 0 once
// granted, or why it was refused.
int write_lease_refusal(const File& file) {
  return ::fcntl(file.descriptor(), F_SETLEASE, F_WRLCK) == 0 ? 0 : errno;
}

// Another run that opened the file just after this one lets it go as soon as it finds the lock
// taken, and a backup tool reading it lets it go soon, so a refused lease is asked for again
// for a fifth of a second before the file counts as in use: otherwise two runs answered
// together could both give up. Gives whether the lease was granted.
ErrorOr<bool> take_write_lease(const File& file) {
  constexpr int attempts = 40;
  constexpr timespec pause{0, 5'000'000};
  // The system tells a lease holder that its lease is being broken with SIGIO, whose default
  // is to end the process; a broken lease is found by check_claim instead.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGIO, &ignore, nullptr);
  int refusal = write_lease_refusal(file);
  for (int attempt = 1; refusal == EAGAIN && attempt < attempts; ++attempt) {
    ::nanosleep(&pause, nullptr);
    refusal = write_lease_refusal(file);
  }
  if (refusal == EAGAIN) {
    return sharing_violation;
  }
  // Where no lease is to be had (another user's file, a network file system), nobody can tell.
  return refusal == 0;
}

// A file system without locks (a network one without its lock service) cannot keep two runs
// apart; the run goes on there as it would have without the claim.
bool locks_unsupported(int errno_value) {
  return errno_value == ENOLCK || errno_value == EINVAL || errno_value == EOPNOTSUPP ||
         errno_value == ENOSYS;
}

constexpr const char* access_acl = "system.posix_acl_access";

// An access control list as the kernel keeps it in its attribute: a version number, then
// entries of a tag, the rights and an id, little-endian.
constexpr std::size_t acl_header_size = 4;
constexpr std::size_t acl_entry_size = 8;
constexpr std::uint16_t acl_group_obj = 0x04;
constexpr std::uint16_t acl_mask = 0x10;

// The rights, rwx, that the entry tagged tag grants, or absent where acl has none.
unsigned acl_rights(std::span<const std::uint8_t> acl, std::uint16_t tag, unsigned absent) {
  for (std::size_t at = acl_header_size; at + acl_entry_size <= acl.size(); at += acl_entry_size) {
    if ((acl[at] | acl[at + 1] << 8U) == tag) {
      return (acl[at + 2] | acl[at + 3] << 8U) & 07U;
    }
  }
  return absent;
}

// With an access control list the group's bits of a mode are its mask, the most that any
// named user or group may have; without the list, they are what the file's group may do.
mode_t group_bits_without(std::span<const std::uint8_t> acl, mode_t mode) {
  const unsigned group = acl_rights(acl, acl_group_obj, 0) & acl_rights(acl, acl_mask, 07U);
  return (mode & ~static_cast<mode_t>(S_IRWXG)) | (group << 3);
}

// Extended attributes, the access control list aside, are copied as `cp --preserve=xattr`
// copies them: /etc/xattr.conf names those that are not (the kernel's own, the file system's
// own), and one that the file system or this process refuses is left out.
void copy_extended_attributes(const File& model, const File& file) {
  ::attr_copy_fd(nullptr, model.descriptor(), nullptr, file.descriptor(), nullptr, nullptr);
}

// Moves bytes with transfer, which may move fewer at a time, until all are moved or a call
// moves none (the file ended, or the disk is full); gives how many were moved.
template <typename Byte, typename Transfer>
ErrorOr<std::size_t> transfer_all(std::span<Byte> bytes, Transfer transfer) {
  std::size_t moved = 0;
  while (moved < bytes.size()) {
    const ssize_t count = transfer(bytes.subspan(moved));
    if (count < 0) {
      return last_dos_error();
    }
    if (count == 0) {
      break;
    }
    moved += static_cast<std::size_t>(count);
  }
  return moved;
}

// Fails with 5 unless name still names the claimed file: another program may have put a file of
// its own in its place.
ErrorOr<void> check_names_claimed(const FileName& name, const Claim& claim) {
  struct stat claimed {};
  struct stat named {};
  TRY(checked(sys::fstat(claim.file.descriptor(), &claimed)));
  if (sys::lstat(name.c_str(), &named) != 0 || !same_file(claimed, named)) {
    return access_denied;
  }
  return {};
}

// A file system without hard links (FAT) refuses them as not permitted, or as not supported.
bool links_unsupported(int errno_value) {
  return errno_value == EPERM || errno_value == EOPNOTSUPP || errno_value == ENOSYS ||
         errno_value == EMLINK;
}

ErrorOr<void> rename_without_replacing(const FileName& from, const FileName& to) {
  if (sys::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return {};
  }
  if (errno != EINVAL) {
    return last_dos_error();
  }
  // The file system cannot rename without replacing (FAT through FUSE, for one). The name was
  // free a moment ago, and the claim keeps every other run out of this directory's files.
  return checked(sys::rename(from.c_str(), to.c_str()));
}

// A file system that cannot sync (EINVAL) has nothing to sync.
ErrorOr<void> sync_descriptor(int descriptor) {
  if (sys::fsync(descriptor) != 0 && errno != EINVAL) {
    return last_dos_error();
  }
  return {};
}

// The file's own flush comes first: a journalling file system commits the renames with it and
// reports a failed commit there, where syncfs may find nothing left to wait for and say 0.
ErrorOr<void> sync_file_system(const FileName& file_in_it) {
  File file = TRY(open_descriptor(file_in_it, O_RDONLY | O_NOFOLLOW));
  TRY(sync_descriptor(file.descriptor()));
  TRY(checked(sys::syncfs(file.descriptor())));
  return close(file);
}

}  // namespace

// A plain copy: formatting takes kilobytes of a stack that may be small.
FileName::FileName(const char* name) {
  std::memcpy(text_.data(), name, ::strnlen(name, text_.size() - 1));
}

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

File File::adopt(int descriptor) {
  if (descriptor < 0 || descriptor > STDERR_FILENO) {
    return File(descriptor);
  }
  const int moved = ::fcntl(descriptor, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close(descriptor);  // succeeds, and so leaves errno as fcntl set it
  return File(moved);
}

File::~File() {
  if (descriptor_ >= 0) {
    ::close(descriptor_);
  }
}

ErrorOr<File> open_read_write(const DosName& name) { return open_regular(name, O_RDWR); }

ErrorOr<File> open_read_only(const DosName& name) { return open_regular(name, O_RDONLY); }

ErrorOr<File> lock_directory() {
  File directory = File::adopt(sys::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Only another run's lock refuses the run: a directory that cannot be opened or locked (a
  // network file system locks only what may be written) leaves the data file's own lock.
  if (directory.descriptor() >= 0 && sys::flock(directory.descriptor(), LOCK_EX | LOCK_NB) != 0 &&
      errno == EWOULDBLOCK) {
    return sharing_violation;
  }
  return directory;
}

ErrorOr<Claim> claim(const File& data_file, const DosName& data) {
  // A lock belongs to the open file, which this second descriptor keeps open to the end.
  File claim = File::adopt(::fcntl(data_file.descriptor(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  if (claim.descriptor() < 0) {
    return last_dos_error();
  }
  if (sys::flock(claim.descriptor(), LOCK_EX | LOCK_NB) != 0 && !locks_unsupported(errno)) {
    return errno == EWOULDBLOCK ? sharing_violation : last_dos_error();
  }
  struct stat opened {};
  struct stat named {};
  TRY(checked(sys::fstat(data_file.descriptor(), &opened)));
  if (sys::stat(data.spelling.c_str(), &named) != 0 || !same_file(opened, named)) {
    return sharing_violation;
  }
  const bool leased = TRY(take_write_lease(claim));
  return Claim{std::move(claim), leased};
}

ErrorOr<void> check_claim(const Claim& claim) {
  if (!claim.leased || ::fcntl(claim.file.descriptor(), F_GETLEASE) == F_WRLCK) {
    return {};
  }
  ::fcntl(claim.file.descriptor(), F_SETLEASE, F_UNLCK);
  return sharing_violation;
}

ErrorOr<void> check_distinct(const File& data_file, const RunNames& names) {
  struct stat data {};
  struct stat fresh {};
  struct stat backup {};
  TRY(checked(sys::fstat(data_file.descriptor(), &data)));
  const bool has_fresh = sys::lstat(names.fresh.spelling.c_str(), &fresh) == 0;
  const bool has_backup = sys::lstat(names.backup.spelling.c_str(), &backup) == 0;
  if ((has_fresh && same_file(data, fresh)) || (has_backup && same_file(data, backup)) ||
      (has_fresh && has_backup && same_file(fresh, backup))) {
    return access_denied;
  }
  return {};
}

ErrorOr<void> check_rotatable(const File& data_file, const DosName& data) {
  struct statx entry {};
  struct statx opened {};
  struct statx directory {};
  TRY(checked(
      sys::statx(AT_FDCWD, data.spelling.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &entry)));
  if (S_ISLNK(entry.stx_mode)) {
    return access_denied;
  }
  // A file mounted over the name cannot be renamed, which would be found only after the old
  // backup was deleted.
  TRY(checked(sys::statx(data_file.descriptor(), "", AT_EMPTY_PATH, STATX_MNT_ID, &opened)));
  TRY(checked(sys::statx(AT_FDCWD, ".", 0, STATX_MNT_ID, &directory)));
  const bool known = (opened.stx_mask & directory.stx_mask & STATX_MNT_ID) != 0;
  if (known && opened.stx_mnt_id != directory.stx_mnt_id) {
    return access_denied;
  }
  return {};
}

ErrorOr<File> create_fresh(const DosName& name, const char* new_name) {
  struct stat status {};
  if (sys::lstat(name.spelling.c_str(), &status) == 0) {
    if (!S_ISREG(status.st_mode) || is_read_only(status)) {
      return access_denied;
    }
    TRY(checked(sys::unlink(name.spelling.c_str())));
  }
  return open_descriptor(FileName(new_name), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW);
}

void give_owner_and_mode(const File& file, const File& model) {
  struct stat wanted {};
  struct stat given {};
  if (sys::fstat(model.descriptor(), &wanted) != 0) {
    return;
  }
  // Only root may give a file away; anyone may try for the group.
  if (::fchown(file.descriptor(), wanted.st_uid, wanted.st_gid) != 0) {
    [[maybe_unused]] const int group_given =
        ::fchown(file.descriptor(), static_cast<uid_t>(-1), wanted.st_gid);
  }
  if (sys::fstat(file.descriptor(), &given) != 0) {
    return;
  }
  // Rights given to the data file's owner and group must not go to another user or group.
  const bool same_group = given.st_gid == wanted.st_gid;
  const bool same_owner = same_group && given.st_uid == wanted.st_uid;
  mode_t mode = wanted.st_mode & 0777U;
  // Kept off the stack, which may be small.
  static std::array<std::uint8_t, XATTR_SIZE_MAX> acl;
  const ssize_t acl_size = ::fgetxattr(model.descriptor(), access_acl, acl.data(), acl.size());
  const std::span<const std::uint8_t> model_acl(acl.data(), acl_size > 0 ? acl_size : 0);
  if (acl_size < 0) {
    ::fremovexattr(file.descriptor(), access_acl);  // what the directory's default gave
  } else if (!same_owner || ::fsetxattr(file.descriptor(), access_acl, model_acl.data(),
                                        model_acl.size(), 0) != 0) {
    ::fremovexattr(file.descriptor(), access_acl);
    mode = group_bits_without(model_acl, mode);
  }
  if (same_owner) {
    copy_extended_attributes(model, file);
  }
  ::fchmod(file.descriptor(), mode & (same_group ? 0777U : 0707U));
}

ErrorOr<std::size_t> read_up_to(const File& file, std::span<std::uint8_t> bytes) {
  return transfer_all(bytes, [&](std::span<std::uint8_t> rest) {
    return sys::read(file.descriptor(), rest.data(), rest.size());
  });
}

ErrorOr<void> write_exact(const File& file, std::span<const std::uint8_t> bytes) {
  const std::size_t written = TRY(transfer_all(bytes, [&](std::span<const std::uint8_t> rest) {
    return sys::write(file.descriptor(), rest.data(), rest.size());
  }));
  if (written < bytes.size()) {
    return write_ended_early;
  }
  return {};
}

ErrorOr<void> sync(const File& file) { return sync_descriptor(file.descriptor()); }

ErrorOr<void> close(File& file) {
  // The descriptor is gone whatever close says, so it is never closed twice; interrupted, it
  // has closed all the same (what was written reached the disk at the flush before it).
  if (::close(file.release()) != 0 && errno != EINTR) {
    return last_dos_error();
  }
  return {};
}

ErrorOr<void> remove(const DosName& name) {
  struct stat status {};
  TRY(checked(sys::lstat(name.spelling.c_str(), &status)));
  // DOS refuses to delete a read-only file; the kernel lets root, and never looks at the mode.
  if (S_ISDIR(status.st_mode) || (!S_ISLNK(status.st_mode) && is_read_only(status))) {
    return access_denied;
  }
  return checked(sys::unlink(name.spelling.c_str()));
}

ErrorOr<Backup> keep_as_backup(const DosName& data, const DosName& place,
                               const FileName& backup_name, const Claim& claim) {
  if (place.has_twin || exists(place.spelling) || exists(backup_name)) {
    return access_denied;
  }
  TRY(check_names_claimed(data.spelling, claim));
  if (sys::linkat(AT_FDCWD, data.spelling.c_str(), AT_FDCWD, backup_name.c_str(), 0) == 0) {
    return Backup::second_name;
  }
  if (!links_unsupported(errno)) {
    return last_dos_error();
  }
  TRY(rename_without_replacing(data.spelling, backup_name));
  return Backup::renamed;
}

ErrorOr<void> put_in_place(const FileName& fresh, const DosName& data, Backup backup,
                           const Claim& claim) {
  if (backup == Backup::renamed) {
    if (data.has_twin || exists(data.spelling)) {
      return access_denied;
    }
    return rename_without_replacing(fresh, data.spelling);
  }
  // Only the legacy file, which the backup keeps, may be replaced: not a file that the
  // application has put in its place since.
  TRY(check_names_claimed(data.spelling, claim));
  return checked(sys::rename(fresh.c_str(), data.spelling.c_str()));
}

ErrorOr<void> sync_directory(const FileName& file_in_it) {
  File directory = File::adopt(sys::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.descriptor() < 0 && errno == EACCES) {
    return sync_file_system(file_in_it);
  }
  if (directory.descriptor() < 0) {
    return last_dos_error();
  }
  TRY(sync_descriptor(directory.descriptor()));
  return close(directory);
}

}  // namespace platform
