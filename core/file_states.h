#pragma once

#include "core/files.h"
#include "core/looking.h"

namespace upgrade {

// The state of a directory's three files, DURADUD.DAT, DURADUD.NEW and DURADUD.OLD, told from
// what they hold without changing anything: what a run will do there, or why it will not.
// The upgrade looks before it changes anything, and duradud-show --status tells the operator.
//
// A run that stops between making the backup and putting the new file in place leaves
// DURADUD.NEW the exact upgrade of DURADUD.OLD's record, and DURADUD.DAT a second name of
// DURADUD.OLD, or (where the backup was made by renaming) no DURADUD.DAT. Those two states are
// unambiguous, and a run finishes them. Where DURADUD.DAT is another file by then, it is the
// application's, which may have saved its whole data there since: only the operator can tell
// which record is the newer one. Files of another user, or open to more users than the data
// file, are never taken for what a run left, since anyone may plant them in a shared directory.
enum class State {
  no_data_file,         // no DURADUD.DAT, and nothing a run left to finish
  ready,                // DURADUD.DAT holds a legacy record: a run upgrades it
  upgraded,             // DURADUD.DAT holds an upgraded record, which is never upgraded again
  not_a_record,         // DURADUD.DAT holds neither record: too short, unreadable, no file
  backup_made,          // stopped once the backup was made: DURADUD.DAT and DURADUD.OLD one file
  name_free,            // stopped with the data file's name free: no DURADUD.DAT
  saved_since,          // stopped, and DURADUD.DAT is another file since, with another record
  foreign_files,        // DURADUD.OLD and DURADUD.NEW as a run leaves them, but not the data's
  backup_is_data_file,  // DURADUD.DAT and DURADUD.OLD one file, and DURADUD.NEW not its upgrade
  // stopped once the names were exchanged: DURADUD.DAT the upgrade of DURADUD.OLD, and
  // DURADUD.NEW a second name of DURADUD.OLD, the legacy file
  exchanged,
  shared_names,  // DURADUD.NEW one file with DURADUD.DAT or DURADUD.OLD
};

// A short name of each state, for machines and tests: "backup-made", for one.
const char* state_name(State state);

// What a file holds, as the run reads it.
enum class Holds {
  nothing,          // no entry of that name
  legacy_record,    // at least a legacy record's bytes, which do not start an upgraded record
  upgraded_record,  // starts with an upgraded record (the six fixed bytes)
  too_short,        // fewer bytes than either record
  unreadable,       // a regular file that cannot be read
  link,             // a symbolic link (DURADUD.NEW and DURADUD.OLD are never followed)
  not_a_file,       // a directory, a FIFO, a device
};

struct FileFacts {
  platform::Look look;
  Holds holds = Holds::nothing;
  // Another user's file, or open to users whom the data file is not (compared with DURADUD.DAT,
  // or without one with DURADUD.OLD, whose owner must then own the directory or run the run).
  bool belongs_elsewhere = false;
};

struct DirectoryState {
  State state = State::no_data_file;
  FileFacts data;
  FileFacts fresh;
  FileFacts backup;
  bool data_is_backup = false;              // DURADUD.DAT and DURADUD.OLD are one file
  bool data_is_fresh = false;               // DURADUD.DAT and DURADUD.NEW are one file
  bool fresh_is_backup = false;             // DURADUD.NEW and DURADUD.OLD are one file
  bool fresh_is_upgrade_of_backup = false;  // DURADUD.NEW is exactly the upgrade of DURADUD.OLD
  bool data_is_upgrade_of_backup = false;   // DURADUD.DAT is exactly the upgrade of DURADUD.OLD
  bool backup_holds_data_record = false;    // two files, and DURADUD.OLD holds DURADUD.DAT's record
};

// Looks at the files names stands for, in the current directory.
DirectoryState look_at_files(const platform::RunNames& names);

}  // namespace upgrade
