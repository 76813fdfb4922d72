#pragma once

// What a rotation (rotation.h) asks of the system it runs on. The rotation decides the order of
// the calls and what each answer means; the system makes each call on the files it holds open
// for the rotation: the claimed legacy file, the new file, and an older backup about to go.
// Linux implements it in system/files/rotation_linux.cpp, Windows in rotation_windows.cpp; a
// test may give a fake of its own. Where the two systems differ, the call says how.

#include <cstdint>
#include <span>

#include "core/error_or.h"
#include "core/files.h"

namespace platform {

// The names of the run's files: the three of the upgrade, and the one the way back keeps the
// upgraded file by.
struct RotationNames {
  const char* data;
  const char* new_file;
  const char* backup;
  const char* kept;
};

inline constexpr RotationNames run_names{"DURADUD.DAT", "DURADUD.NEW", "DURADUD.OLD",
                                         "DURADUD.UPG"};

// The names as the directory spells them, looked up in one pass (dos_names.cpp).
RunNames look_up(const RotationNames& names);

// The files a system holds for a rotation, and what an entry of the directory is among them.
enum class Entry : std::uint8_t {
  missing,       // no entry of the name
  legacy,        // the claimed legacy file
  new_file,      // the new file, written by this run or taken on from a stopped one
  older_backup,  // the older backup, opened to be deleted
  other,         // any other file, or a link, a directory
  unknown,       // an entry whose identity the file system cannot vouch for (some network servers)
};

class RotationSystem {
 public:
  RotationSystem(const RotationSystem&) = delete;
  RotationSystem& operator=(const RotationSystem&) = delete;

  // The names as the directory spells them, looked up once (dos_names.cpp).
  virtual RunNames look_up(const RotationNames& names);
  // Locks the directory for the run: fails with 32 while another run holds it. A directory that
  // cannot be locked is left to the claim.
  virtual ErrorOr<void> lock_directory() = 0;

  // Opens the legacy file under name, looking before opening: a directory, a FIFO or a device
  // is refused with 5 and never opened, and so is a file that the application could not open
  // to write (read-only by DOS's rules or the system's). A symbolic link to a regular file is
  // looked through but never opened, claimed, locked or leased: the checks that follow refuse
  // it (two names of one file, check_rotatable).
  virtual ErrorOr<void> open_legacy(const DosName& name) = 0;
  // Claims the open legacy file so that no other run takes it: Linux locks it (flock) and, until
  // read_legacy is done, holds a read lease; Windows opens it again with a handle that shares
  // reading alone, so that no other program may write, rename or delete any of its names until
  // the run ends. Fails with 32 while another run has it, while a program has it open to write,
  // or where name no longer leads to the file opened.
  virtual ErrorOr<void> claim(const DosName& name) = 0;
  // Fails with 5 when any two of the names are one file: the legacy file as claimed, the others
  // as the entries they are.
  virtual ErrorOr<void> check_distinct(const RunNames& names) = 0;
  // Fails with 5 unless the data file is the directory's own entry: not a link, nothing mounted.
  virtual ErrorOr<void> check_rotatable(const DosName& data) = 0;
  // Fails with 5 where a new file that this process makes could not give every user exactly
  // the access that the legacy file gives (check_rights_can_be_kept in files.h).
  virtual ErrorOr<void> check_rights() = 0;
  // Fills record from the start of the legacy file (100 when it is shorter), and notes the
  // file's size and last write as read. Fails with 32 where a program opened the file to write
  // meanwhile, or a file found short is being written; Linux then gives its lease back, so that
  // the application does not wait on the run while it writes the new file.
  virtual ErrorOr<void> read_legacy(std::span<std::uint8_t> record) = 0;
  // Lets go of the legacy file as opened by name, where the system holds it beside the claim
  // (Windows); the claim stays.
  virtual ErrorOr<void> close_legacy_opening() = 0;

  // Makes sure the legacy file is nobody else's to write from here to finish: Linux takes a
  // read lease, which the system grants only while nobody has the file open to write and breaks
  // when someone opens it so; Windows's claim already keeps writers out. Fails with 32 when a
  // program has it open to write, or has changed it since it was read (its size, last write or
  // record).
  virtual ErrorOr<void> hold_against_writers(std::span<const std::uint8_t> record) = 0;
  // Fails with 32 once a program that may write has opened the legacy file since
  // hold_against_writers (the lease broken); lets the file go to such programs from then on.
  virtual ErrorOr<void> release_to_writers() = 0;
  // Whether the legacy file still holds record, with the size (and, where times is set, the
  // last write) it had when read.
  virtual ErrorOr<bool> legacy_unchanged(std::span<const std::uint8_t> record, bool times) = 0;
  // How many names the legacy file has.
  virtual ErrorOr<std::uint32_t> legacy_links() = 0;

