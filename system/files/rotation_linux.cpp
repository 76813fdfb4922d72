#include "core/rotation_system.h"

// The calls of a rotation (rotation_system.h) on Linux. Linux's own calls: fcntl's F_SETLEASE
// and F_GETLEASE, linkat of /proc/self/fd, renameat2's RENAME_EXCHANGE and RENAME_NOREPLACE,
// and statx's mount id.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string_view>
#include <utility>

#include "core/dos_error.h"
#include "system/calls/files_posix.h"
#include "system/calls/system_call_posix.h"
#include "system/files/transfers.h"

namespace platform {
namespace {

// A file system without locks (a network one without its lock service) cannot keep two runs
// apart; the run goes on there as it would have without the claim.
bool locks_unsupported(int errno_value) {
  return errno_value == ENOLCK || errno_value == EINVAL || errno_value == EOPNOTSUPP ||
         errno_value == ENOSYS;
}

// A file system without hard links (FAT) refuses them as not permitted, or as not supported.
bool links_unsupported(int errno_value) {
  return errno_value == EPERM || errno_value == EOPNOTSUPP || errno_value == ENOSYS ||
         errno_value == EMLINK;
}

// Fails with 32 while another run holds the directory; holds no lock where the directory cannot
// be opened or locked (written and searched but not read, or a network file system, which locks
// only what may be written): the data file's own lock is left.
ErrorOr<File> lock_directory() {
  auto opened = system::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (opened.is_error()) {
    return File::adopt(-1);
  }
  File directory = File::adopt(opened.release_value());
  auto locked = system::flock(directory.descriptor(), LOCK_EX | LOCK_NB);
  if (locked.is_error() && locked.error().system_code == EWOULDBLOCK) {
    return sharing_violation;
  }
  return directory;
}

// Fails unless the open file may be opened to write, by DOS's rules (its owner-write bit) and
// by the system's (its rights, a read-only file system), looked at through the open file
// itself, never through a name, which may name another file by now.
ErrorOr<void> check_writable(const File& file) {
  if (is_read_only(TRY(system::fstat(file.descriptor())))) {
    return access_denied;
  }
  // Asked of the descriptor itself; a system too old for that is asked through /proc, a walk
  // that costs several times as much.
  auto writable = system::faccessat(file.descriptor(), "", W_OK, AT_EACCESS | AT_EMPTY_PATH);
  if (!writable.is_error() ||
      (writable.error().system_code != EINVAL && writable.error().system_code != ENOSYS)) {
    return writable;
  }
  return system::faccessat(AT_FDCWD, DescriptorPath(file).c_str(), W_OK, AT_EACCESS);
}

// Fails with 32 while another run holds the lock of the open file.
ErrorOr<void> lock_file(const File& file) {
  auto locked = system::flock(file.descriptor(), LOCK_EX | LOCK_NB);
  if (locked.is_error() && locked.error().system_code == EWOULDBLOCK) {
    return sharing_violation;
  }
  if (locked.is_error() && !locks_unsupported(locked.error().system_code)) {
    return locked.error();
  }
  return {};
}

// Which file a look found: none where the look failed.
struct Identity {
  dev_t device = 0;
  ino_t number = 0;
  bool known = false;
};

Identity identity_of(const struct stat& status) { return {status.st_dev, status.st_ino, true}; }

bool operator==(const Identity& a, const Identity& b) {
  return a.known && b.known && a.device == b.device && a.number == b.number;
}

// The identity of the entry name, not followed through a link: none where there is none.
Identity entry_identity(const FileName& name) {
  auto entry = system::lstat(name.c_str());
  return entry.is_error() ? Identity{} : identity_of(entry.release_value());
}

// The lease is a read lease: the system grants it only while no process has the file open to
// write (nor mapped to write), and breaks it when one opens the file to write, while a backup
// tool or an indexer that only reads goes on unseen and never waits. A program that has the
// file open to write may be done soon (an application's save), so a refused lease is asked for
// again for a fifth of a second before the file counts as in use. Gives whether the lease was
// granted.
ErrorOr<bool> take_lease(const File& file) {
  constexpr int attempts = 40;
  constexpr timespec pause{0, 5'000'000};
  // The system tells a lease holder that its lease is being broken with SIGIO, which the
  // console, the owner of every signal disposition, ignores: a broken lease is found by
  // check_lease.
  auto leased = system::fcntl(file.descriptor(), F_SETLEASE, F_RDLCK);
  for (int attempt = 1;
       leased.is_error() && leased.error().system_code == EAGAIN && attempt < attempts; ++attempt) {
    ::nanosleep(&pause, nullptr);
    leased = system::fcntl(file.descriptor(), F_SETLEASE, F_RDLCK);
  }
  if (leased.is_error() && leased.error().system_code == EAGAIN) {
    return sharing_violation;
  }
  // Where no lease is to be had (another user's file, a network file system), nobody can tell.
  return !leased.is_error();
}

// Fails with 32 once a program that may write has opened the claimed file since the lease was
// taken: the read lease is being broken.
ErrorOr<void> check_lease(const File& claim, bool leased) {
  if (!leased) {
    return {};
  }
  auto got = system::fcntl(claim.descriptor(), F_GETLEASE);
  if (!got.is_error() && got.release_value() == F_RDLCK) {
    return {};
  }
  return sharing_violation;
}

// Fails with 5 when any two of the names are one file: the legacy file as claimed, the others
// as the entries they are.
ErrorOr<void> check_distinct(const Identity& data, const RunNames& names) {
  const Identity new_file = entry_identity(names.new_file.spelling);
  const Identity backup = entry_identity(names.backup.spelling);
  if (data == new_file || data == backup || new_file == backup) {
    return access_denied;
  }
  return {};
}

// Fails with 5 unless the data file is the directory's own entry, so that renaming it moves the
// data it holds and nothing else: a symbolic link, or a file mounted over the name, is refused.
// Looked at before anything is opened, so that nothing a link leads to is locked or leased; a
// missing data file is left to the open.
ErrorOr<void> check_rotatable(const DosName& data) {
  auto looked = system::statx(AT_FDCWD, data.spelling.c_str(), AT_SYMLINK_NOFOLLOW,
                              STATX_TYPE | STATX_MNT_ID);
  if (looked.is_error() && looked.error().system_code == ENOENT) {
    return {};
  }
  const struct statx entry = TRY(looked);
  if (S_ISLNK(entry.stx_mode)) {
    return access_denied;
  }
  // A file mounted over the name cannot be renamed, which would be found only after the old
  // backup was deleted.
  const struct statx directory = TRY(system::statx(AT_FDCWD, ".", 0, STATX_MNT_ID));
  const bool known = (entry.stx_mask & directory.stx_mask & STATX_MNT_ID) != 0;
  if (known && entry.stx_mnt_id != directory.stx_mnt_id) {
    return access_denied;
  }
  return {};
}

// Renames without replacing. Where the file system cannot (FAT through FUSE, for one), may_replace
// says whether a plain rename may be made instead: only where the name was free a moment ago
// and nothing of the application's can have come there (the claim keeps every other run out).
ErrorOr<void> rename_without_replacing(const FileName& from, const FileName& to, bool may_replace) {
  auto renamed = system::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  if (!may_replace || !renamed.is_error() || renamed.error().system_code != EINVAL) {
    return renamed;
  }
  return system::rename(from.c_str(), to.c_str());
}

// Gives whether the two names were exchanged: false where the file system cannot exchange.
ErrorOr<bool> exchange(const FileName& a, const FileName& b) {
  auto exchanged = system::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  if (exchanged.is_error() && exchanged.error().system_code == EINVAL) {
    return false;
  }
  TRY(exchanged);
  return true;
}

// Makes backup_name a second name of the open file itself: the file the run claimed, whatever
// its name holds by now. Gives false where the file system has no hard links. The descriptor is
// linked itself where the system lets this user (Linux 6.10 lets the file's opener, earlier
// ones a privileged user alone); else through /proc, whose walk costs a fresh process more than
// the link.
ErrorOr<bool> link_open_file(const File& file, const FileName& backup_name) {
  auto linked = system::linkat(file.descriptor(), "", AT_FDCWD, backup_name.c_str(), AT_EMPTY_PATH);
  if (linked.is_error() && linked.error().system_code == ENOENT) {
    // Refused as if the file had no name, which it may have lost too: /proc tells which.
    linked = system::linkat(AT_FDCWD, DescriptorPath(file).c_str(), AT_FDCWD, backup_name.c_str(),
                            AT_SYMLINK_FOLLOW);
  }
  if (linked.is_error() && links_unsupported(linked.error().system_code)) {
    return false;
  }
  TRY(linked);
  return true;
}

// Opens the entry itself, not followed through a link, to know it: no data is read through it.
ErrorOr<File> open_descriptor_of_entry(const FileName& name) {
  return File::adopt(TRY(system::open(name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)));
}

FileVersion version_of(const struct stat& status) {
  constexpr std::int64_t nanoseconds = 1'000'000'000;
  return {static_cast<std::uint64_t>(status.st_size),
          status.st_mtim.tv_sec * nanoseconds + status.st_mtim.tv_nsec, status.st_nlink == 0};
}

bool operator==(const FileVersion& a, const FileVersion& b) {
  return a.size == b.size && a.last_write == b.last_write && a.deleted == b.deleted;
}

// Whether a file found shorter than a record is being written: it held a whole record when
// looked at before the read, or it changes within a fifth of a second. Without a lease (another
// user's file) a run may read the application's save half-written; a file that stays short is
// short.
bool changes_while_read(const File& file, const FileVersion& as_read, std::size_t record_size) {
  if (as_read.size >= record_size) {
    return true;
  }
  constexpr int looks = 20;
  constexpr timespec pause{0, 10'000'000};
  for (int look = 0; look < looks; ++look) {
    ::nanosleep(&pause, nullptr);
    auto status = system::fstat(file.descriptor());
    if (status.is_error()) {
      return false;
    }
    if (!(version_of(status.release_value()) == as_read)) {
      return true;
    }
  }
  return false;
}

// Whether the open file has the size (and, where times is set, the modification time) it had
// as then.
ErrorOr<bool> is_as(const File& file, const FileVersion& then, bool times) {
  FileVersion now = version_of(TRY(system::fstat(file.descriptor())));
  if (!times) {
    now.last_write = then.last_write;
  }
  return now == then;
}

// Whether the open file still holds record at its start, with the size (and, where times is
// set, the modification time) it had when record was read.
ErrorOr<bool> holds_as_read(const File& file, const FileVersion& as_read,
                            std::span<const std::uint8_t> record, bool times) {
  if (!TRY(is_as(file, as_read, times))) {
    return false;
  }
  return starts_with(file, record);
}

// The files a rotation holds, and what each was when it was last looked at.
class LinuxRotation final : public RotationSystem {
 public:
  constexpr LinuxRotation() = default;
  LinuxRotation(const LinuxRotation&) = delete;
  LinuxRotation& operator=(const LinuxRotation&) = delete;
  ~LinuxRotation() = default;

