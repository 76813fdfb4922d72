/*
 * Fills the table with the C library's functions and turns their way of failing, -1 with errno
 * set, into an ErrorOr. Most wrappers hand uninterrupted a lambda that makes the call through the
 * table, directly or by way of succeeded, which drops the value, or filled, which gives back a
 * structure. The lambda looks its entry up at each try, so a replaced entry takes effect at the
 * very next call. errno is the state they share: it has to be read before anything else can change
 * it. close alone bypasses uninterrupted.
 */
#include "system/calls/system_call_posix.h"

#include <cerrno>

#include "core/dos_error.h"

namespace platform {

// Constant: the table holds the system's calls before any code runs, a test build's included.
constinit SystemCalls system_calls{
    .open = [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); },
    .close = ::close,
    .read = ::read,
    .pread = ::pread,
    .write = ::write,
    .poll = ::poll,
    .fcntl = [](int descriptor, int command,
                int argument) { return ::fcntl(descriptor, command, argument); },
    .fsync = ::fsync,
    .syncfs = ::syncfs,
    .flock = ::flock,
    .getdents64 = ::getdents64,
    .stat = ::stat,
    .lstat = ::lstat,
    .fstat = ::fstat,
    .statx = ::statx,
    .unlink = ::unlink,
    .linkat = ::linkat,
    .rename = ::rename,
    .renameat2 = ::renameat2,
    .fchown = ::fchown,
    .fchmod = ::fchmod,
    .fgetxattr = ::fgetxattr,
    .fsetxattr = ::fsetxattr,
    .fremovexattr = ::fremovexattr,
    .chdir = ::chdir,
    .faccessat = ::faccessat,
};

// Reads errno before doing anything else, so call it straight after the failed call. With ENOENT
// left by open, the error has number 2, system_code ENOENT and call "open".
DosError error_of_call(const char* call) {
  DosError error = dos_error_for(errno);
  error.call = call;
  return error;
}

