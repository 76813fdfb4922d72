/*
 * Opens and examines input, reporting failures as DOS errors. The open does not block, so a caller
 * can learn from the status that it holds a FIFO before waiting for its writer.
 */
#include "platform/reading.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/dos_error.h"
#include "platform/system_call_posix.h"

namespace platform {
namespace {

// A negative descriptor means the call failed, and errno must still be the one that call left.
ErrorOr<File> opened(int descriptor) {
  File file = File::adopt(descriptor);
  if (file.descriptor() < 0) {
    return last_dos_error();
  }
  return file;
}

}  // namespace

ErrorOr<File> open_to_look(const char* path) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here.
  return opened(sys::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
}

ErrorOr<void> wait_for_writer(const File& fifo) {
  // A writer that has come and gone leaves the FIFO at its end, which poll reports too.
  pollfd wait{fifo.descriptor(), POLLIN, 0};
  const int flags = ::fcntl(fifo.descriptor(), F_GETFL);
  // The wait has no time limit. Clearing only O_NONBLOCK keeps the other flags and lets later
  // reads wait for data instead of failing with EAGAIN.
  if (sys::poll(&wait, 1, -1) < 0 || flags < 0 ||
      ::fcntl(fifo.descriptor(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return last_dos_error();
  }
  return {};
}

ErrorOr<FileStatus> status_of(const File& file) {
  struct stat status {};
  if (sys::fstat(file.descriptor(), &status) != 0) {
    return last_dos_error();
  }
  const FileKind kind = S_ISREG(status.st_mode)    ? FileKind::regular
                        : S_ISDIR(status.st_mode)  ? FileKind::directory
                        : S_ISFIFO(status.st_mode) ? FileKind::fifo
                                                   : FileKind::other;
  return FileStatus{kind, static_cast<std::uint64_t>(status.st_size)};
}

ErrorOr<File> standard_input() {
  // The copy gets the lowest free descriptor from 3 up, so it never takes the place of a closed
  // standard stream.
  return opened(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

ErrorOr<void> change_directory(const char* path) {
  if (::chdir(path) != 0) {
    return last_dos_error();
  }
  return {};
}

}  // namespace platform