  ErrorOr<void> lock_directory() override {
    directory_lock_ = TRY(platform::lock_directory());
    return {};
  }

  // Looked at before it is opened: a link is looked through but never opened, so nothing it
  // leads to is locked or leased (begin's checks refuse it in their turn), and a FIFO or a
  // device is never opened. Opened for reading alone: the system grants a read lease only on
  // such a descriptor, and another run that opens the file so, to be refused, leaves this one's
  // lease as it is.
  ErrorOr<void> open_legacy(const DosName& name) override {
    const struct stat entry = TRY(system::lstat(name.spelling.c_str()));
    if (S_ISLNK(entry.st_mode)) {
      const struct stat target = TRY(system::stat(name.spelling.c_str()));
      if (!S_ISREG(target.st_mode) || is_read_only(target)) {
        return access_denied;
      }
      legacy_identity_ = identity_of(target);
      legacy_is_link_ = true;
      return {};
    }
    if (!S_ISREG(entry.st_mode)) {
      return access_denied;
    }
    legacy_ = TRY(open_descriptor(name.spelling, O_RDONLY | O_NOFOLLOW));
    // The legacy file must be one the application may open to write, as the data file is.
    return check_writable(legacy_);
  }

  // The lock keeps other runs out; the lease, until the record is read, tells of a program that
  // has the file open to write, or opens it so meanwhile.
  ErrorOr<void> claim(const DosName& name) override {
    if (legacy_is_link_) {
      return {};
    }
    TRY(lock_file(legacy_));
    legacy_identity_ = identity_of(TRY(system::fstat(legacy_.descriptor())));
    // Another run may have rotated the files since the file was opened.
    if (!(entry_identity(name.spelling) == legacy_identity_)) {
      return sharing_violation;
    }
    leased_ = TRY(take_lease(legacy_));
    return {};
  }

