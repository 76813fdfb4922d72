#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/dos_error.h"

namespace platform {
namespace {

bool is_read_only(const struct stat& status) { return (status.st_mode & S_IWUSR) == 0; }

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

// The spelling of the current directory's entry whose name matches name ignoring case, the
// first in byte order, if there is one.
std::optional<FileName> spelling_in_directory(const char* name) {
  std::optional<FileName> found;
  const int directory = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) {
    return found;  // the service that uses the name reports what is wrong
  }
  std::array<char, 8192> entries{};
  ssize_t filled = 0;
  while ((filled = ::getdents64(directory, entries.data(), entries.size())) > 0) {
    for (std::size_t at = 0; at < static_cast<std::size_t>(filled);) {
      unsigned short record_length = 0;
      std::memcpy(&record_length, entries.data() + at + offsetof(dirent64, d_reclen),
                  sizeof record_length);
      const char* entry = entries.data() + at + offsetof(dirent64, d_name);
      at += record_length;
      if (same_ignoring_case(entry, name) && (!found || std::strcmp(entry, found->c_str()) < 0)) {
        found = FileName(entry);
      }
    }
  }
  ::close(directory);
  return found;
}

// A DOS name as found in the current directory: the entry's spelling and what lstat says of
// it, or why there is no such entry.
struct Entry {
  FileName name;
  int lookup_errno;  // 0 when the entry exists
  struct stat status;

  bool exists() const { return lookup_errno == 0; }
  DosError missing() const { return dos_error_from_errno(lookup_errno); }
};

Entry look_up(const char* name) {
  Entry entry{FileName(name), 0, {}};
  // The exact spelling wins, so the directory is read only when it is missing.
  if (::lstat(name, &entry.status) == 0) {
    return entry;
  }
  entry.lookup_errno = errno;
  if (const auto spelling = spelling_in_directory(name)) {
    entry.name = *spelling;
    entry.lookup_errno = ::lstat(entry.name.c_str(), &entry.status) == 0 ? 0 : errno;
  }
  return entry;
}

// Opens name, never as the process's terminal and never waiting, and makes sure through the
// descriptor that a regular file opened: the entry may have changed since it was looked at.
ErrorOr<File> open_descriptor(const FileName& name, int flags, struct stat& status) {
  File file(::open(name.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666));
  if (file.descriptor() < 0) {
    return last_dos_error();
  }
  TRY(checked(::fstat(file.descriptor(), &status)));
  if (!S_ISREG(status.st_mode)) {
    return access_denied;
  }
  return file;
}

// Opens a regular file, looking first so that a FIFO or a device is never opened: opening one
// could block or act on the device.
ErrorOr<File> open_regular(const char* name, int flags) {
  Entry entry = look_up(name);
  if (!entry.exists()) {
    return entry.missing();
  }
  // A link counts as what it names.
  if (S_ISLNK(entry.status.st_mode) && ::stat(entry.name.c_str(), &entry.status) != 0) {
    return last_dos_error();
  }
  if (!S_ISREG(entry.status.st_mode)) {
    return access_denied;
  }
  struct stat status {};
  File file = TRY(open_descriptor(entry.name, flags, status));
  if ((flags & O_ACCMODE) != O_RDONLY && is_read_only(status)) {
    return access_denied;
  }
  return file;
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

}  // namespace

FileName::FileName(const char* name) { std::snprintf(text_.data(), text_.size(), "%s", name); }

FileName resolve(const char* name) { return look_up(name).name; }

File::~File() {
  if (descriptor_ >= 0) {
    ::close(descriptor_);
  }
}

ErrorOr<File> open_read_write(const char* name) { return open_regular(name, O_RDWR); }

ErrorOr<File> open_read_only(const char* name) { return open_regular(name, O_RDONLY); }

ErrorOr<File> create(const char* name) {
  const Entry entry = look_up(name);
  // Following a link would empty whatever file it names.
  if (entry.exists() && (!S_ISREG(entry.status.st_mode) || is_read_only(entry.status))) {
    return access_denied;
  }
  struct stat status {};
  return open_descriptor(entry.name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, status);
}

ErrorOr<void> give_owner_and_mode(const File& file, const File& model) {
  struct stat status {};
  TRY(checked(::fstat(model.descriptor(), &status)));
  if (::fchown(file.descriptor(), status.st_uid, status.st_gid) != 0) {
    // Only root may give a file away; anyone may keep trying for the group.
    if (errno != EPERM || ::geteuid() == 0) {
      return last_dos_error();
    }
    if (::fchown(file.descriptor(), static_cast<uid_t>(-1), status.st_gid) != 0 && errno != EPERM) {
      return last_dos_error();
    }
  }
  return checked(::fchmod(file.descriptor(), status.st_mode & 0777));
}

ErrorOr<std::size_t> read_up_to(const File& file, std::span<std::uint8_t> bytes) {
  return transfer_all(bytes, [&](std::span<std::uint8_t> rest) {
    return ::read(file.descriptor(), rest.data(), rest.size());
  });
}

ErrorOr<void> read_exact(const File& file, std::span<std::uint8_t> bytes) {
  // An empty buffer passes, as 0 < 0 is false.
  if (TRY(read_up_to(file, bytes)) < bytes.size()) {
    return read_ended_early;
  }
  return {};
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

ErrorOr<std::uint64_t> size_of(const File& file) {
  struct stat status {};
  TRY(checked(::fstat(file.descriptor(), &status)));
  return static_cast<std::uint64_t>(status.st_size);
}

ErrorOr<void> sync(const File& file) { return sync_descriptor(file.descriptor()); }

ErrorOr<void> close(File& file) {
  // The descriptor is gone whatever close says, so it is never closed twice.
  return checked(::close(file.release()));
}

ErrorOr<void> remove(const char* name) {
  const Entry entry = look_up(name);
  if (!entry.exists()) {
    return entry.missing();
  }
  // DOS refuses to delete a read-only file; the kernel lets root, and never looks at the mode.
  if (S_ISDIR(entry.status.st_mode) ||
      (!S_ISLNK(entry.status.st_mode) && is_read_only(entry.status))) {
    return access_denied;
  }
  return checked(::unlink(entry.name.c_str()));
}

ErrorOr<void> rename(const char* from, const char* to) {
  if (look_up(to).exists()) {
    return access_denied;
  }
  const FileName source = resolve(from);
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, to, RENAME_NOREPLACE) == 0) {
    return {};
  }
  if (errno != EINVAL) {
    return last_dos_error();
  }
  // The file system cannot rename without replacing: a hard link refuses a taken name too.
  TRY(checked(::link(source.c_str(), to)));
  return checked(::unlink(source.c_str()));
}

ErrorOr<void> sync_directory() {
  File directory(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.descriptor() < 0) {
    return last_dos_error();
  }
  TRY(sync_descriptor(directory.descriptor()));
  return close(directory);
}

}  // namespace platform
