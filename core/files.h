#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include "core/error_or.h"

namespace platform {

// A name as an entry of the current directory spells it.
class FileName {
 public:
  explicit FileName(const char* name);
  const char* c_str() const { return text_.data(); }

 private:
  // The longest name an entry may have, 255 bytes, and its terminating NUL.
  std::array<char, 256> text_{};
};

// A DOS name as the current directory has it. DOS names ignore case: the entry whose name
// matches ignoring ASCII case, the exact spelling first, then the first in byte order, or the
// name itself when none does. A second matching entry is a twin: it takes the name too.
struct DosName {
  FileName spelling;
  bool has_twin;
};

// The names of one run, looked up in a single pass over the current directory.
struct RunNames {
  DosName data;
  DosName new_file;
  DosName backup;
  // The name the way back keeps the upgraded file by.
  DosName kept;
};
RunNames look_up(const char* data, const char* new_file, const char* backup, const char* kept);
DosName look_up(const char* name);

// An open file of the current directory. Closing is a step of its own that can fail; a file
// still open when its owner goes away is closed without a word.
#if defined(_WIN32)
class File {
 public:
  // A HANDLE, as the Windows file services give it: a pointer-sized value of its own, never a
  // number to be squeezed into an int. No handle is nullptr.
  using Handle = void*;

  File(File&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  File& operator=(File&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Takes over the handle that a system call gave, or none (INVALID_HANDLE_VALUE or nullptr).
  static File adopt(Handle opened);

  bool is_open() const { return handle_ != nullptr; }
  Handle handle() const { return handle_; }
  Handle release() { return std::exchange(handle_, nullptr); }

 private:
  explicit File(Handle handle) : handle_(handle) {}
  Handle handle_;
};
#else
class File {
 public:
  // Holds no file yet: made at compile time, as a static's member needs no constructor run.
  constexpr File() = default;
  File(File&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
  // The file this one held goes with other, which closes it in its turn.
  File& operator=(File&& other) noexcept {
    std::swap(descriptor_, other.descriptor_);
    return *this;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Takes over a descriptor that a system call gave, moving it clear of standard input,
  // output and error, which belong to the console and the failure report.
  static File adopt(int descriptor);

  int descriptor() const { return descriptor_; }
  int release() { return std::exchange(descriptor_, -1); }

 private:
  explicit File(int descriptor) : descriptor_(descriptor) {}
  int descriptor_ = -1;
};
#endif

// Files follow DOS rules: only regular files are files (a directory, a FIFO or a device is
// refused with 5 and never opened), and a file whose owner-write bit is clear is read-only for
// every user, root included. A symbolic link is followed to a regular file. A file that another
// run is making sure it has to itself fails with 32.
ErrorOr<File> open_read_only(const DosName& name);

// Creates name as a new, private file, writable by its owner whatever the process's file
// creation mask. An existing file of that name is deleted first rather than emptied, so no
// bytes of any other file are ever written, whatever other names it has; one that is not a
// regular file (a link, a directory) or is read-only is refused with 5.
ErrorOr<File> create_private_file(const DosName& name, const char* new_name);
// Fails with 5 where a new file that this process makes could not give every user exactly the
// access that model gives: where it would belong to another owner or group (a run by a user
// who may write the data file without owning it) and no access control list can say the
// same rights, or the file system keeps none where one is needed. Changes nothing.
ErrorOr<void> check_rights_can_be_kept(const File& model);
// Gives file the owner, group, permission bits, access control list and extended attributes of
// model, as far as the file system and this process may. Where file has model's owner and
// group, what is refused is left as it is, and no user or group gets a right to file that it
// had not to model: an access control list that file inherited from its directory goes, and
// where model's cannot be given, the group's bits are those its own entry allows. Where it has
// another owner or group, a list gives model's owner and group what they had beside the new
// ones, and it fails with 5 unless every user then has exactly the access to file that it has
// to model. The permissions come last, once the file belongs to whom they are for.
ErrorOr<void> give_owner_and_mode(const File& file, const File& model);

// Reads until the buffer is full or the file ends; gives how many bytes were read.
ErrorOr<std::size_t> read_up_to(const File& file, std::span<std::uint8_t> bytes);
// Fails with 100 when the file ends before the buffer is full.
ErrorOr<void> read_exact(const File& file, std::span<std::uint8_t> bytes);
// Fails with 101 when the disk takes fewer bytes than given.
ErrorOr<void> write_exact(const File& file, std::span<const std::uint8_t> bytes);
// Returns once what was written is on the disk.
ErrorOr<void> sync(const File& file);
ErrorOr<void> close(File& file);

ErrorOr<void> remove(const DosName& name);

// Returns once the current directory's entries, renames included, are on the disk. Where the
// directory cannot be opened (write and search rights without read), the file system holding
// file_in_it is synced instead.
ErrorOr<void> sync_directory(const FileName& file_in_it);

}  // namespace platform
