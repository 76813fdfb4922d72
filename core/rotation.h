#pragma once

// The rotation of the data file: the legacy data file becomes the backup, DURADUD.OLD, and a new
// file holding the upgrade of its record takes its name, DURADUD.DAT.
//
// The protocol. A run makes these calls in this order, each once, and stops at the first that
// fails; nothing is cleaned up after a failure but what the failing call says. A call out of
// order is a bug in the caller, and ends the program at once.
//
// 1. lock: locks the directory for the run and looks up the three names. Nothing is open yet:
//    the caller looks at the state the files are in (found), refuses what it must not take on,
//    and goes on with begin, or with resume where a stopped run left a rotation to finish.
// 2. begin: opens the data file and claims it (see below), and makes sure that the three names
//    are three files and that the data file is the directory's own entry. Nothing has changed.
// 3. read_record: reads the legacy record from the claimed file. Nothing has changed yet, so a
//    record the caller refuses leaves the directory as it was.
// 4. write_new_file: replaces DURADUD.NEW with a fresh, private file holding the new record,
//    forced to the disk, with the data file's owner and rights as far as they may be given.
// 5. make_backup: deletes an older backup, makes sure nobody has opened the data file to write
//    since the claim, and makes DURADUD.OLD a second name of the claimed file itself: it is the
//    file the run read, whatever the data file's name holds by then.
// 6. put_in_place: exchanges the new file and the data file's name, so that no name is ever
//    free and no file is replaced, then makes sure that what came out is the claimed file. If
//    it is not (the application saved by renaming a file of its own over the data file), the
//    names are exchanged back, the new file is deleted, and the run stops: the save is the data
//    file, as the application left it.
// 7. finish: forces the names to the disk, then makes sure that the claimed file did not change
//    since it was read: nobody opened it to write (the lease), and its size, modification time
//    and record are as read. If it changed, the legacy file takes the data file's name back, the
//    new file goes, and the run stops: the save is in the data file. Last, makes sure that the
//    data file's name still names the new file, with the size and modification time it was
//    written with: if not, the application saved over the upgrade once it was in place, and the
//    run stops, the save left as the data file and the legacy file as the backup. Where a
//    rename, not an exchange, made the backup or put the new file in place, the file system may
//    have stamped the file with the time of the rename (FAT through FUSE does): there only the
//    size and the record, or the size, tell.
//
// A run stopped once the names were exchanged left only the new file's name on the legacy file:
// drop_second_name, in place of begin, deletes it, while it is a second name of the backup.
//
// A stopped run's rotation is taken on with resume in place of begin: it claims the legacy
// file, under the data file's name or, where that is free, under the backup's, and makes sure
// the backup still names it; then read_record, read_new_file (the caller makes sure that the
// new file holds the upgrade of the record), put_in_place and finish, as above.
//
// The claim: a lock on the directory keeps a second run from opening the data file at all (its
// open would break this run's lease); a lock on the open data file keeps apart the runs that
// meet through another name of the directory; and, where the system grants one, a lease, which
// the system breaks when another process opens the file. An opener that only reads (a backup,
// an indexer) is let go on; one that may write stops the run. Everything the claim holds
// belongs to descriptors that end with the process, so a killed run leaves no claim behind.
//
// Where the file system has no hard links (FAT), the backup is the data file renamed, and the
// new file then takes the free name without replacing; where it cannot exchange two names (a
// network file system), the new file replaces the data file's name once that still names the
// claimed file. docs/manual.md says what each of these still guarantees.

#include <cstdint>
#include <span>

#include "core/error_or.h"
#include "core/files.h"
#include "core/steps.h"

