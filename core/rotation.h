#pragma once

// The rotation of the data file: the legacy data file becomes the backup, DURADUD.OLD, and a new
// file holding the upgrade of its record takes its name, DURADUD.DAT.
//
// The protocol. A run makes these calls in this order, each once, and stops at the first that
// fails; nothing is cleaned up after a failure but what the failing call says. A call out of
// order, or any call after a failure or after finish, is a bug in the caller, and ends the
// program at once. The sequence is written once, in rotation.cpp, over the calls that each
// system makes (rotation_system.h).
//
// 1. lock: locks the directory for the run and looks up the three names. Nothing is open yet:
//    the caller looks at the state the files are in (found), refuses what it must not take on,
//    and goes on with begin, or with resume where a stopped run left a rotation to finish.
// 2. begin: looks at the data file without following a link, opens and claims it (see below),
//    and makes sure that the three names are three files and that the data file is the
//    directory's own entry. Nothing has changed.
// 3. read_record: reads the legacy record from the claimed file. Nothing has changed yet, so a
//    record the caller refuses leaves the directory as it was.
// 4. write_new_file: replaces DURADUD.NEW with a new, private file holding the new record,
//    forced to the disk, with the data file's owner and rights as far as they may be given.
// 5. make_backup: deletes an older backup (opened first, and deleted only while its name still
//    names the file opened, which is not the legacy file); makes sure, with the lease where the
//    system grants one, that nobody has the data file open to write and that it is as read;
//    and makes DURADUD.OLD a second name of the claimed file itself: it is the file the run
//    read, whatever the data file's name holds by then.
// 6. put_in_place: exchanges the new file and the data file's name, so that no name is ever
//    free and no file is replaced, then makes sure that what came out is the claimed file. If
//    it is not (the application saved by renaming a file of its own over the data file), the
//    names are exchanged back, the new file is deleted, and the run stops: the save is the data
//    file, as the application left it. Once the data file's name is the new file's, no program
//    can open the legacy file by it, and the lease is given back: a program that opened it to
//    write before then stops the run as a change found by finish does. Last, the legacy file's
//    second name, DURADUD.NEW, is deleted.
// 7. finish: forces the names to the disk, then makes sure that the claimed file did not change
//    since it was read: its size, modification time and record are as read. If it changed, the
//    legacy file takes the data file's name back, the new file goes, and the run stops: the
//    save is in the data file. Last, makes sure that the data file's name still names the new
//    file, with the size and modification time it was written with: if not, the application
//    saved over the upgrade once it was in place, and the run stops, the save left as the data
//    file and the legacy file as the backup. Where a rename, not an exchange, made the backup
//    or put the new file in place, the file system may have stamped the file with the time of
//    the rename (FAT through FUSE does): there only the size and the record, or the size, tell.
//
// No name is deleted or replaced but after a look, through the files the run holds open, at
// what the name is and at what it keeps: a name of the legacy file goes only while DURADUD.OLD
// names the claimed file and the file has another name besides; the new file's name only while
// it names the new file; the older backup's only while it names the file opened to delete it.
// Otherwise the run stops without the call (check_backup_keeps_legacy, say).
//
// A stopped run's rotation is taken on with resume in place of begin, as the run left it: the
// backup made, the data file's name still a second name of it (backup_made) or free, the backup
// made by renaming (name_free); or the names exchanged, DURADUD.NEW the legacy file's second
// name (exchanged). It claims the legacy file, under the data file's name, the backup's or the
// new file's, and makes sure the backup still names it; then read_record, read_new_file (the
// caller makes sure that the new file holds the upgrade of the record), put_in_place (which,
// the names exchanged, only deletes DURADUD.NEW) and finish, as above: every path that ends
// "Updating Complete." makes the same last look.
//
// The claim: a lock on the directory keeps a second run from the data file; a lock on the open
// data file keeps apart the runs that meet through another name of the directory; and, from the
// backup to the new file's taking the data file's name, a read lease where the system grants
// one, which the system breaks when another process opens the file to write. An opener that
// only reads (a backup, an indexer) is let go on; one that may write stops the run. The lease
// is held only while the data file's name still leads to the legacy file, so an application
// that meets it waits for no longer than a link and an exchange take. Everything the claim
// holds belongs to descriptors that end with the process, so a killed run leaves no claim
// behind. On Windows the claim is a handle that shares reading alone, so no other program may
// write, rename or delete the legacy file while the run holds it, until the run ends or puts
// the legacy file back after a save; the new file, once in place, is held so too. There is no
// lease.
//
// Where the file system has no hard links (FAT), the backup is the data file renamed, and the
// new file then takes the free name without replacing; where it cannot exchange two names (a
// network file system, Windows), the new file replaces the data file's name once that still
// names the claimed file and the backup names it too. docs/manual.md says what each of these
// still guarantees.

