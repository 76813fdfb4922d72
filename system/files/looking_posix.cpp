#include "core/looking.h"

// Looking at the run's files through stat and a read-only open. Linux's own calls: none.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "system/calls/files_posix.h"
#include "system/files/transfers.h"

namespace platform {
namespace {

FileIdentity identity_of(const struct stat& status) {
  FileIdentity identity;
  identity.device = status.st_dev;
  const auto number = static_cast<std::uint64_t>(status.st_ino);
  std::memcpy(identity.number.data(), &number, sizeof number);
  identity.known = true;
  return identity;
}

FileIdentity identity_of(const struct statx& status) {
  FileIdentity identity;
  identity.device = makedev(status.stx_dev_major, status.stx_dev_minor);  // as stat's st_dev
  const std::uint64_t number = status.stx_ino;
  std::memcpy(identity.number.data(), &number, sizeof number);
  identity.known = true;
  return identity;
}

// Reads the start of a file of size bytes, as opened: a read that gives all of them ends the
// look without a second read to find the end, which a file being written may move on. A size of
// 0 tells nothing (some file systems give no size before a read).
ErrorOr<std::size_t> read_start(const File& file, std::uint64_t size,
                                std::span<std::uint8_t> start) {
  if (start.empty()) {
    return 0;
  }
  const std::size_t first = TRY(read_some(file, start));
  if (first == 0 || first == start.size() || (size > 0 && first >= size)) {
    return first;
  }
  return first + TRY(read_up_to(file, start.subspan(first)));
}

Ownership ownership_of(const struct stat& status) {
  return {status.st_uid, status.st_gid, status.st_mode & 07777U, true};
}

// Whether the group, or the others, may read or write a file of mode at all.
constexpr bool open_to_group(std::uint32_t mode) { return (mode & 060U) != 0; }
constexpr bool open_to_others(std::uint32_t mode) { return (mode & 06U) != 0; }

}  // namespace

Look look_at(const DosName& name, bool follow_links, std::span<std::uint8_t> start) {
  Look look;
  const char* path = name.spelling.c_str();
  // One statx of the entry gives what it is, its rights and its attributes; only a link that is
  // to be followed takes a second, of what it names.
  auto looked = system::statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS);
  if (looked.is_error()) {
    look.kind = looked.error().system_code != ENOENT ? EntryKind::other : EntryKind::missing;
    return look;
  }
  struct statx entry = looked.release_value();
  if (follow_links && S_ISLNK(entry.stx_mode)) {
    look.through_link = true;
    auto target = system::statx(AT_FDCWD, path, 0, STATX_BASIC_STATS);
    if (target.is_error()) {
      // A link to nothing is a link; any other entry that cannot be looked at is not a file.
      look.kind = target.error().system_code != ENOENT ? EntryKind::other : EntryKind::link;
      return look;
    }
    entry = target.release_value();
  } else {
    look.through_link = S_ISLNK(entry.stx_mode);
  }
  look.kind = S_ISREG(entry.stx_mode)   ? EntryKind::regular
              : S_ISLNK(entry.stx_mode) ? EntryKind::link
                                        : EntryKind::other;
  look.identity = identity_of(entry);
  look.ownership = {entry.stx_uid, entry.stx_gid, entry.stx_mode & 07777U, true};
  look.size = entry.stx_size;
  constexpr std::int64_t nanoseconds = 1'000'000'000;
  look.last_write = entry.stx_mtime.tv_sec * nanoseconds + entry.stx_mtime.tv_nsec;
  look.read_only = (entry.stx_mode & S_IWUSR) == 0;  // as is_read_only tells it of a stat
  constexpr std::uint64_t fixed = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
  look.fixed_in_place = (entry.stx_attributes & entry.stx_attributes_mask & fixed) != 0;
  if (look.kind != EntryKind::regular) {
    return look;
  }
  // As the run's claim asks it: DOS's read-only rule, then the system's rights.
  if (look.read_only) {
    look.write_refused = access_denied;
  } else if (auto writable = system::faccessat(AT_FDCWD, path, W_OK, AT_EACCESS);
             writable.is_error()) {
    look.write_refused = writable.error();
  }
  auto descriptor = system::open(
      path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW));
  if (descriptor.is_error()) {
    return look;
  }
  const File file = File::adopt(descriptor.release_value());
  // The entry may have changed since it was looked at: only the file looked at is read.
  auto opened = system::fstat(file.descriptor());
  if (file.descriptor() < 0 || opened.is_error()) {
    return look;
  }
  const struct stat opened_file = opened.release_value();
  if (!same_file(identity_of(opened_file), look.identity)) {
    return look;
  }
  look.opened = true;
  auto count = read_start(file, static_cast<std::uint64_t>(opened_file.st_size), start);
  look.read = !count.is_error();
  look.count = look.read ? count.release_value() : 0;
  return look;
}

ErrorOr<void> check_names(const DosName& name, const File& file) {
  const struct stat opened = TRY(system::fstat(file.descriptor()));
  auto entry = system::lstat(name.spelling.c_str());
  if (entry.is_error() || !same_file(entry.release_value(), opened)) {
    return access_denied;
  }
  return {};
}

bool belongs_elsewhere(const Ownership& file, const Ownership& reference,
                       std::uint32_t acting_user) {
  if (!file.known || !reference.known) {
    return false;
  }
  if (file.user != reference.user && file.user != acting_user) {
    return true;
  }
  // A file open to fewer users than the reference is not another's: an application that saves
  // under its own file creation mask (022, say) leaves the data file open to more users than
  // the run's files, and perhaps to fewer for writing. One that lets in a user whom the
  // reference does not let read or write at all is. The group's rights reach other users than
  // the reference's group's do, unless it is the same group.
  const bool group_let_in = open_to_others(reference.mode) ||
                            (file.group == reference.group && open_to_group(reference.mode));
  return (open_to_others(file.mode) && !open_to_others(reference.mode)) ||
         (open_to_group(file.mode) && !group_let_in);
}

std::uint32_t acting_user() { return ::geteuid(); }

DirectoryLook look_at_directory() {
  DirectoryLook look;
  auto directory = system::stat(".");
  if (directory.is_error()) {
    return look;
  }
  const struct stat status = directory.release_value();
  look.ownership = ownership_of(status);
  if (auto writable = system::faccessat(AT_FDCWD, ".", W_OK | X_OK, AT_EACCESS);
      writable.is_error()) {
    look.write_refused = writable.error();
  }
  // Only the owner of a file or of the directory, or a privileged user, removes or renames a
  // file in a sticky directory.
  const std::uint32_t acting = acting_user();
  look.keeps_others_files =
      (status.st_mode & S_ISVTX) != 0 && acting != 0 && acting != status.st_uid;
  return look;
}

}  // namespace platform