namespace platform {

// The operations of a rotation, each of which may stop a run: steps of the run's table.
using RotationStep = upgrade::Step;

struct RotationFailure {
  DosError error;
  RotationStep step;
  // Which of the step's causes it found, where the error number does not tell them apart.
  upgrade::Cause cause = upgrade::Cause::as_the_row_says;
};

template <typename T>
using RotationResult = Result<T, RotationFailure>;

// Evaluates to the value of expression, or returns its error as a failure of the rotation's
// step.
#define TRY_STEP(step, expression)                     \
  ({                                                   \
    auto _result = (expression);                       \
    if (_result.is_error()) {                          \
      return RotationFailure{_result.error(), (step)}; \
    }                                                  \
    _result.release_value();                           \
  })

// The names of the run's three files.
struct RotationNames {
  const char* data;
  const char* fresh;
  const char* backup;
};

// How the legacy file became the backup.
enum class BackupKind : std::uint8_t {
  second_name,  // a hard link: the data file's name still names the legacy file
  renamed,      // a file system without hard links: the data file's name is free
};

// What the claimed file was when claimed or read, to tell whether it changed since: its size,
// when it was last written, and whether it is to be deleted (or has no name left).
struct FileVersion {
  std::uint64_t size = 0;
  std::int64_t last_write = 0;
  bool deleted = false;
};

class Rotation {
 public:
  Rotation(Rotation&&) noexcept = default;
  Rotation& operator=(Rotation&&) = delete;
  Rotation(const Rotation&) = delete;
  Rotation& operator=(const Rotation&) = delete;
  ~Rotation() = default;

  static RotationResult<Rotation> lock(const RotationNames& names);
  // The three names as the directory spells them, looked up once.
  const RunNames& found() const { return found_; }
  RotationResult<void> begin();
  // Takes on a stopped run's rotation, whose backup was made as backup says.
  RotationResult<void> resume(BackupKind backup);
  // Finishes a stopped run's rotation whose names were exchanged: DURADUD.NEW goes, while it is
  // a second name of the backup, and the names are forced to the disk.
  RotationResult<void> drop_second_name();
  // Fills record from the start of the claimed file: 100 when the file is shorter. The record
  // must stay as read until finish, which compares the file with it.
  RotationResult<void> read_record(std::span<std::uint8_t> record);
  RotationResult<void> write_new_file(std::span<const std::uint8_t> new_record);
  RotationResult<void> make_backup();
  // Resumed: reads the start of the new file that the stopped run left into bytes; gives how
  // many bytes it filled.
  RotationResult<std::size_t> read_new_file(std::span<std::uint8_t> bytes);
  RotationResult<void> put_in_place();
  RotationResult<void> finish();

 private:
  enum class Stage : std::uint8_t { locked, begun, read, written, backed_up, in_place, finished };

  Rotation(const RotationNames& names, RunNames found, File directory_lock);
  // Ends the program unless the rotation is at stage, and moves it on to next.
  void advance(Stage stage, Stage next);
  // The names the new file and the backup have: the run's own, or, taken on from a stopped run,
  // as the directory spells them.
  FileName fresh_name() const { return resumed_ ? found_.fresh.spelling : FileName(names_.fresh); }
  FileName backup_name_of_run() const {
    return resumed_ ? found_.backup.spelling : FileName(names_.backup);
  }
  // Opens the legacy file by name and claims it.
  RotationResult<void> claim(const DosName& name);
  // Deletes DURADUD.NEW while it is the new file, made from a record that a save has
  // overtaken, so that no run takes it for the upgrade of the newest record. A failure to
  // delete it leaves it, which the next run replaces.
  void withdraw_new_file();

  RotationNames names_;
  RunNames found_;
  Stage stage_ = Stage::locked;
  bool resumed_ = false;
  File directory_lock_;
  // The data file as opened by name (Windows holds it beside the claim to the end).
  File data_file_;
  File claim_;
  bool leased_ = false;
  File new_file_;
  FileVersion as_written_;
  bool exchanged_ = false;  // the new file took the data file's name by an exchange
  BackupKind backup_ = BackupKind::second_name;
  std::span<const std::uint8_t> record_;
  // The new file's record as written, or as read from a stopped run's new file: the file put in
  // place must hold it.
  std::span<const std::uint8_t> new_record_;
  FileVersion as_read_;
};

}  // namespace platform