#include <cstdint>
#include <span>

#include "core/error_or.h"
#include "core/files.h"
#include "core/rotation_system.h"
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

// Where a stopped run left its rotation (see above).
enum class StoppedRotation : std::uint8_t { backup_made, name_free, exchanged };

class Rotation {
 public:
  Rotation(Rotation&&) noexcept = default;
  Rotation& operator=(Rotation&&) = delete;
  Rotation(const Rotation&) = delete;
  Rotation& operator=(const Rotation&) = delete;
  ~Rotation() = default;

  static RotationResult<Rotation> lock(const RotationNames& names,
                                       RotationSystem& system = system_rotation());
  // The three names as the directory spells them, looked up once.
  const RunNames& found() const { return found_; }
  RotationResult<void> begin();
  // Takes on a stopped run's rotation, left as stopped says.
  RotationResult<void> resume(StoppedRotation stopped);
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
  // Where the rotation is: each call is taken at one stage alone, of a new rotation or of a
  // resumed one (the table in rotation.cpp), and moves it on to the next once it succeeds. A
  // call that fails leaves it stopped, where no call is taken.
  enum class Stage : std::uint8_t {
    locked,
    claimed,
    read,
    written,
    backed_up,
    in_place,
    finished,
    stopped,
  };
  enum class Call : std::uint8_t {
    begin,
    resume,
    read_record,
    write_new_file,
    make_backup,
    read_new_file,
    put_in_place,
    finish,
  };
  // How the legacy file became the backup.
  enum class Backup : std::uint8_t {
    second_name,  // a hard link: the data file's name still names the legacy file
    renamed,      // a file system without hard links: the data file's name is free
  };

  Rotation(const RotationNames& names, RunNames found, RotationSystem& system);
  // Ends the program unless call is taken at this stage; gives the stage it leads to, which the
  // rotation is at once body succeeds, and stopped otherwise.
  template <typename Body>
  auto step(Call call, Body body) -> decltype(body());
  RotationResult<void> claim(const DosName& name);
  // The run's own name of the new file and of the backup, or, taken on from a stopped run, as
  // the directory spells them.
  FileName new_file_name() const {
    return resumed_ ? found_.new_file.spelling : FileName(names_.new_file);
  }
  FileName backup_name() const {
    return resumed_ ? found_.backup.spelling : FileName(names_.backup);
  }
  // Fails unless the backup names the legacy file and the legacy file has a name besides the
  // one about to go.
  RotationResult<void> check_backup_keeps_legacy();
  // Deletes the name of a file that is the legacy file's second name.
  RotationResult<void> remove_second_name(const FileName& name);
  // Deletes name while it is the new file, made from a record that a save has overtaken, so
  // that no run takes it for the upgrade of the newest record. A failure to delete it leaves
  // it, which the next run replaces.
  void withdraw_new_file(const FileName& name);
  // A save went into the legacy file while the names changed: where the system can, the legacy
  // file takes the data file's name back and the new file goes.
  void put_back_after_a_save();

  RotationNames names_;
  RunNames found_;
  RotationSystem* system_;
  Stage stage_ = Stage::locked;
  bool resumed_ = false;
  StoppedRotation stopped_ = StoppedRotation::backup_made;
  Backup backup_ = Backup::second_name;
  // The new file took the data file's name by an exchange, which leaves the files' times alone.
  bool exchanged_ = false;
  // A program opened the legacy file to write before the new file took the data file's name.
  bool writer_came_ = false;
  std::span<const std::uint8_t> record_;
};

}  // namespace platform