  // Creates the new file as name, in place of place's entry, which a stopped run's new file may
  // hold (create_private_file in files.h).
  virtual ErrorOr<void> create_new_file(const DosName& place, const char* name) = 0;
  // Gives the new file the legacy file's owner and rights (give_owner_and_mode in files.h).
  virtual ErrorOr<void> give_rights() = 0;
  virtual ErrorOr<void> write_new_file(std::span<const std::uint8_t> record) = 0;
  // Forces the new file to the disk, and notes its size and last write as written.
  virtual ErrorOr<void> sync_new_file() = 0;
  // Closes the new file as written; the system still knows it wherever its names go.
  virtual ErrorOr<void> close_new_file() = 0;
  // Opens a stopped run's new file under place, which must be its entry.
  virtual ErrorOr<void> open_new_file(const DosName& place) = 0;
  // Reads the start of the opened new file into bytes, and notes its size and last write.
  virtual ErrorOr<std::size_t> read_new_file(std::span<std::uint8_t> bytes) = 0;
  // Whether the new file has the size (and, where times is set, the last write) noted, and, where
  // start is not empty, still begins with it: where a rename may have stamped the file's time,
  // a save of the same size shows only in its bytes.
  virtual ErrorOr<bool> new_file_unchanged(std::span<const std::uint8_t> start, bool times) = 0;

  // Opens the entry place to be deleted, where it is a regular file that opens for reading:
  // false where there is none. Any other entry fails with 5.
  virtual ErrorOr<bool> open_older_backup(const DosName& place) = 0;
  virtual ErrorOr<void> close_older_backup() = 0;

  // What name's entry is, not followed through a link.
  virtual ErrorOr<Entry> entry_of(const FileName& name) = 0;
  // Deletes name, whose entry was just found to be file. Windows deletes a name of the legacy
  // file through the claim, as the run ends, since its claim lets no one else delete it.
  virtual ErrorOr<void> remove_name(const FileName& name, Entry file) = 0;

  // Makes name a second name of the legacy file itself, whatever the data file's name holds by
  // now; false where the file system has no hard links. Fails with 2 where the legacy file has
  // no name left (a save renamed over it).
  virtual ErrorOr<bool> link_legacy(const FileName& name) = 0;
  // Renames the entry from, which is file, to the free name to, never replacing: Windows renames
  // a file it holds through its handle.
  virtual ErrorOr<void> rename_without_replacing(const FileName& from, const FileName& to,
                                                 Entry file) = 0;
  // Exchanges the entries of a and b, so that no name is ever free and no file replaced; false
  // where the file system cannot (Windows never can).
  virtual ErrorOr<bool> exchange(const FileName& a, const FileName& b) = 0;
  // Gives the new file, named new_file, the name data, which names the legacy file and is not its
  // last name: Linux renames over it; Windows first deletes data through the claim (its name goes
  // as the run ends, with delete sharing refused until then) and renames into the free name.
  virtual ErrorOr<void> replace_legacy_name(const FileName& new_file, const FileName& data) = 0;
  // Writes the whole legacy file, through the claim, into a new file name (never replacing),
  // forced to the disk with the legacy file's owner and rights: for a legacy file left without
  // a name, the one way to keep it. Windows never needs it (its claim lets no one delete a name
  // of the file) and fails.
  virtual ErrorOr<void> copy_legacy_to(const FileName& name) = 0;
  // Gives the legacy file back the name data, which the new file has, where the replace above
  // took it, and lets go of the backup's name, backup, so that the legacy file is the data file
  // alone again, as an exchange back leaves it: Windows renames the new file back to new_file,
  // undoes its delete and renames the legacy file back, then lets go of the claim (the run is
  // stopping) to delete backup while data still names the file. False where the system cannot.
  virtual ErrorOr<bool> restore_legacy_name(const FileName& new_file, const FileName& data,
                                            const FileName& backup) = 0;

  // Returns once the directory's entries are on the disk.
  virtual ErrorOr<void> sync_directory(const FileName& file_in_it) = 0;

  // Whether name's entry is file, or one whose identity the file system cannot vouch for; a
  // look that fails finds nothing. Entry::missing asks whether the name is surely free.
  bool names(const FileName& name, Entry file);

 protected:
  RotationSystem() = default;
  // Never deleted through the interface: each system's lives as long as the process.
  ~RotationSystem() = default;
};

// What a file was when read or written, to tell whether it changed since: its size, when it
// was last written, and whether it is to be deleted (or has no name left).
struct FileVersion {
  std::uint64_t size = 0;
  std::int64_t last_write = 0;
  bool deleted = false;
};

// The system's own implementation, one for the process.
RotationSystem& system_rotation();

}  // namespace platform
