#include "core/rotation.h"

// The rotation on Linux, as rotation.h describes it. Linux's own calls: fcntl's F_SETLEASE and
// F_GETLEASE, linkat of /proc/self/fd, renameat2's RENAME_EXCHANGE and RENAME_NOREPLACE, and
// statx's mount id.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <string_view>

#include "core/looking.h"
#include "core/rotation_checks.h"
#include "system/calls/files_posix.h"
#include "system/calls/system_call_posix.h"

namespace platform {
namespace {

using Step = RotationStep;
using upgrade::Cause;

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

// Whether two looks found one file; a look that failed found none.
bool same_file(ErrorOr<struct stat> a, ErrorOr<struct stat> b) {
  if (a.is_error() || b.is_error()) {
    return false;
  }
  const struct stat first = a.release_value();
  const struct stat second = b.release_value();
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// Whether name, as the directory's own entry, is file.
ErrorOr<bool> names_file(const FileName& name, const File& file) {
  return same_file(TRY(system::fstat(file.descriptor())), system::lstat(name.c_str()));
}

// Whether name, through a symbolic link where it is one, leads to file.
ErrorOr<bool> leads_to(const FileName& name, const File& file) {
  return same_file(TRY(system::fstat(file.descriptor())), system::stat(name.c_str()));
}

// Whether an answer is surely yes: where the question cannot be answered, the rotation leaves
// things as they are.
bool surely(ErrorOr<bool> answer) { return !answer.is_error() && answer.release_value(); }

// Whether the open file has lost its last name.
bool has_no_name(const File& file) {
  auto status = system::fstat(file.descriptor());
  return !status.is_error() && status.release_value().st_nlink == 0;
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

// Fails with 32 once a program that may write has opened the claimed file since the claim: the
// read lease is being broken. Its lease is given back at once, so that the writer's open goes on
// into the legacy file.
ErrorOr<void> check_lease(const File& claim, bool leased) {
  if (!leased) {
    return {};
  }
  auto got = system::fcntl(claim.descriptor(), F_GETLEASE);
  if (!got.is_error() && got.release_value() == F_RDLCK) {
    return {};
  }
  [[maybe_unused]] const auto given_back = system::fcntl(claim.descriptor(), F_SETLEASE, F_UNLCK);
  return sharing_violation;
}

// Fails with 5 when any two of the names are one file: the data file as claimed, the others as
// the entries they are.
ErrorOr<void> check_distinct(const File& data_file, const RunNames& names) {
  const struct stat data = TRY(system::fstat(data_file.descriptor()));
  const auto fresh = system::lstat(names.fresh.spelling.c_str());
  const auto backup = system::lstat(names.backup.spelling.c_str());
  if (same_file(data, fresh) || same_file(data, backup) || same_file(fresh, backup)) {
    return access_denied;
  }
  return {};
}

// Fails with 5 unless the data file is the directory's own entry, so that renaming it moves the
// data it holds and nothing else: a symbolic link, or a file mounted over the name, is refused.
ErrorOr<void> check_rotatable(const File& data_file, const DosName& data) {
  const struct statx entry =
      TRY(system::statx(AT_FDCWD, data.spelling.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE));
  if (S_ISLNK(entry.stx_mode)) {
    return access_denied;
  }
  // A file mounted over the name cannot be renamed, which would be found only after the old
  // backup was deleted.
  const struct statx opened =
      TRY(system::statx(data_file.descriptor(), "", AT_EMPTY_PATH, STATX_MNT_ID));
  const struct statx directory = TRY(system::statx(AT_FDCWD, ".", 0, STATX_MNT_ID));
  const bool known = (opened.stx_mask & directory.stx_mask & STATX_MNT_ID) != 0;
  if (known && opened.stx_mnt_id != directory.stx_mnt_id) {
    return access_denied;
  }
  return {};
}

// Fails with 5 while the place is taken: by the entry it was looked up as, by a twin, or by an
// entry of the name that is to go there. DOS never replaces a file by renaming onto it.
ErrorOr<void> check_free(const DosName& place, const FileName& name) {
  if (place.has_twin || !system::lstat(place.spelling.c_str()).is_error() ||
      !system::lstat(name.c_str()).is_error()) {
    return access_denied;
  }
  return {};
}

ErrorOr<void> rename_without_replacing(const FileName& from, const FileName& to) {
  auto renamed = system::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  if (!renamed.is_error() || renamed.error().system_code != EINVAL) {
    return renamed;
  }
  // The file system cannot rename without replacing (FAT through FUSE, for one). The name was
  // free a moment ago, and the claim keeps every other run out of this directory's files.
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

// Deletes name if it still names file; a name that names anything else by now is left.
ErrorOr<void> remove_if_names(const FileName& name, const File& file) {
  if (!TRY(names_file(name, file))) {
    return {};
  }
  return system::unlink(name.c_str());
}

// Makes backup_name a second name of the open file itself: the file the run claimed, whatever
// its name holds by now. Gives false where the file system has no hard links.
ErrorOr<bool> link_open_file(const File& file, const FileName& backup_name) {
  auto linked = system::linkat(AT_FDCWD, DescriptorPath(file).c_str(), AT_FDCWD,
                               backup_name.c_str(), AT_SYMLINK_FOLLOW);
  if (linked.is_error() && linked.error().system_code == ENOENT &&
      system::stat("/proc/self/fd").is_error()) {
    // No /proc: linking a descriptor itself takes a right that root has.
    linked = system::linkat(file.descriptor(), "", AT_FDCWD, backup_name.c_str(), AT_EMPTY_PATH);
  }
  if (linked.is_error() && links_unsupported(linked.error().system_code)) {
    return false;
  }
  TRY(linked);
  return true;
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
  // Kept off the stack, which may be small.
  static std::array<std::uint8_t, 8192> again;
  const std::span<std::uint8_t> bytes = std::span(again).first(record.size());
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const std::size_t count =
        TRY(system::pread(file.descriptor(), bytes.subspan(filled), static_cast<off_t>(filled)));
    if (count == 0) {
      return false;
    }
    filled += count;
  }
  return std::ranges::equal(bytes, record);
}

}  // namespace

RotationResult<Rotation> Rotation::lock(const RotationNames& names) {
  const RunNames found = look_up(names.data, names.fresh, names.backup);
  // Held to the end: no other run may touch these files while this one rotates them.
  File directory_lock = TRY_STEP(Step::lock_directory, lock_directory());
  return Rotation(names, found, std::move(directory_lock));
}

RotationResult<void> Rotation::claim(const DosName& name) {
  // Opened for reading alone: the system grants a read lease only on such a descriptor, and
  // another run that opens the file so, to be refused, leaves this one's lease as it is.
  claim_ = TRY_STEP(Step::open_data_file, open_read_only(name));
  // The legacy file must be one the application may open to write, as the data file is.
  TRY_STEP(Step::open_data_file, check_writable(claim_));
  TRY_STEP(Step::claim_data_file, lock_file(claim_));
  // Another run may have rotated the files since the file was opened.
  if (!TRY_STEP(Step::claim_data_file, leads_to(name.spelling, claim_))) {
    return RotationFailure{sharing_violation, Step::claim_data_file};
  }
  leased_ = TRY_STEP(Step::claim_data_file, take_lease(claim_));
  return {};
}

RotationResult<void> Rotation::begin() {
  advance(Stage::locked, Stage::begun);
  TRY(claim(found_.data));
  TRY_STEP(Step::check_distinct, check_distinct(claim_, found_));
  TRY_STEP(Step::refuse_twin, refuse_twin(found_.data));
  TRY_STEP(Step::check_rotatable, check_rotatable(claim_, found_.data));
  TRY_STEP(Step::check_rights, check_rights_can_be_kept(claim_));
  return {};
}

RotationResult<void> Rotation::resume(BackupKind backup) {
  advance(Stage::locked, Stage::begun);
  resumed_ = true;
  backup_ = backup;
  TRY(claim(backup == BackupKind::renamed ? found_.backup : found_.data));
  TRY_STEP(Step::check_backup, check_names(found_.backup, claim_));
  return {};
}

RotationResult<void> Rotation::drop_second_name() {
  advance(Stage::locked, Stage::finished);
  resumed_ = true;
  const File backup = TRY_STEP(Step::remove_second_name, open_read_only(found_.backup));
  TRY_STEP(Step::check_backup, check_names(found_.backup, backup));
  TRY_STEP(Step::remove_second_name, remove_if_names(found_.fresh.spelling, backup));
  TRY_STEP(Step::sync_directory, sync_directory(found_.data.spelling));
  return {};
}

RotationResult<void> Rotation::read_record(std::span<std::uint8_t> record) {
  advance(Stage::begun, Stage::read);
  as_read_ = version_of(TRY_STEP(Step::read_record, system::fstat(claim_.descriptor())));
  if (auto read = read_exact(claim_, record); read.is_error()) {
    if (read.error().number == read_ended_early.number &&
        changes_while_read(claim_, as_read_, record.size())) {
      return RotationFailure{sharing_violation, Step::read_record, Cause::being_written};
    }
    return RotationFailure{read.error(), Step::read_record};
  }
  record_ = record;
  return {};
}

RotationResult<void> Rotation::write_new_file(std::span<const std::uint8_t> new_record) {
  // No step of a resumed rotation, whose new file was written by the run that stopped.
  advance(resumed_ ? Stage::finished : Stage::read, Stage::written);
  File file = TRY_STEP(Step::create_new_file, create_fresh(found_.fresh, names_.fresh));
  TRY_STEP(Step::give_rights, give_owner_and_mode(file, claim_));
  TRY_STEP(Step::write_new_record, write_exact(file, new_record));
  // On the disk before any rename: otherwise a power cut could leave the backup beside an
  // empty data file.
  TRY_STEP(Step::sync_new_file, sync(file));
  as_written_ = version_of(TRY_STEP(Step::sync_new_file, system::fstat(file.descriptor())));
  // Kept open to the end, so that the new file is known wherever its names go.
  new_file_ = File::adopt(TRY_STEP(
      Step::close_new_file, system::fcntl(file.descriptor(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1)));
  TRY_STEP(Step::close_new_file, close(file));
  return {};
}

RotationResult<void> Rotation::make_backup() {
  advance(Stage::written, Stage::backed_up);
  // Only a backup that opens for reading is deleted; any other one makes the backup fail.
  if (auto older = open_read_only(found_.backup); !older.is_error()) {
    File older_backup = older.release_value();
    TRY_STEP(Step::close_old_backup, close(older_backup));
    TRY_STEP(Step::remove_old_backup, remove(found_.backup));
  }
  // An application that saved meanwhile saved into the legacy file, which is left as it is;
  // the new file, made from the record before that save, goes.
  if (auto checked = check_lease(claim_, leased_); checked.is_error()) {
    withdraw_new_file();
    return RotationFailure{checked.error(), Step::check_claim_before_backup};
  }
  const FileName backup_name(names_.backup);
  TRY_STEP(Step::make_backup, check_free(found_.backup, backup_name));
  auto linked = link_open_file(claim_, backup_name);
  if (linked.is_error() && has_no_name(claim_)) {
    // The application put a save of its own in the data file's place since the claim: the
    // save stays, and the new file, made from an older record, goes.
    withdraw_new_file();
    return RotationFailure{access_denied, Step::make_backup, Cause::data_file_replaced};
  }
  if (TRY_STEP(Step::make_backup, linked)) {
    backup_ = BackupKind::second_name;
    return {};
  }
  // No hard links: the data file itself becomes the backup, if its name still names it.
  if (!TRY_STEP(Step::make_backup, names_file(found_.data.spelling, claim_))) {
    return RotationFailure{access_denied, Step::make_backup, Cause::data_file_replaced};
  }
  TRY_STEP(Step::make_backup, rename_without_replacing(found_.data.spelling, backup_name));
  backup_ = BackupKind::renamed;
  if (!TRY_STEP(Step::make_backup, names_file(backup_name, claim_))) {
    // The application put a save of its own in the data file's place at that moment, which the
    // rename took: the save goes back, and the new file goes.
    TRY_STEP(Step::make_backup, rename_without_replacing(backup_name, found_.data.spelling));
    withdraw_new_file();
    return RotationFailure{access_denied, Step::make_backup, Cause::data_file_replaced};
  }
  return {};
}

RotationResult<std::size_t> Rotation::read_new_file(std::span<std::uint8_t> bytes) {
  // A step of a resumed rotation alone, in place of writing the new file and the backup.
  advance(resumed_ ? Stage::read : Stage::finished, Stage::backed_up);
  File file = TRY_STEP(Step::open_new_file, open_read_only(found_.fresh));
  TRY_STEP(Step::check_new_file_entry, check_names(found_.fresh, file));
  const std::size_t count = TRY_STEP(Step::read_new_file, read_up_to(file, bytes));
  as_written_ = version_of(TRY_STEP(Step::read_new_file, system::fstat(file.descriptor())));
  new_file_ = std::move(file);
  return count;
}

void Rotation::withdraw_new_file() {
  [[maybe_unused]] const auto removed = remove_if_names(fresh_name(), new_file_);
}

RotationResult<void> Rotation::put_in_place() {
  advance(Stage::backed_up, Stage::in_place);
  const FileName fresh = fresh_name();
  const FileName& data = found_.data.spelling;
  if (backup_ == BackupKind::renamed) {
    TRY_STEP(Step::put_in_place, check_free(found_.data, data));
    TRY_STEP(Step::put_in_place, rename_without_replacing(fresh, data));
    return {};
  }
  // The upgraded file takes the spelling the data file had, so the application finds it.
  if (!TRY_STEP(Step::put_in_place, exchange(fresh, data))) {
    // No exchange: only the legacy file, which the backup keeps, may be replaced.
    if (!TRY_STEP(Step::put_in_place, names_file(data, claim_))) {
      return RotationFailure{access_denied, Step::put_in_place};
    }
    TRY_STEP(Step::put_in_place, system::rename(fresh.c_str(), data.c_str()));
    return {};
  }
  if (!TRY_STEP(Step::put_in_place, names_file(fresh, claim_))) {
    // The application renamed a save of its own over the data file since it was claimed: the
    // save goes back under the data file's name, and the new file, made from an older record,
    // goes.
    TRY_STEP(Step::put_back_after_a_save, exchange(fresh, data));
    withdraw_new_file();
    return RotationFailure{lock_violation, Step::put_back_after_a_save};
  }
  exchanged_ = true;
  // The legacy file is the backup now, by that name alone.
  TRY_STEP(Step::remove_second_name, remove_if_names(fresh, claim_));
  return {};
}

RotationResult<void> Rotation::finish() {
  advance(Stage::in_place, Stage::finished);
  // "Updating Complete." promises that the backup and the new file are on the disk; the looks
  // for a save come after, as close to that promise as they can.
  TRY_STEP(Step::sync_directory, sync_directory(found_.data.spelling));
  // A link and an exchange leave the file's times alone, but a rename may stamp the file itself
  // (FAT through FUSE does): there only a changed size or record tells of a save.
  const bool unchanged =
      TRY_STEP(Step::check_unchanged,
               holds_as_read(claim_, as_read_, record_, backup_ == BackupKind::second_name));
  if (!unchanged || check_lease(claim_, leased_).is_error()) {
    // A save made while the names changed went into the legacy file. Where the names can be
    // exchanged, the legacy file takes its name back and the new file goes, so the save is in
    // use and the next run upgrades it; elsewhere the save stays in the backup.
    const FileName backup_name = backup_name_of_run();
    const FileName& data = found_.data.spelling;
    if (backup_ == BackupKind::second_name && surely(names_file(backup_name, claim_)) &&
        surely(names_file(data, new_file_))) {
      auto exchanged = exchange(backup_name, data);
      if (!exchanged.is_error() && exchanged.release_value()) {
        [[maybe_unused]] const auto removed = remove_if_names(backup_name, new_file_);
      }
    }
    [[maybe_unused]] const auto synced = sync_directory(found_.data.spelling);
    return RotationFailure{lock_violation, Step::check_unchanged};
  }
  // The application saved over the upgrade once it was in place, in the file or by renaming
  // a file of its own over it: the save is the data file, and the backup the legacy file.
  // Its time tells only where the new file came into place by the exchange, as above.
  if (!TRY_STEP(Step::check_new_file_unchanged, names_file(found_.data.spelling, new_file_)) ||
      !TRY_STEP(Step::check_new_file_unchanged, is_as(new_file_, as_written_, exchanged_))) {
    return RotationFailure{lock_violation, Step::check_new_file_unchanged};
  }
  return {};
}

}  // namespace platform