namespace system {
namespace {

// The call's result, made again while a signal interrupts it, or the error naming it.
template <typename Call>
auto uninterrupted(const char* name, Call call) -> ErrorOr<decltype(call())> {
  // Keeps the call's own type, int or ssize_t, so that a large byte count is not narrowed.
  auto result = call();
  // The result is tested first because a call that succeeds may leave an old EINTR in errno. A
  // read that gives -1 with EINTR and then 12 ends the loop with 12.
  while (result == -1 && errno == EINTR) {
    result = call();
  }
  if (result == -1) {
    return error_of_call(name);
  }
  return result;
}

// The same, for a call whose result says no more than that it succeeded.
template <typename Call>
ErrorOr<void> succeeded(const char* name, Call call) {
  // Passes a failure on and drops the value, which is no more than a success mark.
  TRY(uninterrupted(name, call));
  return {};
}

// The same, for a call that fills a structure.
template <typename Status, typename Call>
ErrorOr<Status> filled(const char* name, Call call) {
  // Zeroed, so a field the call leaves alone reads as 0. It is handed out only once the call has
  // succeeded.
  Status status{};
  TRY(uninterrupted(name, [&] { return call(&status); }));
  return status;
}

}  // namespace

// mode counts only where flags can create a file. The caller owns the descriptor and has to close
// it.
ErrorOr<int> open(const char* path, int flags, mode_t mode) {
  return uninterrupted("open", [&] { return system_calls.open(path, flags, mode); });
}

// A second try could close a descriptor that another thread has just been given under the same
// number, so EINTR counts as success here.
ErrorOr<void> close(int descriptor) {
  // Interrupted, the descriptor has closed all the same.
  if (system_calls.close(descriptor) != 0 && errno != EINTR) {
    return error_of_call("close");
  }
  return {};
}

ErrorOr<std::size_t> read(int descriptor, std::span<std::uint8_t> bytes) {
  const ssize_t count = TRY(uninterrupted(
      "read", [&] { return system_calls.read(descriptor, bytes.data(), bytes.size()); }));
  // A -1 has already left through TRY, so the count is 0 or more and the cast keeps its value. 0
  // for a non-empty span means the end of the file.
  return static_cast<std::size_t>(count);
}

// A short write is a success: of 100 bytes the call may take 40 and give 40, and the caller has to
// write the other 60.
ErrorOr<std::size_t> write(int descriptor, std::span<const std::uint8_t> bytes) {
  const ssize_t count = TRY(uninterrupted(
      "write", [&] { return system_calls.write(descriptor, bytes.data(), bytes.size()); }));
  return static_cast<std::size_t>(count);
}

// 0 means that the time passed with nothing ready, which is no failure; a negative timeout waits
// without limit.
ErrorOr<int> poll(std::span<pollfd> waits, int timeout_ms) {
  return uninterrupted("poll",
                       [&] { return system_calls.poll(waits.data(), waits.size(), timeout_ms); });
}

// Leaves the descriptor's own position where it was, so it can be mixed with read on the same
// descriptor.
ErrorOr<std::size_t> pread(int descriptor, std::span<std::uint8_t> bytes, off_t offset) {
  const ssize_t count = TRY(uninterrupted(
      "pread", [&] { return system_calls.pread(descriptor, bytes.data(), bytes.size(), offset); }));
  return static_cast<std::size_t>(count);
}

// The value is passed on because its meaning depends on command: F_GETFL gives flags, F_DUPFD a
// new descriptor.
ErrorOr<int> fcntl(int descriptor, int command, int argument) {
  return uninterrupted("fcntl", [&] { return system_calls.fcntl(descriptor, command, argument); });
}

ErrorOr<void> fsync(int descriptor) {
  return succeeded("fsync", [&] { return system_calls.fsync(descriptor); });
}

ErrorOr<void> syncfs(int descriptor) {
  return succeeded("syncfs", [&] { return system_calls.syncfs(descriptor); });
}

// With LOCK_NB, a lock held elsewhere comes back as an error whose system_code is EWOULDBLOCK; its
// DOS number, 160, does not tell it from a broken pipe.
ErrorOr<void> flock(int descriptor, int operation) {
  return succeeded("flock", [&] { return system_calls.flock(descriptor, operation); });
}

ErrorOr<std::size_t> getdents64(int descriptor, std::span<char> entries) {
  const ssize_t filled = TRY(uninterrupted("getdents64", [&] {
    return system_calls.getdents64(descriptor, entries.data(), entries.size());
  }));
  return static_cast<std::size_t>(filled);
}

ErrorOr<struct stat> stat(const char* path) {
  return filled<struct stat>("stat",
                             [&](struct stat* status) { return system_calls.stat(path, status); });
}

// Describes a symbolic link itself, where stat describes what it points to.
ErrorOr<struct stat> lstat(const char* path) {
  return filled<struct stat>("lstat",
                             [&](struct stat* status) { return system_calls.lstat(path, status); });
}

ErrorOr<struct stat> fstat(int descriptor) {
  return filled<struct stat>(
      "fstat", [&](struct stat* status) { return system_calls.fstat(descriptor, status); });
}

// The file system may not supply every field that mask asks for; stx_mask in the result says which
// ones hold.
ErrorOr<struct statx> statx(int directory, const char* path, int flags, unsigned mask) {
  return filled<struct statx>("statx", [&](struct statx* status) {
    return system_calls.statx(directory, path, flags, mask, status);
  });
}

ErrorOr<void> unlink(const char* path) {
  return succeeded("unlink", [&] { return system_calls.unlink(path); });
}

// Does not replace an existing name: that fails with EEXIST, DOS number 5. rename does replace
// one.
ErrorOr<void> linkat(int from_directory, const char* from, int to_directory, const char* to,
                     int flags) {
  return succeeded(
      "linkat", [&] { return system_calls.linkat(from_directory, from, to_directory, to, flags); });
}

ErrorOr<void> rename(const char* from, const char* to) {
  return succeeded("rename", [&] { return system_calls.rename(from, to); });
}

ErrorOr<void> renameat2(int from_directory, const char* from, int to_directory, const char* to,
                        unsigned flags) {
  return succeeded("renameat2", [&] {
    return system_calls.renameat2(from_directory, from, to_directory, to, flags);
  });
}

ErrorOr<void> fchown(int descriptor, uid_t user, gid_t group) {
  return succeeded("fchown", [&] { return system_calls.fchown(descriptor, user, group); });
}

ErrorOr<void> fchmod(int descriptor, mode_t mode) {
  return succeeded("fchmod", [&] { return system_calls.fchmod(descriptor, mode); });
}

// An empty value asks for the attribute's size alone; a span too short for it fails with ERANGE.
ErrorOr<std::size_t> fgetxattr(int descriptor, const char* name, std::span<std::uint8_t> value) {
  const ssize_t size = TRY(uninterrupted("fgetxattr", [&] {
    return system_calls.fgetxattr(descriptor, name, value.data(), value.size());
  }));
  return static_cast<std::size_t>(size);
}

ErrorOr<void> fsetxattr(int descriptor, const char* name, std::span<const std::uint8_t> value,
                        int flags) {
  return succeeded("fsetxattr", [&] {
    return system_calls.fsetxattr(descriptor, name, value.data(), value.size(), flags);
  });
}

ErrorOr<void> fremovexattr(int descriptor, const char* name) {
  return succeeded("fremovexattr", [&] { return system_calls.fremovexattr(descriptor, name); });
}

// A refused permission arrives as an error, EACCES giving number 5, so success means that the
// access asked for is granted.
ErrorOr<void> faccessat(int directory, const char* path, int mode, int flags) {
  return succeeded("faccessat",
                   [&] { return system_calls.faccessat(directory, path, mode, flags); });
}

// Moves the whole process, so relative paths used by other threads resolve differently from then
// on.
ErrorOr<void> chdir(const char* path) {
  return succeeded("chdir", [&] { return system_calls.chdir(path); });
}

}  // namespace system

}  // namespace platform
