// A test build's fault: linked into a program, this makes one of the platform's system calls fail
// as the system would, so that a test can make every checked step fail with each error that
// matters without a tracer. The environment names the fault, as
//
//   DURADUD_FAULT="CALL PATH ERROR [OCCURRENCE]"
//
// which makes the OCCURRENCE-th (by default the first) call CALL, an entry of system_calls, on
// PATH fail with the errno named ERROR (EIO, ENOSPC, EINTR...), without making it. A call that
// takes names is on PATH when one of them is PATH as the program spells it; a call on a
// descriptor, when the descriptor's file is PATH in the current directory as the program
// starts. Never part of the programs themselves, which read no environment.

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "system/calls/system_call_posix.h"

namespace platform {
namespace {

struct Fault {
  std::array<char, 32> call{};
  std::array<char, PATH_MAX> path{};
  // Where the path leads from the current directory as the program starts: room for the
  // directory's path, and the name beside it.
  std::array<char, std::size_t{2} * PATH_MAX> real_path{};
  int error = 0;
  int occurrence = 1;
  int seen = 0;
};

Fault fault;
SystemCalls original;

bool names_it(const char* path) {
  return path != nullptr && fault.path.data() == std::string_view(path);
}

bool names_it(int descriptor) {
  std::array<char, 32> link{};
  std::array<char, PATH_MAX> target{};
  std::snprintf(link.data(), link.size(), "/proc/self/fd/%d", descriptor);
  const ssize_t length = ::readlink(link.data(), target.data(), target.size() - 1);
  return length > 0 && std::string_view(target.data(), length) == fault.real_path.data();
}

// Whether this call, on the fault's path or not, is the one to fail; then errno says why.
bool strikes(const char* call, bool on_path) {
  if (!on_path || std::string_view(call) != fault.call.data() || ++fault.seen != fault.occurrence) {
    return false;
  }
  errno = fault.error;
  return true;
}

int error_number(const char* name) {
  if (std::string_view(name) == "EWOULDBLOCK") {
    return EWOULDBLOCK;  // EAGAIN's other name, which the system gives locks and leases
  }
  for (int code = 1; code < 4096; ++code) {
    const char* known = ::strerrorname_np(code);
    if (known != nullptr && std::string_view(known) == name) {
      return code;
    }
  }
  std::fprintf(stderr, "DURADUD_FAULT: no errno is called %s\n", name);
  std::exit(125);
}

void replace_calls() {
  original = system_calls;
  SystemCalls& calls = system_calls;
  calls.open = [](const char* path, int flags, mode_t mode) {
    return strikes("open", names_it(path)) ? -1 : original.open(path, flags, mode);
  };
  calls.close = [](int descriptor) {
    const bool on_path = names_it(descriptor);
    // Linux lets the descriptor go even when its close fails.
    const int closed = original.close(descriptor);
    return strikes("close", on_path) ? -1 : closed;
  };
  calls.read = [](int descriptor, void* bytes, std::size_t count) -> ssize_t {
    return strikes("read", names_it(descriptor)) ? -1 : original.read(descriptor, bytes, count);
  };
  calls.pread = [](int descriptor, void* bytes, std::size_t count, off_t offset) -> ssize_t {
    return strikes("pread", names_it(descriptor))
               ? -1
               : original.pread(descriptor, bytes, count, offset);
  };
  calls.write = [](int descriptor, const void* bytes, std::size_t count) -> ssize_t {
    return strikes("write", names_it(descriptor)) ? -1 : original.write(descriptor, bytes, count);
  };
  calls.fcntl = [](int descriptor, int command, int argument) {
    return strikes("fcntl", names_it(descriptor)) ? -1
                                                  : original.fcntl(descriptor, command, argument);
  };
  calls.fsync = [](int descriptor) {
    return strikes("fsync", names_it(descriptor)) ? -1 : original.fsync(descriptor);
  };
  calls.syncfs = [](int descriptor) {
    return strikes("syncfs", names_it(descriptor)) ? -1 : original.syncfs(descriptor);
  };
  calls.flock = [](int descriptor, int operation) {
    return strikes("flock", names_it(descriptor)) ? -1 : original.flock(descriptor, operation);
  };
  calls.stat = [](const char* path, struct stat* status) {
    return strikes("stat", names_it(path)) ? -1 : original.stat(path, status);
  };
  calls.lstat = [](const char* path, struct stat* status) {
    return strikes("lstat", names_it(path)) ? -1 : original.lstat(path, status);
  };
  calls.fstat = [](int descriptor, struct stat* status) {
    return strikes("fstat", names_it(descriptor)) ? -1 : original.fstat(descriptor, status);
  };
  calls.statx = [](int directory, const char* path, int flags, unsigned mask,
                   struct statx* status) {
    const bool on_path = *path == '\0' ? names_it(directory) : names_it(path);
    return strikes("statx", on_path) ? -1 : original.statx(directory, path, flags, mask, status);
  };
  calls.unlink = [](const char* path) {
    return strikes("unlink", names_it(path)) ? -1 : original.unlink(path);
  };
  calls.linkat = [](int from_directory, const char* from, int to_directory, const char* to,
                    int flags) {
    return strikes("linkat", names_it(from) || names_it(to))
               ? -1
               : original.linkat(from_directory, from, to_directory, to, flags);
  };
  calls.rename = [](const char* from, const char* to) {
    return strikes("rename", names_it(from) || names_it(to)) ? -1 : original.rename(from, to);
  };
  calls.faccessat = [](int directory, const char* path, int mode, int flags) {
    return strikes("faccessat", names_it(path)) ? -1
                                                : original.faccessat(directory, path, mode, flags);
  };
  calls.renameat2 = [](int from_directory, const char* from, int to_directory, const char* to,
                       unsigned flags) {
    return strikes("renameat2", names_it(from) || names_it(to))
               ? -1
               : original.renameat2(from_directory, from, to_directory, to, flags);
  };
}

// Made before main, from the environment.
const bool installed = [] {
  const char* wanted = std::getenv("DURADUD_FAULT");
  if (wanted == nullptr) {
    return false;
  }
  std::array<char, 32> error{};
  if (std::sscanf(wanted, "%31s %4095s %31s %d", fault.call.data(), fault.path.data(), error.data(),
                  &fault.occurrence) < 3) {
    std::fprintf(stderr, "DURADUD_FAULT: not CALL PATH ERROR [OCCURRENCE]: %s\n", wanted);
    std::exit(125);
  }
  fault.error = error_number(error.data());
  if (::realpath(fault.path.data(), fault.real_path.data()) == nullptr) {
    // A file the run creates: where it will be.
    std::array<char, PATH_MAX> here{};
    if (::getcwd(here.data(), here.size()) != nullptr) {
      std::snprintf(fault.real_path.data(), fault.real_path.size(), "%s/%s", here.data(),
                    fault.path.data());
    }
  }
  replace_calls();
  return true;
}();

}  // namespace
}  // namespace platform
