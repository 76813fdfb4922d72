#pragma once

#include <array>
#include <climits>
#include <cstdint>
#include <span>
#include <utility>

#include "platform/error_or.h"

namespace platform {

// A name as an entry of the current directory spells it.
class FileName {
 public:
  explicit FileName(const char* name);
  const char* c_str() const { return text_.data(); }

 private:
  std::array<char, NAME_MAX + 1> text_{};
};

// DOS names ignore case: the entry of the current directory whose name matches name ignoring
// ASCII case, the exact spelling first, then the first in byte order; name itself when none
// does. Every service below finds its files this way.
FileName resolve(const char* name);

// An open file of the current directory. Closing is a step of its own that can fail; a file
// still open when its owner goes away is closed without a word.
class File {
 public:
  explicit File(int descriptor) : descriptor_(descriptor) {}
  File(File&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
  File& operator=(File&&) = delete;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int descriptor() const { return descriptor_; }
  int release() { return std::exchange(descriptor_, -1); }

 private:
  int descriptor_;
};

// Files follow DOS rules: only regular files are files (a directory, a FIFO or a device is
// refused with 5 and never opened), and a file whose owner-write bit is clear is read-only for
// every user, root included. A symbolic link is followed to a regular file.
ErrorOr<File> open_read_write(const char* name);
ErrorOr<File> open_read_only(const char* name);
// Creates the file, or empties it when it exists; a symbolic link is refused, never followed.
ErrorOr<File> create(const char* name);
// Gives file the owner, group and permission bits of model, as far as this process may.
ErrorOr<void> give_owner_and_mode(const File& file, const File& model);

// Reads until the buffer is full or the file ends; gives how many bytes were read.
ErrorOr<std::size_t> read_up_to(const File& file, std::span<std::uint8_t> bytes);
// Fails with 100 when the file ends before the buffer is full.
ErrorOr<void> read_exact(const File& file, std::span<std::uint8_t> bytes);
// Fails with 101 when the disk takes fewer bytes than given.
ErrorOr<void> write_exact(const File& file, std::span<const std::uint8_t> bytes);
ErrorOr<std::uint64_t> size_of(const File& file);
// Returns once what was written is on the disk.
ErrorOr<void> sync(const File& file);
ErrorOr<void> close(File& file);

ErrorOr<void> remove(const char* name);
// Never replaces an existing file, whatever the case of its name: a taken name fails with 5.
ErrorOr<void> rename(const char* from, const char* to);
// Returns once the current directory's entries, renames included, are on the disk.
ErrorOr<void> sync_directory();

}  // namespace platform
