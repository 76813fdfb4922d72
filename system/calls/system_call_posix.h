#pragma once

// The system calls of the platform services, made through one table, system_calls, which holds
// the system's own calls and which a test build replaces entries of (faults_posix.cpp) to make a
// call fail as the system would. Over the table, platform::system wraps each call once: it gives
// the call's value, or a DosError that names the call and carries errno, so that no caller reads
// errno; and it makes a call that a signal handler interrupts (EINTR) again, for as long as it is
// interrupted, so that no service ever reports an interruption as a failure (a file system
// served over the network or by FUSE may be interrupted in any of them). close is never made
// again: Linux has closed the descriptor even when it says it was interrupted.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

#include "core/error_or.h"

namespace platform {

// Each entry is the call of its name, with the C library's arguments (fcntl with an int or none).
struct SystemCalls {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*close)(int descriptor);
  ssize_t (*read)(int descriptor, void* bytes, std::size_t count);
  ssize_t (*pread)(int descriptor, void* bytes, std::size_t count, off_t offset);
  ssize_t (*write)(int descriptor, const void* bytes, std::size_t count);
  int (*poll)(pollfd* waits, nfds_t count, int timeout_ms);
  int (*fcntl)(int descriptor, int command, int argument);
  int (*fsync)(int descriptor);
  int (*syncfs)(int descriptor);
  int (*flock)(int descriptor, int operation);
  ssize_t (*getdents64)(int descriptor, void* entries, std::size_t size);
  int (*stat)(const char* path, struct stat* status);
  int (*lstat)(const char* path, struct stat* status);
  int (*fstat)(int descriptor, struct stat* status);
  int (*statx)(int directory, const char* path, int flags, unsigned mask, struct statx* status);
  int (*unlink)(const char* path);
  int (*linkat)(int from_directory, const char* from, int to_directory, const char* to, int flags);
  int (*rename)(const char* from, const char* to);
  int (*renameat2)(int from_directory, const char* from, int to_directory, const char* to,
                   unsigned flags);
  int (*fchown)(int descriptor, uid_t user, gid_t group);
  int (*fchmod)(int descriptor, mode_t mode);
  ssize_t (*fgetxattr)(int descriptor, const char* name, void* value, std::size_t size);
  int (*fsetxattr)(int descriptor, const char* name, const void* value, std::size_t size,
                   int flags);
  int (*fremovexattr)(int descriptor, const char* name);
  int (*chdir)(const char* path);
  int (*faccessat)(int directory, const char* path, int mode, int flags);
};
extern SystemCalls system_calls;

// The error a call's -1 and errno stand for, naming the call.
DosError error_of_call(const char* call);

namespace system {

ErrorOr<int> open(const char* path, int flags, mode_t mode = 0);
ErrorOr<void> close(int descriptor);
ErrorOr<std::size_t> read(int descriptor, std::span<std::uint8_t> bytes);
ErrorOr<std::size_t> pread(int descriptor, std::span<std::uint8_t> bytes, off_t offset);
ErrorOr<std::size_t> write(int descriptor, std::span<const std::uint8_t> bytes);
ErrorOr<int> poll(std::span<pollfd> waits, int timeout_ms);
ErrorOr<int> fcntl(int descriptor, int command, int argument = 0);
ErrorOr<void> fsync(int descriptor);
ErrorOr<void> syncfs(int descriptor);
ErrorOr<void> flock(int descriptor, int operation);
// Gives how many bytes of entries the directory's next entries fill; 0 at its end.
ErrorOr<std::size_t> getdents64(int descriptor, std::span<char> entries);
ErrorOr<struct stat> stat(const char* path);
ErrorOr<struct stat> lstat(const char* path);
ErrorOr<struct stat> fstat(int descriptor);
ErrorOr<struct statx> statx(int directory, const char* path, int flags, unsigned mask);
ErrorOr<void> unlink(const char* path);
ErrorOr<void> linkat(int from_directory, const char* from, int to_directory, const char* to,
                     int flags);
ErrorOr<void> rename(const char* from, const char* to);
ErrorOr<void> renameat2(int from_directory, const char* from, int to_directory, const char* to,
                        unsigned flags);
ErrorOr<void> fchown(int descriptor, uid_t user, gid_t group);
ErrorOr<void> fchmod(int descriptor, mode_t mode);
// Gives how many bytes of value the attribute fills.
ErrorOr<std::size_t> fgetxattr(int descriptor, const char* name, std::span<std::uint8_t> value);
ErrorOr<void> fsetxattr(int descriptor, const char* name, std::span<const std::uint8_t> value,
                        int flags);
ErrorOr<void> fremovexattr(int descriptor, const char* name);
ErrorOr<void> chdir(const char* path);
ErrorOr<void> faccessat(int directory, const char* path, int mode, int flags);

}  // namespace system

}  // namespace platform
