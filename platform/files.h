#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include "platform/error_or.h"

#if defined(_WIN32)
#include "platform/handle_windows.h"
#endif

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
  DosName fresh;
  DosName backup;
};
RunNames look_up(const char* data, const char* fresh, const char* backup);
DosName look_up(const char* name);

// An open file of the current directory. Closing is a step of its own that can fail; a file
// still open when its owner goes away is closed without a word.
#if defined(_WIN32)
class File {
 public:
  File(File&&) noexcept = default;
  File& operator=(File&&) = delete;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() = default;

  // Takes over the handle that a system call gave, or none (INVALID_HANDLE_VALUE or nullptr).
  static File adopt(HANDLE opened) { return File(Handle(opened)); }

  bool is_open() const { return handle_.is_open(); }
  HANDLE handle() const { return handle_.get(); }
  HANDLE release() { return handle_.release(); }

 private:
  explicit File(Handle handle) : handle_(std::move(handle)) {}
  Handle handle_;
};
#else
class File {
 public:
  File(File&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
  File& operator=(File&&) = delete;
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
  int descriptor_;
};
#endif

// Files follow DOS rules: only regular files are files (a directory, a FIFO or a device is
// refused with 5 and never opened), and a file whose owner-write bit is clear is read-only for
// every user, root included. A symbolic link is followed to a regular file. A file that another
// run is making sure it has to itself fails with 32.
ErrorOr<File> open_read_write(const DosName& name);
ErrorOr<File> open_read_only(const DosName& name);

// How a run keeps the data file to itself, from before it opens it until its new file is in
// place:
// 1. lock_directory: one run at a time in a directory. A second run meets the first one's lock
//    before it opens the data file, since its open would break the first one's lease (3).
// 2. claim, once the data file is open: a lock on the open data file itself, for the
//    directories that cannot be locked (1) and for the runs that meet here through another name
//    of the directory; the name must still name the opened file (another run may have rotated
//    the files since); and where the system grants one, a write lease, which the system gives
//    only while no other process has the file open and breaks when one opens it.
// 3. check_claim, before the backup is made and once the new file is in place: a broken lease
//    means that another program (the application, saving) opened the data file meanwhile. The
//    lease is then given back at once, so that program's open goes on into the legacy file.
// Everything a claim holds belongs to descriptors that end with the process, so a killed run
// leaves no claim behind. Where locks or leases cannot be had (a network file system, another
// user's file), the run goes on without them, as it would have without the claim.
// What the claimed file was when claimed, where the system keeps no watch of its own on it
// (Windows): its size, when it was last written, and whether it is to be deleted.
struct FileVersion {
  std::uint64_t size = 0;
  std::int64_t last_write = 0;
  bool deleted = false;
};
struct Claim {
  File file;
  bool leased;
  FileVersion as_claimed{};
};
// Fails with 32 while another run holds the directory; holds no lock where the directory cannot
// be locked (written and searched but not read, or a network file system).
ErrorOr<File> lock_directory();
// Fails with 32 while another run holds the data file, when its name no longer names it, or
// while another program has it open, where the system can tell.
ErrorOr<Claim> claim(const File& data_file, const DosName& data);
// Fails with 32 once another program has opened the data file since it was claimed.
ErrorOr<void> check_claim(const Claim& claim);

// Fails with 5 when any two of the names are one file: the data file through its link, the
// others as the entries they are.
ErrorOr<void> check_distinct(const File& data_file, const RunNames& names);
// Fails with 5 unless the data file is the directory's own entry, so that renaming it moves the
// data it holds and nothing else: a symbolic link, or a file mounted over the name, is refused.
ErrorOr<void> check_rotatable(const File& data_file, const DosName& data);

// Creates name as a fresh, private file, writable by its owner whatever the process's file
// creation mask. An existing file of that name is deleted first rather than emptied, so no
// bytes of any other file are ever written, whatever other names it has; one that is not a
// regular file (a link, a directory) or is read-only is refused with 5.
ErrorOr<File> create_fresh(const DosName& name, const char* new_name);
// Gives file the owner, group, permission bits, access control list and extended attributes of
// model, as far as the file system and this process may; what is refused is left as it is. No
// user or group gets a right to file that it had not to model: an access control list that
// file inherited from its directory goes, and where model's cannot be given, the group's bits
// are those its own entry allows. The permissions come last, once the file belongs to whom
// they are for.
void give_owner_and_mode(const File& file, const File& model);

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

// How the legacy file became the backup.
enum class Backup {
  second_name,  // a hard link: the data file's name still names the legacy file
  renamed,      // a file system without hard links: the data file's name is free
};
// Makes the claimed data file the backup, backup_name in place of the entry place, never
// replacing: fails with 5 while the place is taken, by the entry it was looked up as or by a
// twin, or when the data file's name no longer names the claimed file. Where the file system
// has hard links, the backup is a second name of the data file, so the data file's name is
// never free for another file to take; elsewhere the data file is renamed.
ErrorOr<Backup> keep_as_backup(const DosName& data, const DosName& place,
                               const FileName& backup_name, const Claim& claim);
// Renames fresh to the data file's name. Over a second name of the legacy file this replaces
// that name, and fails with 5 unless it still names the claimed file; after a rename, it never
// replaces, and fails with 5 while the name is taken.
ErrorOr<void> put_in_place(const FileName& fresh, const DosName& data, Backup backup,
                           const Claim& claim);
// Returns once the current directory's entries, renames included, are on the disk. Where the
// directory cannot be opened (write and search rights without read), the file system holding
// file_in_it is synced instead.
ErrorOr<void> sync_directory(const FileName& file_in_it);

}  // namespace platform
