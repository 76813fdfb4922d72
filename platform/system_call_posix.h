#pragma once

// The system calls of the file services that can be interrupted, each wrapped once so that it
// is made again for as long as a signal handler interrupts it (EINTR): no service ever reports
// an interruption as a failure, and no caller has to look for one. A file system served over
// the network or by FUSE may be interrupted in any of them. close is not here: Linux has closed
// the descriptor even when it says it was interrupted, so it must never be made again.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace platform::sys {

template <typename Call>
auto uninterrupted(Call call) {
  auto result = call();
  while (result == -1 && errno == EINTR) {
    result = call();
  }
  return result;
}

inline int open(const char* path, int flags, mode_t mode = 0) {
  return uninterrupted([&] { return ::open(path, flags, mode); });
}
inline ssize_t read(int descriptor, void* bytes, std::size_t count) {
  return uninterrupted([&] { return ::read(descriptor, bytes, count); });
}
inline ssize_t write(int descriptor, const void* bytes, std::size_t count) {
  return uninterrupted([&] { return ::write(descriptor, bytes, count); });
}
inline int poll(pollfd* waits, nfds_t count, int timeout_ms) {
  return uninterrupted([&] { return ::poll(waits, count, timeout_ms); });
}
inline int fsync(int descriptor) {
  return uninterrupted([&] { return ::fsync(descriptor); });
}
inline int syncfs(int descriptor) {
  return uninterrupted([&] { return ::syncfs(descriptor); });
}
inline int flock(int descriptor, int operation) {
  return uninterrupted([&] { return ::flock(descriptor, operation); });
}
inline ssize_t getdents64(int descriptor, void* entries, std::size_t size) {
  return uninterrupted([&] { return ::getdents64(descriptor, entries, size); });
}
inline int stat(const char* path, struct stat* status) {
  return uninterrupted([&] { return ::stat(path, status); });
}
inline int lstat(const char* path, struct stat* status) {
  return uninterrupted([&] { return ::lstat(path, status); });
}
inline int fstat(int descriptor, struct stat* status) {
  return uninterrupted([&] { return ::fstat(descriptor, status); });
}
inline int statx(int directory, const char* path, int flags, unsigned mask, struct statx* status) {
  return uninterrupted([&] { return ::statx(directory, path, flags, mask, status); });
}
inline int unlink(const char* path) {
  return uninterrupted([&] { return ::unlink(path); });
}
inline int linkat(int from_directory, const char* from, int to_directory, const char* to,
                  int flags) {
  return uninterrupted([&] { return ::linkat(from_directory, from, to_directory, to, flags); });
}
inline int rename(const char* from, const char* to) {
  return uninterrupted([&] { return ::rename(from, to); });
}
inline int renameat2(int from_directory, const char* from, int to_directory, const char* to,
                     unsigned flags) {
  return uninterrupted([&] { return ::renameat2(from_directory, from, to_directory, to, flags); });
}

}  // namespace platform::sys