  // The legacy file as claimed, looked at again: a link is looked through.
  ErrorOr<void> check_distinct(const RunNames& names) override {
    const Identity data =
        legacy_is_link_ ? legacy_identity_ : identity_of(TRY(system::fstat(legacy_.descriptor())));
    return platform::check_distinct(data, names);
  }

  ErrorOr<void> check_rotatable(const DosName& data) override {
    return platform::check_rotatable(data);
  }

  ErrorOr<void> check_rights() override { return check_rights_can_be_kept(legacy_); }

  // The lease is given back once the record is read, so that an application that saves while
  // the new file is written and forced to the disk does not wait for it; hold_against_writers
  // finds what it did.
  ErrorOr<void> read_legacy(std::span<std::uint8_t> record) override {
    as_read_ = version_of(TRY(system::fstat(legacy_.descriptor())));
    auto read = read_exact(legacy_, record);
    if (read.is_error() && read.error().number == read_ended_early.number &&
        changes_while_read(legacy_, as_read_, record.size())) {
      TRY(give_back_lease());
      return sharing_violation;
    }
    TRY(read);
    return checked_and_given_back();
  }

  ErrorOr<void> close_legacy_opening() override { return {}; }

  // A file that lost its last name (a save renamed over it) is the link's to find: it fails.
  ErrorOr<void> hold_against_writers(std::span<const std::uint8_t> record) override {
    leased_ = TRY(take_lease(legacy_));
    // One look at the file tells both whether it still has a name and whether it is as read.
    const struct stat now = TRY(system::fstat(legacy_.descriptor()));
    FileVersion named = as_read_;
    named.deleted = now.st_nlink == 0;
    if (!(version_of(now) == named) || !TRY(starts_with(legacy_, record))) {
      TRY(give_back_lease());
      return sharing_violation;
    }
    return {};
  }

