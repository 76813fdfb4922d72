#include "system/files/reading.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>

#include "system/calls/files_posix.h"
#include "system/calls/system_call_posix.h"

namespace platform {
namespace {

// A descriptor of standard input, output or error is moved clear of them, which may fail.
ErrorOr<File> adopted(int descriptor) {
  File file = File::adopt(descriptor);
  if (file.descriptor() < 0) {
    return error_of_call("fcntl");
  }
  return file;
}

// Opens path's entry without opening the file (a device is not opened that way, nor a FIFO
// waited on), following a link where follow_links says so; then, where the file may be read,
// the very file looked at, whatever the name holds by then.
ErrorOr<File> open_entry(const char* path, bool follow_links, bool fifo_read) {
  File entry =
      TRY(adopted(TRY(system::open(path, O_PATH | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW)))));
  const struct stat status = TRY(system::fstat(entry.descriptor()));
  if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode) &&
      !(fifo_read && S_ISFIFO(status.st_mode))) {
    return entry;
  }
  constexpr int to_read = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  auto file = system::open(DescriptorPath(entry).c_str(), to_read);
  if (file.is_error() && file.error().system_code == ENOENT) {
    // Without /proc the name is opened again; status_of tells what opened.
    return adopted(TRY(system::open(path, to_read | (follow_links ? 0 : O_NOFOLLOW))));
  }
  return adopted(TRY(file));
}

}  // namespace

ErrorOr<File> open_to_look(const char* path) { return open_entry(path, true, true); }

ErrorOr<File> open_found(const char* path) { return open_entry(path, false, false); }

ErrorOr<void> wait_for_writer(const File& fifo) {
  // A writer that has come and gone leaves the FIFO at its end, which poll reports too.
  pollfd wait{fifo.descriptor(), POLLIN, 0};
  TRY(system::poll(std::span(&wait, 1), -1));
  const int flags = TRY(system::fcntl(fifo.descriptor(), F_GETFL));
  TRY(system::fcntl(fifo.descriptor(), F_SETFL, flags & ~O_NONBLOCK));
  return {};
}

ErrorOr<FileStatus> status_of(const File& file) {
  const struct stat status = TRY(system::fstat(file.descriptor()));
  const FileKind kind = S_ISREG(status.st_mode)    ? FileKind::regular
                        : S_ISDIR(status.st_mode)  ? FileKind::directory
                        : S_ISFIFO(status.st_mode) ? FileKind::fifo
                        : S_ISLNK(status.st_mode)  ? FileKind::link
                                                   : FileKind::other;
  return FileStatus{kind, static_cast<std::uint64_t>(status.st_size)};
}

ErrorOr<File> standard_input() {
  return adopted(TRY(system::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1)));
}

ErrorOr<void> change_directory(const char* path) { return system::chdir(path); }

void take_arguments_as_paths(int& /*argc*/, char**& /*argv*/) {}

}  // namespace platform
