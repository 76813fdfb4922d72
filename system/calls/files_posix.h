#pragma once

// What the Linux platform services share: the console takes its descriptors clear of the
// standard streams too. Linux's own calls: none here.

#include <sys/stat.h>

#include <array>
#include <charconv>
#include <string_view>

#include "core/dos_error.h"
#include "core/files.h"
#include "system/calls/system_call_posix.h"

namespace platform {

// Moves descriptor clear of standard input, output and error, which belong to the console and
// the failure report, so that no file ever takes the place of a closed standard stream; the
// original is closed. Gives the descriptor to use, or -1 as descriptor was.
int clear_of_standard_streams(int descriptor);

// /proc/self/fd/N, the path that names the open file itself, whatever names it has.
struct DescriptorPath {
  std::array<char, 32> text{};
  explicit DescriptorPath(const File& file) {
    constexpr std::string_view prefix = "/proc/self/fd/";
    prefix.copy(text.data(), prefix.size());
    std::to_chars(&text[prefix.size()], &text.back(), file.descriptor());
  }
  const char* c_str() const { return text.data(); }
};

inline bool is_read_only(const struct stat& status) { return (status.st_mode & S_IWUSR) == 0; }

inline bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens name, never as the process's terminal and never waiting, and makes sure through the
// descriptor that a regular file opened: the entry may have changed since it was looked at. A
// file it creates is private to its owner, and writable by its owner whatever the process's
// file creation mask, so that it never stands in the way of the next run.
ErrorOr<File> open_descriptor(const FileName& name, int flags);

}  // namespace platform
