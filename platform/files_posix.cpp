#include "platform/files.h"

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

namespace platform {
namespace {

bool is_read_only(const struct stat& status) { return (status.st_mode & S_IWUSR) == 0; }

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool exists(const FileName& name) {
  struct stat status {};
  return ::lstat(name.c_str(), &status) == 0;
}

ErrorOr<void> checked(int result) {
  if (result != 0) {
    return last_dos_error();
  }
  return {};
}

constexpr char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool same_ignoring_case(const char* a, const char* b) {
  for (; *a != '\0' && ascii_upper(*a) == ascii_upper(*b); ++a, ++b) {
  }
  return *a == '\0' && *b == '\0';
}

// Notes entry as a spelling of the DOS name name, found stands for so far: the exact spelling
// wins, then the first in byte order.
void note_match(const char* entry, const char* name, bool& matched, DosName& found) {
  if (!matched) {
    found.spelling = FileName(entry);
    matched = true;
    return;
  }
  found.has_twin = true;
  const bool exact = std::strcmp(entry, name) == 0;
  const bool found_exact = std::strcmp(found.spelling.c_str(), name) == 0;
  if (exact || (!found_exact && std::strcmp(entry, found.spelling.c_str()) < 0)) {
    found.spelling = FileName(entry);
  }
}

// Finds, in one pass over the current directory, the entry each of names stands for. Each
// found starts as the name itself, which is what stays where the directory cannot be read.
template <std::size_t Count>
void find_entries(const std::array<const char*, Count>& names, std::array<DosName*, Count> found) {
  const File directory = File::adopt(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.descriptor() < 0) {
    return;  // the service that uses a name reports what is wrong
  }
  std::array<bool, Count> matched{};
  std::array<char, 8192> entries{};
  ssize_t filled = 0;
  while ((filled = ::getdents64(directory.descriptor(), entries.data(), entries.size())) > 0) {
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
// file it creates is private to its owner.
ErrorOr<File> open_descriptor(const FileName& name, int flags) {
  File file = File::adopt(::open(name.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600));
  // Another process holds a lease on the file (another run, making sure it is alone): the file
  // is in use, and never waiting, the open says so at once.
  if (file.descriptor() < 0 && errno == EWOULDBLOCK) {
    return sharing_violation;
  }
  if (file.descriptor() < 0) {
    return last_dos_error();
  }
  struct stat status {};
  TRY(checked(::fstat(file.descriptor(), &status)));
  if (!S_ISREG(status.st_mode) || ((flags & O_ACCMODE) != O_RDONLY && is_read_only(status))) {
    return access_denied;
  }
  return file;
}

// Opens a regular file, looking first so that a FIFO or a device is never opened: opening one
// could block or act on the device. A link counts as what it names.
ErrorOr<File> open_regular(const DosName& name, int flags) {
  struct stat status {};
  TRY(checked(::stat(name.spelling.c_str(), &status)));
  if (!S_ISREG(status.st_mode)) {
    return access_denied;
  }
  return open_descriptor(name.spelling, flags);
}

// A write lease is granted only while no other process has the file open. It is given back
// at once, as holding it would make every other opener wait on this run. Gives 0 once granted,
// or why it was refused.
int write_lease_refusal(const File& file) {
  if (::fcntl(file.descriptor(), F_SETLEASE, F_WRLCK) != 0) {
    return errno;
  }
  ::fcntl(file.descriptor(), F_SETLEASE, F_UNLCK);
  return 0;
}

// Another run that opened the file just after this one lets it go as soon as it finds the lock
// taken, and a backup tool reading it lets it go soon, so a refused lease is asked for again
// for a fifth of a second before the file counts as in use: otherwise two runs answered
// together could both give up. SIGIO, by which the system would ask for a lease back, is
// ignored meanwhile.
ErrorOr<void> check_no_other_opener(const File& file) {
  constexpr int attempts = 40;
  constexpr timespec pause{0, 5'000'000};
  struct sigaction ignore {};
  struct sigaction saved {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGIO, &ignore, &saved);
  int refusal = write_lease_refusal(file);
  for (int attempt = 1; refusal == EAGAIN && attempt < attempts; ++attempt) {
    ::nanosleep(&pause, nullptr);
    refusal = write_lease_refusal(file);
  }
  ::sigaction(SIGIO, &saved, nullptr);
  // Where no lease is to be had (another user's file, a network file system), nobody can tell.
  return refusal == EAGAIN ? ErrorOr<void>(sharing_violation) : ErrorOr<void>();
}

// A file system without locks (a network one without its lock service) cannot keep two runs
// apart; the run goes on there as it would have without the claim.
bool locks_unsupported(int errno_value) {
  return errno_value == ENOLCK || errno_value == EINVAL || errno_value == EOPNOTSUPP ||
         errno_value == ENOSYS;
}

// Copies model's extended attributes, its access control list among them, to file; one that
// the file system or this process refuses is left out.
void copy_attributes(const File& model, const File& file) {
  std::array<char, XATTR_LIST_MAX> names;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  std::array<char, XATTR_SIZE_MAX> value;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  const ssize_t length = ::flistxattr(model.descriptor(), names.data(), names.size());
  for (ssize_t at = 0; at < length; at += static_cast<ssize_t>(std::strlen(&names[at])) + 1) {
    const char* name = &names[at];
    const ssize_t size = ::fgetxattr(model.descriptor(), name, value.data(), value.size());
    if (size >= 0) {
      ::fsetxattr(file.descriptor(), name, value.data(), static_cast<std::size_t>(size), 0);
    }
  }
}

// Moves bytes with transfer, which may move fewer at a time, until all are moved or a call
// moves none (the file ended, or the disk is full); gives how many were moved.
template <typename Byte, typename Transfer>
ErrorOr<std::size_t> transfer_all(std::span<Byte> bytes, Transfer transfer) {
  std::size_t moved = 0;
  while (moved < bytes.size()) {
    const ssize_t count = transfer(bytes.subspan(moved));
    if (count < 0 && errno == EINTR) {
      continue;
    }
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

// A file system that cannot sync (EINVAL) has nothing to sync.
ErrorOr<void> sync_descriptor(int descriptor) {
  if (::fsync(descriptor) != 0 && errno != EINVAL) {
    return last_dos_error();
  }
  return {};
}

// The file's own flush comes first: a journalling file system commits the renames with it and
// reports a failed commit there, where syncfs may find nothing left to wait for and say 0.
ErrorOr<void> sync_file_system(const FileName& file_in_it) {
  File file = TRY(open_descriptor(file_in_it, O_RDONLY | O_NOFOLLOW));
  TRY(sync_descriptor(file.descriptor()));
  TRY(checked(::syncfs(file.descriptor())));
  return close(file);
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

ErrorOr<File> claim(const File& data_file, const DosName& data) {
  // A lock belongs to the open file, which this second descriptor keeps open to the end.
  File claim = File::adopt(::fcntl(data_file.descriptor(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  if (claim.descriptor() < 0) {
    return last_dos_error();
  }
  if (::flock(claim.descriptor(), LOCK_EX | LOCK_NB) != 0 && !locks_unsupported(errno)) {
    return errno == EWOULDBLOCK ? sharing_violation : last_dos_error();
  }
  struct stat opened {};
  struct stat named {};
  TRY(checked(::fstat(data_file.descriptor(), &opened)));
  if (::stat(data.spelling.c_str(), &named) != 0 || !same_file(opened, named)) {
    return sharing_violation;
  }
  TRY(check_no_other_opener(claim));
  return claim;
}

ErrorOr<void> check_distinct(const File& data_file, const RunNames& names) {
  struct stat data {};
  struct stat fresh {};
  struct stat backup {};
  TRY(checked(::fstat(data_file.descriptor(), &data)));
  const bool has_fresh = ::lstat(names.fresh.spelling.c_str(), &fresh) == 0;
  const bool has_backup = ::lstat(names.backup.spelling.c_str(), &backup) == 0;
  if ((has_fresh && same_file(data, fresh)) || (has_backup && same_file(data, backup)) ||
      (has_fresh && has_backup && same_file(fresh, backup))) {
    return access_denied;
  }
  return {};
}

ErrorOr<File> create_fresh(const DosName& name, const char* new_name) {
  struct stat status {};
  if (::lstat(name.spelling.c_str(), &status) == 0) {
    if (!S_ISREG(status.st_mode) || is_read_only(status)) {
      return access_denied;
    }
    TRY(checked(::unlink(name.spelling.c_str())));
  }
  return open_descriptor(FileName(new_name), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW);
}

void give_owner_and_mode(const File& file, const File& model) {
  struct stat wanted {};
  struct stat given {};
  if (::fstat(model.descriptor(), &wanted) != 0) {
    return;
  }
  // Only root may give a file away; anyone may try for the group.
  if (::fchown(file.descriptor(), wanted.st_uid, wanted.st_gid) != 0) {
    [[maybe_unused]] const int group_given =
        ::fchown(file.descriptor(), static_cast<uid_t>(-1), wanted.st_gid);
  }
  if (::fstat(file.descriptor(), &given) != 0) {
    return;
  }
  // Rights given to the data file's owner and group must not go to another user or group.
  const bool same_group = given.st_gid == wanted.st_gid;
  if (same_group && given.st_uid == wanted.st_uid) {
    copy_attributes(model, file);
  }
  ::fchmod(file.descriptor(), wanted.st_mode & (same_group ? 0777U : 0707U));
}

ErrorOr<std::size_t> read_up_to(const File& file, std::span<std::uint8_t> bytes) {
  return transfer_all(bytes, [&](std::span<std::uint8_t> rest) {
    return ::read(file.descriptor(), rest.data(), rest.size());
  });
}

ErrorOr<void> write_exact(const File& file, std::span<const std::uint8_t> bytes) {
  const std::size_t written = TRY(transfer_all(bytes, [&](std::span<const std::uint8_t> rest) {
    return ::write(file.descriptor(), rest.data(), rest.size());
  }));
  if (written < bytes.size()) {
    return write_ended_early;
  }
  return {};
}

ErrorOr<void> sync(const File& file) { return sync_descriptor(file.descriptor()); }

ErrorOr<void> close(File& file) {
  // The descriptor is gone whatever close says, so it is never closed twice.
  return checked(::close(file.release()));
}

ErrorOr<void> remove(const DosName& name) {
  struct stat status {};
  TRY(checked(::lstat(name.spelling.c_str(), &status)));
  // DOS refuses to delete a read-only file; the kernel lets root, and never looks at the mode.
  if (S_ISDIR(status.st_mode) || (!S_ISLNK(status.st_mode) && is_read_only(status))) {
    return access_denied;
  }
  return checked(::unlink(name.spelling.c_str()));
}

ErrorOr<void> rename(const FileName& from, const DosName& place, const FileName& new_name) {
  if (place.has_twin || exists(place.spelling) || exists(new_name)) {
    return access_denied;
  }
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, new_name.c_str(), RENAME_NOREPLACE) == 0) {
    return {};
  }
  if (errno != EINVAL) {
    return last_dos_error();
  }
  // The file system cannot rename without replacing (FAT through FUSE, for one). The name was
  // free a moment ago, and the claim keeps every other run out of this directory's files.
  return checked(::rename(from.c_str(), new_name.c_str()));
}

ErrorOr<void> sync_directory(const FileName& file_in_it) {
  File directory = File::adopt(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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
