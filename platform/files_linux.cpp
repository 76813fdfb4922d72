#include "platform/files.h"

// Opening, reading, writing, flushing and renaming the run's files. Linux's own calls:
// renameat2, syncfs and statx's mount id.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "platform/files_posix.h"

namespace platform {
namespace {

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

// Fails with 5 while the place is taken: by the entry it was looked up as, by a twin, or by an
// entry of the name that is to go there. DOS never replaces a file by renaming onto it.
ErrorOr<void> check_free(const DosName& place, const FileName& name) {
  if (place.has_twin || exists(place.spelling) || exists(name)) {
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

int clear_of_standard_streams(int descriptor) {
  if (descriptor < 0 || descriptor > STDERR_FILENO) {
    return descriptor;
  }
  const int moved = ::fcntl(descriptor, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close(descriptor);  // succeeds, and so leaves errno as fcntl set it
  return moved;
}

File File::adopt(int descriptor) { return File(clear_of_standard_streams(descriptor)); }

File::~File() {
  if (descriptor_ >= 0) {
    ::close(descriptor_);
  }
}

ErrorOr<File> open_read_write(const DosName& name) { return open_regular(name, O_RDWR); }

ErrorOr<File> open_read_only(const DosName& name) { return open_regular(name, O_RDONLY); }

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
  TRY(check_free(place, backup_name));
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
    TRY(check_free(data, data.spelling));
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
