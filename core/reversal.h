#pragma once

// The way back (duradud-upgrade --undo): the legacy file, DURADUD.OLD, takes the data file's
// name back, and the upgraded file keeps a name of its own, DURADUD.UPG, whether or not the
// application saved into it since the upgrade. No file is written, copied or replaced, and no
// name is deleted but a second one: the files are the very ones the upgrade left.
//
// The protocol. A run makes these calls in this order, each once, and stops at the first that
// fails; a call out of order, or any call after a failure or after finish, ends the program.
// It runs over the calls each system makes for a rotation (rotation_system.h), in which the
// claimed file (Entry::legacy there) is the upgraded file, and the file put in place
// (Entry::new_file) the legacy one.
//
// 1. lock: locks the directory, as the upgrade does, and looks up the names. The caller asks
//    the judge what the files are, and goes on only where it says the way back may.
// 2. claim: claims the upgraded file under the name it has (DURADUD.DAT, or, taken on from a
//    stopped way back, DURADUD.UPG or DURADUD.OLD), as the upgrade claims the data file; makes
//    sure it is the directory's own entry and no other name's file; reads its record; then
//    opens the legacy file, makes sure its name still names it, and reads its start for the
//    caller to check. Nothing has changed.
// 3. put_back: makes sure no one has the upgraded file open to write (the lease, as the
//    upgrade's backup does), then gives the legacy file the name DURADUD.DAT by an exchange
//    with DURADUD.OLD, which is then the upgraded file's name. If the exchange brings out
//    another file than the upgraded one (a save renamed over DURADUD.DAT), or a program opened
//    the upgraded file to write meanwhile (the lease broken), the names are exchanged back and
//    the run stops: what the application saved is the data file, as before the run. Where names
//    cannot be exchanged (Windows, a network file system), DURADUD.UPG is first made a second
//    name of the upgraded file, and the legacy file then replaces DURADUD.DAT's name, which is
//    the upgraded file's and not its last; where there are no hard links (FAT), DURADUD.DAT is
//    renamed to DURADUD.UPG and the legacy file takes the free name. None of these replaces a
//    file.
// 4. keep_upgraded_file: once exchanged, DURADUD.OLD, the upgraded file, is renamed to
//    DURADUD.UPG, never replacing: nothing is deleted. (A stopped way back that left
//    DURADUD.UPG a second name of it has DURADUD.OLD deleted, once DURADUD.UPG is found to name
//    it; should the file have lost its last name at that moment, it is written again, whole,
//    from the claim, as DURADUD.UPG.)
// 5. finish: forces the names to the disk, then makes sure that the upgraded file did not
//    change since it was read (its save is DURADUD.UPG's otherwise, and the run says so) and
//    that DURADUD.DAT still names the legacy file, as it was read, bytes and all.
//
// A stopped way back is taken on as it was left (StoppedReversal), and goes on from where it
// stopped. Every path that ends "Undo Complete." makes the same last look.

#include <cstdint>
#include <span>

#include "core/rotation.h"

namespace platform {

// Where a stopped way back left the files, besides none (a fresh one).
enum class StoppedReversal : std::uint8_t {
  none,
  linked,     // DURADUD.UPG a second name of DURADUD.DAT, the upgraded file
  name_free,  // the upgraded file DURADUD.UPG alone, DURADUD.DAT free
  exchanged,  // DURADUD.DAT the legacy file, DURADUD.OLD the upgraded file (DURADUD.UPG too)
};

class Reversal {
 public:
  Reversal(Reversal&&) noexcept = default;
  Reversal& operator=(Reversal&&) = delete;
  Reversal(const Reversal&) = delete;
  Reversal& operator=(const Reversal&) = delete;
  ~Reversal() = default;

  static RotationResult<Reversal> lock(const RotationNames& names,
                                       RotationSystem& system = system_rotation());
  const RunNames& found() const { return found_; }
  // Claims the upgraded file and reads its record into upgraded, then the start of the legacy
  // file into legacy; gives how many bytes of legacy it filled. Both must stay as read until
  // finish.
  RotationResult<std::size_t> claim(StoppedReversal stopped, std::span<std::uint8_t> upgraded,
                                    std::span<std::uint8_t> legacy);
  RotationResult<void> put_back();
  RotationResult<void> keep_upgraded_file();
  RotationResult<void> finish();

 private:
  enum class Stage : std::uint8_t { locked, claimed, put_back, kept, finished, stopped };

  Reversal(const RotationNames& names, RunNames found, RotationSystem& system);
  // Ends the program unless the reversal is at stage; moves it to next once body succeeds.
  template <typename Body>
  auto step(Stage at, Stage next, Body body) -> decltype(body());
  // The name the legacy file is found by until it takes the data file's.
  const DosName& legacy_place() const {
    return stopped_ == StoppedReversal::exchanged ? found_.data : found_.backup;
  }
  // The run's own name of the kept upgraded file, or, taken on from a stopped way back, as the
  // directory spells it.
  FileName kept_name() const {
    return stopped_ == StoppedReversal::none ? FileName(names_.kept) : found_.kept.spelling;
  }
  // Where names cannot be exchanged: DURADUD.UPG a second name of the upgraded file (or the data
  // file renamed), then the legacy file in DURADUD.DAT's place.
  RotationResult<void> put_back_without_exchange();
  // A program opened the upgraded file to write while the data file's name led to it: the
  // names are exchanged back, so that what it saves is the data file.
  void give_back_to_writer();
  // Fails unless DURADUD.UPG names the upgraded file and the file has a name besides.
  RotationResult<void> check_kept_keeps_upgraded();
  // After a name of the upgraded file went: if it had no name left (another went meanwhile),
  // writes it again, whole, as DURADUD.UPG, and fails.
  RotationResult<void> check_upgraded_still_named();

  RotationNames names_;
  RunNames found_;
  RotationSystem* system_;
  Stage stage_ = Stage::locked;
  StoppedReversal stopped_ = StoppedReversal::none;
  // DURADUD.UPG is the data file renamed (no hard links): DURADUD.DAT was free.
  bool renamed_ = false;
  bool exchanged_ = false;
  bool writer_came_ = false;
  std::span<const std::uint8_t> record_;
  std::span<const std::uint8_t> legacy_start_;
};

}  // namespace platform