  ErrorOr<void> release_to_writers() override { return checked_and_given_back(); }

  ErrorOr<bool> legacy_unchanged(std::span<const std::uint8_t> record, bool times) override {
    return holds_as_read(legacy_, as_read_, record, times);
  }

  ErrorOr<std::uint32_t> legacy_links() override {
    return static_cast<std::uint32_t>(TRY(system::fstat(legacy_.descriptor())).st_nlink);
  }

  ErrorOr<void> create_new_file(const DosName& place, const char* name) override {
    new_file_ = TRY(create_private_file(place, name));
    new_identity_ = identity_of(TRY(system::fstat(new_file_.descriptor())));
    return {};
  }

  ErrorOr<void> give_rights() override { return give_owner_and_mode(new_file_, legacy_); }

  ErrorOr<void> write_new_file(std::span<const std::uint8_t> record) override {
    return write_exact(new_file_, record);
  }

  ErrorOr<void> sync_new_file() override {
    TRY(sync(new_file_));
    as_written_ = version_of(TRY(system::fstat(new_file_.descriptor())));
    return {};
  }

  // Kept open to the end, so that the new file is known wherever its names go.
  ErrorOr<void> close_new_file() override {
    File kept =
        File::adopt(TRY(system::fcntl(new_file_.descriptor(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1)));
    std::swap(kept, new_file_);
    return close(kept);
  }

  ErrorOr<void> open_new_file(const DosName& place) override {
    new_file_ = TRY(open_read_only(place));
    new_identity_ = identity_of(TRY(system::fstat(new_file_.descriptor())));
    return {};
  }

  // The version is taken before the bytes: a save that comes after the look is then a change
  // of the file, and one that comes before it is in the bytes, which are no upgrade then.
  ErrorOr<std::size_t> read_new_file(std::span<std::uint8_t> bytes) override {
    as_written_ = version_of(TRY(system::fstat(new_file_.descriptor())));
    return read_up_to(new_file_, bytes);
  }

  ErrorOr<bool> new_file_unchanged(std::span<const std::uint8_t> start, bool times) override {
    return holds_as_read(new_file_, as_written_, start, times);
  }

  // Only a backup that opens for reading is deleted; the entry itself, link or file, is held,
  // so that what is deleted is what was looked at.
  ErrorOr<bool> open_older_backup(const DosName& place) override {
    auto opened = open_read_only(place);
    if (opened.is_error()) {
      return false;
    }
    older_probe_ = opened.release_value();
    // The file opened, which the entry must still be: the caller asks entry_of which it is.
    older_identity_ = identity_of(TRY(system::fstat(older_probe_.descriptor())));
    older_ = TRY(open_descriptor_of_entry(place.spelling));
    const struct stat entry = TRY(system::fstat(older_.descriptor()));
    // DOS refuses to delete a read-only file; the kernel lets root, and never looks at the mode.
    if (S_ISDIR(entry.st_mode) || (!S_ISLNK(entry.st_mode) && is_read_only(entry))) {
      return access_denied;
    }
    if (!S_ISLNK(entry.st_mode) && !(older_identity_ == identity_of(entry))) {
      return access_denied;
    }
    older_identity_ = identity_of(entry);
    return true;
  }

  ErrorOr<void> close_older_backup() override { return close(older_probe_); }

  ErrorOr<Entry> entry_of(const FileName& name) override {
    auto looked = system::lstat(name.c_str());
    if (looked.is_error() &&
        (looked.error().system_code == ENOENT || looked.error().system_code == ENOTDIR)) {
      return Entry::missing;
    }
    const Identity entry = identity_of(TRY(looked));
    if (entry == legacy_identity_) {
      return Entry::legacy;
    }
    if (entry == new_identity_) {
      return Entry::new_file;
    }
    if (entry == older_identity_) {
      return Entry::older_backup;
    }
    return Entry::other;
  }

  ErrorOr<void> remove_name(const FileName& name, Entry /*file*/) override {
    return system::unlink(name.c_str());
  }

  ErrorOr<bool> link_legacy(const FileName& name) override { return link_open_file(legacy_, name); }

  // The new file takes a name that was free a moment ago; nothing else is ever renamed over.
  ErrorOr<void> rename_without_replacing(const FileName& from, const FileName& to,
                                         Entry file) override {
    return platform::rename_without_replacing(from, to, file != Entry::other);
  }

  ErrorOr<bool> exchange(const FileName& a, const FileName& b) override {
    return platform::exchange(a, b);
  }

  ErrorOr<void> replace_legacy_name(const FileName& new_file, const FileName& data) override {
    return system::rename(new_file.c_str(), data.c_str());
  }

  ErrorOr<void> copy_legacy_to(const FileName& name) override {
    File copy = TRY(open_descriptor(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW));
    TRY(give_owner_and_mode(copy, legacy_));
    // Kept off the stack, which may be small.
    static std::array<std::uint8_t, 8192> block;
    for (off_t at = 0;;) {
      const std::size_t count = TRY(system::pread(legacy_.descriptor(), block, at));
      if (count == 0) {
        break;
      }
      TRY(write_exact(copy, std::span(block).first(count)));
      at += static_cast<off_t>(count);
    }
    TRY(sync(copy));
    return close(copy);
  }

  // Only an exchange could give the name back without replacing the new file.
  ErrorOr<bool> restore_legacy_name(const FileName& /*new_file*/, const FileName& /*data*/,
                                    const FileName& /*backup*/) override {
    return false;
  }

  ErrorOr<void> sync_directory(const FileName& file_in_it) override {
    return platform::sync_directory(file_in_it);
  }

 private:
  // Fails with 32 where a writer broke the lease; gives the lease back either way, so that the
  // writer's open goes on at once.
  ErrorOr<void> checked_and_given_back() {
    auto checked = check_lease(legacy_, leased_);
    TRY(give_back_lease());
    return checked;
  }

  ErrorOr<void> give_back_lease() {
    if (leased_) {
      leased_ = false;
      TRY(system::fcntl(legacy_.descriptor(), F_SETLEASE, F_UNLCK));
    }
    return {};
  }

  File directory_lock_;
  File legacy_;
  Identity legacy_identity_;
  bool legacy_is_link_ = false;  // looked through, never opened
  bool leased_ = false;
  FileVersion as_read_;
  File new_file_;
  Identity new_identity_;
  FileVersion as_written_;
  File older_probe_;
  File older_;
  Identity older_identity_;
};

// Made at compile time: the program's start runs no constructor for it.
constinit LinuxRotation linux_rotation;

}  // namespace

RotationSystem& system_rotation() { return linux_rotation; }

}  // namespace platform
