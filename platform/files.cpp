#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/dos_error.h"

namespace platform {
namespace {

bool is_read_only(const struct stat& status) { return (status.st_mode & S_IWUSR) == 0; }

// Opens name with flags and refuses what DOS would refuse: a directory, and, when writing, a
// read-only file.
ErrorOr<File> open_file(const char* name, int flags) {
  File file(::open(name, flags | O_CLOEXEC | O_NOCTTY, 0666));
  if (file.descriptor() < 0) {
    return last_dos_error();
  }
  struct stat status {};
  if (::fstat(file.descriptor(), &status) != 0) {
    return last_dos_error();
  }
  if (S_ISDIR(status.st_mode)) {
    return access_denied;
  }
  if ((flags & O_ACCMODE) != O_RDONLY && is_read_only(status)) {
    return access_denied;
  }
  return file;
}

// DOS refuses to empty or delete a read-only file; the kernel lets root do both.
ErrorOr<void> refuse_read_only(const char* name) {
  struct stat status {};
  if (::lstat(name, &status) != 0) {
    return errno == ENOENT ? ErrorOr<void>{} : last_dos_error();
  }
  if (S_ISDIR(status.st_mode) || (!S_ISLNK(status.st_mode) && is_read_only(status))) {
    return access_denied;
  }
  return {};
}

// Moves all of bytes with transfer, which may move fewer at a time; a call that moves nothing
// means the file ended or the disk is full.
template <typename Byte, typename Transfer>
ErrorOr<void> transfer_all(std::span<Byte> bytes, DosError ended_early, Transfer transfer) {
  while (!bytes.empty()) {
    const ssize_t count = transfer(bytes);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      return last_dos_error();
    }
    if (count == 0) {
      return ended_early;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(count));
  }
  return {};
}

}  // namespace

File::~File() {
  if (descriptor_ >= 0) {
    ::close(descriptor_);
  }
}

ErrorOr<File> open_read_write(const char* name) { return open_file(name, O_RDWR); }

ErrorOr<File> open_read_only(const char* name) { return open_file(name, O_RDONLY); }

ErrorOr<File> create(const char* name) {
  TRY(refuse_read_only(name));
  return open_file(name, O_WRONLY | O_CREAT | O_TRUNC);
}

ErrorOr<void> read_exact(const File& file, std::span<std::uint8_t> bytes) {
  return transfer_all(bytes, read_ended_early, [&](std::span<std::uint8_t> rest) {
    return ::read(file.descriptor(), rest.data(), rest.size());
  });
}

ErrorOr<void> write_exact(const File& file, std::span<const std::uint8_t> bytes) {
  return transfer_all(bytes, write_ended_early, [&](std::span<const std::uint8_t> rest) {
    return ::write(file.descriptor(), rest.data(), rest.size());
  });
}

ErrorOr<void> close(File& file) {
  // The descriptor is gone whatever close says, so it is never closed twice.
  if (::close(file.release()) != 0) {
    return last_dos_error();
  }
  return {};
}

ErrorOr<void> remove(const char* name) {
  TRY(refuse_read_only(name));
  if (::unlink(name) != 0) {
    return last_dos_error();
  }
  return {};
}

ErrorOr<void> rename(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) {
    return {};
  }
  if (errno != EINVAL) {
    return last_dos_error();
  }
  // The file system cannot rename without replacing: a hard link refuses a taken name too.
  if (::link(from, to) != 0 || ::unlink(from) != 0) {
    return last_dos_error();
  }
  return {};
}

}  // namespace platform
