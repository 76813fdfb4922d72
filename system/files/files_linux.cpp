#include "core/files.h"

// Opening, reading, writing and flushing the run's files. Linux's own calls: syncfs.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "system/calls/files_posix.h"
#include "system/files/transfers.h"

namespace platform {
namespace {

// Opens a regular file, looking first so that a FIFO or a device is never opened: opening one
// could block or act on the device. A link counts as what it names.
ErrorOr<File> open_regular(const DosName& name, int flags) {
  const struct stat status = TRY(system::stat(name.spelling.c_str()));
  if (!S_ISREG(status.st_mode)) {
    return access_denied;
  }
  return open_descriptor(name.spelling, flags);
}

// A file system that cannot sync (EINVAL) has nothing to sync.
ErrorOr<void> sync_descriptor(int descriptor) {
  auto synced = system::fsync(descriptor);
  if (synced.is_error() && synced.error().system_code != EINVAL) {
    return synced.error();
  }
  return {};
}

// The file's own flush comes first: a journalling file system commits the renames with it and
// reports a failed commit there, where syncfs may find nothing left to wait for and say 0.
ErrorOr<void> sync_file_system(const FileName& file_in_it) {
  File file = TRY(open_descriptor(file_in_it, O_RDONLY | O_NOFOLLOW));
  TRY(sync_descriptor(file.descriptor()));
  TRY(system::syncfs(file.descriptor()));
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
    [[maybe_unused]] const auto closed = system::close(descriptor_);
  }
}

ErrorOr<File> open_read_only(const DosName& name) { return open_regular(name, O_RDONLY); }

ErrorOr<File> open_descriptor(const FileName& name, int flags) {
  auto opened = system::open(name.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  // Another process holds a lease on the file (another run, making sure it is alone): the file
  // is in use, and never waiting, the open says so at once.
  if (opened.is_error() && opened.error().system_code == EWOULDBLOCK) {
    return sharing_violation;
  }
  File file = File::adopt(TRY(opened));
  if (file.descriptor() < 0) {
    return error_of_call("fcntl");  // the descriptor could not be moved clear of the streams
  }
  const struct stat status = TRY(system::fstat(file.descriptor()));
  if (!S_ISREG(status.st_mode)) {
    return access_denied;
  }
  if ((flags & O_CREAT) != 0) {
    // The file creation mask may have taken the owner's rights too; FAT through FUSE may
    // refuse the change.
    constexpr mode_t owner_only = S_IRUSR | S_IWUSR;
    if ((status.st_mode & 07777) != owner_only) {
      [[maybe_unused]] const auto made_private = system::fchmod(file.descriptor(), owner_only);
    }
    return file;
  }
  if ((flags & O_ACCMODE) != O_RDONLY && is_read_only(status)) {
    return access_denied;
  }
  return file;
}

ErrorOr<File> create_private_file(const DosName& name, const char* new_name) {
  if (auto found = system::lstat(name.spelling.c_str()); !found.is_error()) {
    const struct stat status = found.release_value();
    if (!S_ISREG(status.st_mode) || is_read_only(status)) {
      return access_denied;
    }
    TRY(system::unlink(name.spelling.c_str()));
  }
  return open_descriptor(FileName(new_name), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW);
}

ErrorOr<std::size_t> read_some(const File& file, std::span<std::uint8_t> bytes) {
  return system::read(file.descriptor(), bytes);
}

ErrorOr<std::size_t> read_some_at(const File& file, std::uint64_t offset,
                                  std::span<std::uint8_t> bytes) {
  return system::pread(file.descriptor(), bytes, static_cast<off_t>(offset));
}

ErrorOr<std::size_t> write_some(const File& file, std::span<const std::uint8_t> bytes) {
  return system::write(file.descriptor(), bytes);
}

ErrorOr<void> sync(const File& file) { return sync_descriptor(file.descriptor()); }

ErrorOr<void> close(File& file) {
  // The descriptor is gone whatever close says, so it is never closed twice; interrupted, it
  // has closed all the same (what was written reached the disk at the flush before it).
  return system::close(file.release());
}

ErrorOr<void> remove(const DosName& name) {
  const struct stat status = TRY(system::lstat(name.spelling.c_str()));
  // DOS refuses to delete a read-only file; the kernel lets root, and never looks at the mode.
  if (S_ISDIR(status.st_mode) || (!S_ISLNK(status.st_mode) && is_read_only(status))) {
    return access_denied;
  }
  return system::unlink(name.spelling.c_str());
}

ErrorOr<void> sync_directory(const FileName& file_in_it) {
  auto opened = system::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (opened.is_error() && opened.error().system_code == EACCES) {
    return sync_file_system(file_in_it);
  }
  File directory = File::adopt(TRY(opened));
  TRY(sync_descriptor(directory.descriptor()));
  return close(directory);
}

}  // namespace platform
