/*
 * Reads the start of a file or of standard input and finds its full size, on POSIX descriptors.
 * Both public readers end in the same reading step and differ in what they let through: one takes
 * "-" and whatever open accepts, the other asks stat first and turns away all but regular files. A
 * failure travels up as the errno value, which has to be picked up before another call can change
 * it.
 */
#include "show/input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <span>

namespace show {
namespace {

// Reads until bytes is full or the input ends; gives how many bytes were read.
SystemResult<std::size_t> read_up_to(int descriptor, std::span<std::uint8_t> bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t count = ::read(descriptor, bytes.data() + filled, bytes.size() - filled);
    // A signal can interrupt read before any byte has arrived; that is no failure, so the read is
    // tried again.
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      return last_system_error();
    }
    if (count == 0) {
      break;
    }
    filled += static_cast<std::size_t>(count);
  }
  return filled;
}

SystemResult<Contents> read_descriptor(int descriptor) {
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) {
    return last_system_error();
  }
  Contents contents{};
  contents.count = TRY(read_up_to(descriptor, contents.start.raw()));
  if (S_ISREG(status.st_mode)) {
    contents.size = static_cast<std::uint64_t>(status.st_size);
    return contents;
  }
  // A pipe has no size to ask for, so the bytes past the start are read and dropped just to be
  // counted. The loop ends at the first read that gives 0.
  contents.size = contents.count;
  std::array<std::uint8_t, 65536> rest{};
  while (const std::size_t count = TRY(read_up_to(descriptor, rest))) {
    contents.size += count;
  }
  return contents;
}

SystemResult<Contents> open_and_read(const char* path) {
  const int descriptor = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (descriptor < 0) {
    return last_system_error();
  }
  auto contents = read_descriptor(descriptor);
  ::close(descriptor);  // only read from: closing cannot lose anything
  return contents;
}

}  // namespace

SystemError last_system_error() { return {errno}; }

const char* describe(SystemError error) {
  return error.number == not_a_regular_file.number ? "not a regular file"
                                                   : std::strerror(error.number);
}

SystemResult<Contents> read_contents(const char* path) {
  if (std::strcmp(path, "-") == 0) {
    return read_descriptor(STDIN_FILENO);
  }
  return open_and_read(path);
}

SystemResult<Contents> read_regular_file(const char* name) {
  // The type is checked before opening because opening a FIFO that has no writer would wait for
  // one.
  struct stat status {};
  if (::stat(name, &status) != 0) {
    return last_system_error();
  }
  if (S_ISDIR(status.st_mode)) {
    return SystemError{EISDIR};
  }
  if (!S_ISREG(status.st_mode)) {
    return not_a_regular_file;
  }
  return open_and_read(name);
}

bool input_is_piped() {
  struct stat status {};
  return ::fstat(STDIN_FILENO, &status) == 0 && S_ISFIFO(status.st_mode);
}

SystemResult<void> change_directory(const char* path) {
  if (::chdir(path) != 0) {
    return last_system_error();
  }
  return {};
}

}  // namespace show
