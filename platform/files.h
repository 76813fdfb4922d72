#pragma once

#include <cstdint>
#include <span>

#include "platform/error_or.h"

namespace platform {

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

// These follow DOS rules: a file whose owner-write bit is clear is read-only for every user,
// root included, and a directory is never a file.
ErrorOr<File> open_read_write(const char* name);
ErrorOr<File> open_read_only(const char* name);
// Creates the file, or empties it when it exists.
ErrorOr<File> create(const char* name);

// Fails with 100 when the file ends before the buffer is full.
ErrorOr<void> read_exact(const File& file, std::span<std::uint8_t> bytes);
// Fails with 101 when the disk takes fewer bytes than given.
ErrorOr<void> write_exact(const File& file, std::span<const std::uint8_t> bytes);
ErrorOr<void> close(File& file);

ErrorOr<void> remove(const char* name);
// Never replaces an existing file: a taken name fails with 5.
ErrorOr<void> rename(const char* from, const char* to);

}  // namespace platform
