#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/files.h"

namespace platform {

// The run's files as they are, seen without changing anything and without waiting: what the
// state of a directory is told from, by the upgrade before it changes anything and by
// duradud-show.

enum class EntryKind {
  missing,  // no entry of the name
  regular,  // a regular file (through a symbolic link, where one is followed)
  link,     // a symbolic link, not followed
  other,    // a directory, a FIFO, a device, or an entry that cannot be looked at
};

// Which file an entry is: two entries of one file have equal identities. An identity that the
// file system cannot vouch for is unknown, and equal to no other.
struct FileIdentity {
  std::uint64_t device = 0;
  std::array<std::uint8_t, 16> number{};
  bool known = false;
};
inline bool same_file(const FileIdentity& a, const FileIdentity& b) {
  return a.known && b.known && a.device == b.device && a.number == b.number;
}

// Who owns a file, and which users the file lets read or write it besides its owner. Where the
// system cannot tell (Windows), ownership is unknown.
struct Ownership {
  std::uint32_t user = 0;
  std::uint32_t group = 0;
  std::uint32_t mode = 0;  // the permission bits
  bool known = false;
};

struct Look {
  EntryKind kind = EntryKind::missing;
  FileIdentity identity;
  Ownership ownership;
  std::uint64_t size = 0;
  // When the file's contents were last written, in the system's own units: only compared.
  std::int64_t last_write = 0;
  bool through_link = false;  // reached through a symbolic link
  bool read_only = false;     // read-only by DOS's rule: its owner-write bit (attribute) clear
  // Marked by the file system so that no one, root included, deletes or renames it: immutable
  // or append-only (chattr +i, +a), which no permission bit shows.
  bool fixed_in_place = false;
  // Why this user may not open the regular file to write (DOS's read-only rule, the rights, a
  // read-only file system), as the run's own check would say it; number 0: it may.
  DosError write_refused{0};
  bool opened = false;    // a regular file that opened for reading
  bool read = false;      // and read
  std::size_t count = 0;  // the bytes of start that it filled
};

// Looks at name and reads the start of a regular file into start. A symbolic link is followed
// only where follow_links says so; a file that is no regular file is never opened.
Look look_at(const DosName& name, bool follow_links, std::span<std::uint8_t> start);

// Fails with 5 unless name's entry, not followed if it is a link, is file.
ErrorOr<void> check_names(const DosName& name, const File& file);

// True when file is owned by another user than reference's and acting_user, or lets a user
// read or write it whom reference lets neither read nor write: a file open to fewer users, or
// to the same users with other rights, is not another's. Never true where either is unknown.
bool belongs_elsewhere(const Ownership& file, const Ownership& reference,
                       std::uint32_t acting_user);
// The user whose files this process makes.
std::uint32_t acting_user();
// The current directory, as far as it decides what a run may make, rename and delete there.
struct DirectoryLook {
  // Its owner: who may make and remove files there whatever its rights.
  Ownership ownership;
  // Why this user may not make or remove entries there; number 0: it may.
  DosError write_refused{0};
  // Whether the directory keeps the files of other users from this one: its sticky bit, where
  // this user is neither its owner nor privileged.
  bool keeps_others_files = false;
};
DirectoryLook look_at_directory();

}  // namespace platform
