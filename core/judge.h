#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "core/files.h"
#include "core/looking.h"
#include "core/steps.h"
#include "records/record_image.h"

namespace upgrade {

// The judge of a directory: from DURADUD.DAT, DURADUD.NEW and DURADUD.OLD as they are, seen
// without changing anything, what a run would do there. It answers once for everyone who asks:
// the run acts on its verdict (and makes sure again through the files it claims), duradud-show
// --status prints it, and both tell a record's layout as duradud-show does.
//
// A run that stops between making the backup and putting the new file in place leaves
// DURADUD.NEW the exact upgrade of DURADUD.OLD's record, and DURADUD.DAT a second name of
// DURADUD.OLD, or (where the backup was made by renaming) no DURADUD.DAT. Those two states are
// unambiguous, and a run finishes them. Where DURADUD.DAT is another file by then, it is the
// application's, which may have saved its whole data there since: only the operator can tell
// which record is the newer one. Files of another user, or open to more users than the data
// file, are never taken for what a run left, since anyone may plant them in a shared directory.
// Nor is a directory called upgraded while another name may hold the application's newest
// save: a record in a DURADUD.NEW of its own, or a DURADUD.OLD written after DURADUD.DAT.
//
// Beside the state, the verdict: each check the run makes before it changes anything (the
// rights to the files and the directory, DOS's read-only rule, the kinds of the entries, twins,
// links, other users' files, the record's layout), in the run's order, and the first that
// stops it, with the location the run reports and the error.
enum class State : std::uint8_t {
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
  // DURADUD.DAT holds an upgraded record, and DURADUD.NEW, a file of its own, another record:
  // a save the application made while a run worked may be there alone
  save_in_new,
  // DURADUD.DAT holds an upgraded record, and DURADUD.OLD was written after it: a save the
  // application made into the legacy file while a run worked may be there alone
  save_in_backup,
  // The way back, stopped: DURADUD.UPG is the upgraded file's name of its own, and
  // DURADUD.DAT still a second name of it (undo_linked) or free (undo_name_free); or
  // DURADUD.DAT is the legacy file's again, and DURADUD.OLD the upgraded file's
  // (undo_exchanged).
  undo_linked,
  undo_name_free,
  undo_exchanged,
  // a run is what comes next, but a cause in the directory stops it before it changes anything
  blocked,
};

// Whether each row of a table stands at the index of its enumerator, so that a row is found by
// its enumerator alone.
template <typename Rows, typename Key>
constexpr bool in_order(const Rows& rows, Key key) {
  for (std::size_t index = 0; index < rows.size(); ++index) {
    if (static_cast<std::size_t>(key(rows[index])) != index) {
      return false;
    }
  }
  return true;
}

// The rows of the manual's recovery table that describe a state, as their "Stopped at" names
// them.
inline constexpr auto killed_between_backup_and_rename_row =
    cite("killed between ", Step::make_backup, " and ", Step::put_in_place);
inline constexpr auto saved_since_row = cite(Step::refuse_saved_since);
inline constexpr auto planted_row = cite(Step::refuse_foreign_files);
inline constexpr auto exchanged_row = cite(Step::remove_second_name, ", or killed between ",
                                           Step::put_in_place, " and ", Step::remove_second_name);
inline constexpr auto completed_row =
    cite(WholeStep{Step::write_complete_line_end}, " or a break after the answer");
inline constexpr auto put_back_row = cite(Step::put_back_after_a_save);
inline constexpr auto saved_into_legacy_file_row =
    cite(Step::check_unchanged, " or ", Step::finish_check_unchanged);
inline constexpr auto undo_linked_row =
    cite(Step::undo_put_back, ", or killed between ", Step::undo_keep_upgraded_file, " and ",
         Step::undo_put_back);
inline constexpr auto undo_exchanged_row =
    cite(Step::undo_rename_to_kept, " or ", Step::undo_remove_second_name, ", or killed between ",
         Step::undo_put_back, " and ", Step::undo_rename_to_kept);

// One row a state: its name for machines and tests, its words for the operator, whether the
// operator must act (otherwise nothing is left to do, or a run is the next step), and the row of
// the manual's recovery table that describes it, if any.
struct StateRow {
  State state;
  const char* name;
  const char* words;
  bool operator_acts;
  const char* recovery_row;
};

// Every state, in the order of State: what duradud-show --status prints, and what the manual's
// and the man page's lists of states are checked against.
inline constexpr std::array<StateRow, 17> state_rows{{
    {State::no_data_file, "no-data-file", "there is no DURADUD.DAT here", true, nullptr},
    {State::ready, "ready", "DURADUD.DAT holds a legacy record, which a run upgrades", false,
     nullptr},
    {State::upgraded, "upgraded",
     "DURADUD.DAT holds an upgraded record, which is never upgraded again", false, nullptr},
    {State::not_a_record, "not-a-record", "DURADUD.DAT holds no record that the upgrade can read",
     true, nullptr},
    {State::backup_made, "backup-made",
     "stopped between making the backup and putting the new file in place", false,
     killed_between_backup_and_rename_row.data()},
    {State::name_free, "name-free",
     "stopped between making the backup and putting the new file in place, with no "
     "DURADUD.DAT",
     false, killed_between_backup_and_rename_row.data()},
    {State::saved_since, "saved-since",
     "stopped between making the backup and putting the new file in place, and DURADUD.DAT is "
     "another file since: the application may have saved its data there",
     true, saved_since_row.data()},
    {State::foreign_files, "foreign-files",
     "DURADUD.NEW and DURADUD.OLD are what a stopped run leaves, but another user's, or open to "
     "more users than the data file",
     true, planted_row.data()},
    {State::backup_is_data_file, "backup-is-data-file",
     "DURADUD.DAT and DURADUD.OLD are one file, and DURADUD.NEW is not its upgrade: the "
     "application saved into the data file after the backup was made",
     true, nullptr},
    {State::exchanged, "exchanged",
     "stopped once the new file was in place, with DURADUD.NEW a second name of DURADUD.OLD", false,
     exchanged_row.data()},
    {State::shared_names, "shared-names",
     "DURADUD.NEW is one file with DURADUD.DAT or DURADUD.OLD, which a run refuses", true, nullptr},
    {State::save_in_new, "save-in-new",
     "DURADUD.DAT holds an upgraded record, but DURADUD.NEW holds another record of its own, "
     "which may be the application's newest save",
     true, put_back_row.data()},
    {State::save_in_backup, "save-in-backup",
     "DURADUD.DAT holds an upgraded record, but DURADUD.OLD was written after it: the "
     "application's newest save may be there alone",
     true, saved_into_legacy_file_row.data()},
    {State::undo_linked, "undo-linked",
     "a stopped way back made DURADUD.UPG a second name of the upgraded DURADUD.DAT, and "
     "DURADUD.OLD is the legacy file still",
     false, undo_linked_row.data()},
    {State::undo_name_free, "undo-name-free",
     "a stopped way back kept the upgraded file as DURADUD.UPG, and DURADUD.OLD, the legacy "
     "file, has yet to take the free name DURADUD.DAT",
     false, undo_linked_row.data()},
    {State::undo_exchanged, "undo-exchanged",
     "a stopped way back gave the legacy file the name DURADUD.DAT, and DURADUD.OLD is the "
     "upgraded file, still to be kept as DURADUD.UPG",
     false, undo_exchanged_row.data()},
    {State::blocked, "blocked", "a run would stop before it changes anything", true, nullptr},
}};

static_assert(in_order(state_rows, [](const StateRow& row) { return row.state; }),
              "one row a state, in the order of State");

const StateRow& row_of(State state);
// A short name of each state, for machines and tests: "backup-made", for one.
const char* state_name(State state);

// What a file holds, as the run reads it.
enum class Holds : std::uint8_t {
  nothing,          // no entry of that name
  legacy_record,    // a legacy record
  upgraded_record,  // starts with an upgraded record (the six fixed bytes)
  too_short,        // fewer bytes than either record
  // as long as a legacy record, but a text's length byte claims more than its field holds,
  // which no version writes: no record of either layout
  overlong_text,
  unreadable,  // a regular file that cannot be read
  link,        // a symbolic link (DURADUD.NEW and DURADUD.OLD are never followed)
  not_a_file,  // a directory, a FIFO, a device
};

struct FileFacts {
  platform::Look look;
  Holds holds = Holds::nothing;
  // Another user's file, or open to users whom the data file is not (compared with DURADUD.DAT,
  // or without one with DURADUD.OLD, whose owner must then own the directory or run the run).
  bool belongs_elsewhere = false;
};

// What a run does in the directory.
enum class Run : std::uint8_t {
  upgrade,              // upgrades DURADUD.DAT
  finish,               // finishes a stopped run's rotation: DURADUD.NEW takes DURADUD.DAT's place
  drop_second_name,     // finishes a stopped run's exchange: the name DURADUD.NEW goes
  stop,                 // stops with an error at a location, before it changes anything
  no_usable_data_file,  // says "Run this in the same dir as DURADUD.DAT", and ends with 1
  // The way back (duradud-upgrade --undo):
  go_back,            // keeps the upgraded file as DURADUD.UPG, and DURADUD.OLD becomes DURADUD.DAT
  finish_going_back,  // finishes what a stopped way back left
};

// Which of the directory's entries a cause is in.
enum class Entry : std::uint8_t { none, data, new_file, backup, kept, directory };

// The checks a run makes before it changes anything, in the order it makes them; each that
// stops a run is a cause, with words for the operator and what removes it.
enum class Check : std::uint8_t {
  none,
  saved_since,           // the state saved-since
  foreign_files,         // the state foreign-files
  twin_names,            // another entry spells DURADUD.DAT
  legacy_file_missing,   // the file to read the legacy record from is missing
  legacy_not_a_file,     // it is no regular file, or a link to none
  legacy_unreadable,     // it cannot be opened to read
  legacy_read_only,      // its owner-write bit (DOS's read-only) is clear
  legacy_not_writable,   // this user may not write it: another user's, a read-only file system
  shared_names,          // two of the names are one file
  linked_data_file,      // DURADUD.DAT is a symbolic link
  record_too_short,      // fewer bytes than a legacy record
  record_upgraded,       // an upgraded record
  record_overlong_text,  // a text's length byte claims more than its field holds
  directory_not_writable,
  new_file_not_a_file,  // DURADUD.NEW is a directory, a FIFO, a device or a link
  new_file_read_only,   // a leftover DURADUD.NEW, read-only
  new_file_kept,        // another user's DURADUD.NEW in a sticky directory
  backup_read_only,     // an older DURADUD.OLD, read-only, which the run deletes
  backup_kept,          // another user's DURADUD.OLD in a sticky directory
  backup_not_a_file,    // an older DURADUD.OLD that does not open as a file, which takes the name
  backup_twin,          // two entries spell DURADUD.OLD
  data_kept,            // another user's DURADUD.DAT in a sticky directory: it cannot be renamed
  fixed_in_place,       // an entry the run deletes, links or renames is immutable or append-only
  rights_not_kept,      // the new file would be this user's, and no list could keep every access
  // The way back's own:
  stopped_undo,      // what a stopped way back left, which only the way back finishes
  nothing_to_undo,   // DURADUD.DAT holds no upgraded record
  no_legacy_backup,  // DURADUD.OLD is missing, or holds no legacy record
  backup_newer,      // DURADUD.OLD was written after DURADUD.DAT
  new_file_present,  // a DURADUD.NEW, which may hold a save
  kept_name_taken,   // DURADUD.UPG is there already
  kept_twin,         // two entries spell DURADUD.UPG
  stopped_upgrade,   // what a stopped upgrade left, which the upgrade finishes
};

// What removes a cause, in the system's own command.
enum class Remedy : std::uint8_t {
  none,
  make_writable,  // chmod u+w FILE (attrib -r FILE)
};

struct CheckRow {
  Check check;
  const char* name;
  // The cause, after the entry's name where it is in one ("DURADUD.OLD" then these words).
  const char* words;
  Remedy remedy;
};

inline constexpr std::array<CheckRow, 33> check_rows{{
    {Check::none, "none", "", Remedy::none},
    {Check::saved_since, "saved-since",
     "DURADUD.DAT is another file since a stopped run made its backup, with another record",
     Remedy::none},
    {Check::foreign_files, "foreign-files",
     "DURADUD.NEW and DURADUD.OLD are what a stopped run leaves, but another user's, or open to "
     "more users than DURADUD.DAT",
     Remedy::none},
    {Check::twin_names, "twin-names", "two entries spell DURADUD.DAT in different cases",
     Remedy::none},
    {Check::legacy_file_missing, "no-data-file", " is missing", Remedy::none},
    {Check::legacy_not_a_file, "not-a-file",
     " is not a regular file (a directory, a FIFO, a device or a broken link)", Remedy::none},
    {Check::legacy_unreadable, "unreadable", " cannot be opened to read by this user",
     Remedy::none},
    {Check::legacy_read_only, "read-only",
     " is read-only: its owner-write permission bit is clear, and the upgrade never writes, "
     "replaces or deletes a read-only file",
     Remedy::make_writable},
    {Check::legacy_not_writable, "not-writable",
     " may not be written by this user (another user's file, or a read-only file system)",
     Remedy::none},
    {Check::shared_names, "shared-names",
     "two of DURADUD.DAT, DURADUD.NEW and DURADUD.OLD are one file", Remedy::none},
    {Check::linked_data_file, "linked-data-file", " is a symbolic link", Remedy::none},
    {Check::record_too_short, "too-short", " holds fewer than the 6260 bytes of a legacy record",
     Remedy::none},
    {Check::record_upgraded, "upgraded", " already holds an upgraded record", Remedy::none},
    {Check::record_overlong_text, "overlong-text",
     " holds no legacy record: a text's length byte claims more than its field holds, which no "
     "version writes",
     Remedy::none},
    {Check::directory_not_writable, "directory-not-writable",
     "this user may not make, rename or delete files in this directory", Remedy::none},
    {Check::new_file_not_a_file, "new-not-a-file",
     " is a directory, a FIFO, a device or a symbolic link, which a run never deletes",
     Remedy::none},
    {Check::new_file_read_only, "new-read-only",
     " is read-only, and a run deletes it to make its new file", Remedy::make_writable},
    {Check::new_file_kept, "new-kept",
     " is another user's, and the directory's sticky bit keeps it from this user", Remedy::none},
    {Check::backup_read_only, "old-read-only",
     " is an older backup, which a run deletes, and read-only", Remedy::make_writable},
    {Check::backup_kept, "old-kept",
     " is another user's, and the directory's sticky bit keeps it from this user", Remedy::none},
    {Check::backup_not_a_file, "old-not-a-file",
     " takes the backup's name, and is no file that a run deletes (a directory, a FIFO, a "
     "device, a broken link or a file this user cannot read)",
     Remedy::none},
    {Check::backup_twin, "old-twin-names", "two entries spell DURADUD.OLD in different cases",
     Remedy::none},
    {Check::data_kept, "data-kept",
     " is another user's, and the directory's sticky bit keeps a run from renaming it",
     Remedy::none},
    {Check::fixed_in_place, "fixed-in-place",
     " is immutable or append-only (chattr +i or +a), which keeps everyone, root included, "
     "from deleting, linking or renaming it",
     Remedy::none},
    {Check::rights_not_kept, "rights-not-kept",
     "a run by this user would make the new DURADUD.DAT this user's, and no access control list "
     "could give every user the access it has to DURADUD.DAT",
     Remedy::none},
    {Check::stopped_undo, "stopped-undo",
     "a stopped way back left these files, which only duradud-upgrade --undo finishes",
     Remedy::none},
    {Check::nothing_to_undo, "nothing-to-undo",
     "DURADUD.DAT holds no upgraded record: there is nothing to go back from", Remedy::none},
    {Check::no_legacy_backup, "no-legacy-backup", " is missing, or holds no legacy record",
     Remedy::none},
    {Check::backup_newer, "old-newer",
     " was written after DURADUD.DAT: the application's newest save may be there", Remedy::none},
    {Check::new_file_present, "new-present", " is there, and may hold a save of its own",
     Remedy::none},
    {Check::kept_name_taken, "upg-taken",
     " is there already: the way back keeps the upgraded file by that name, and never replaces "
     "a file",
     Remedy::none},
    {Check::kept_twin, "upg-twin-names", "two entries spell DURADUD.UPG in different cases",
     Remedy::none},
    {Check::stopped_upgrade, "stopped-upgrade",
     "a stopped upgrade left these files: duradud-upgrade finishes it first", Remedy::none},
}};

static_assert(in_order(check_rows, [](const CheckRow& row) { return row.check; }),
              "one row a check, in the order of Check");

const CheckRow& row_of(Check check);

// What a run would do, and where it would stop.
struct Verdict {
  Run run = Run::upgrade;
  Check cause = Check::none;  // the first check that stops it
  Entry entry = Entry::none;  // the entry the cause is in
  Step stop{};                // the step a stopping run reports, as it reports it
  platform::DosError error{0};
  Cause reported_cause = Cause::as_the_row_says;  // which of the step's causes it reports
  // The run's own read of the claimed file makes this check before anything changes, and it,
  // not the look, is what the run goes by: the application may be saving the file meanwhile.
  bool checked_on_the_claim = false;
};

struct DirectoryState {
  State state = State::no_data_file;
  // The state told from what the files hold alone: where the state is blocked, the one a run
  // would have taken on.
  State files_state = State::no_data_file;
  Verdict verdict;
  FileFacts data;
  FileFacts new_file;
  FileFacts backup;
  FileFacts kept;  // DURADUD.UPG, the upgraded file as the way back keeps it
  platform::DirectoryLook directory;
  bool data_is_backup = false;                 // DURADUD.DAT and DURADUD.OLD are one file
  bool data_is_new_file = false;               // DURADUD.DAT and DURADUD.NEW are one file
  bool new_file_is_backup = false;             // DURADUD.NEW and DURADUD.OLD are one file
  bool new_file_is_upgrade_of_backup = false;  // DURADUD.NEW is exactly the upgrade of DURADUD.OLD
  bool data_is_upgrade_of_backup = false;      // DURADUD.DAT is exactly the upgrade of DURADUD.OLD
  bool backup_holds_data_record = false;  // two files, and DURADUD.OLD holds DURADUD.DAT's record
  bool backup_newer = false;              // DURADUD.OLD was written after DURADUD.DAT
  bool data_is_kept = false;              // DURADUD.DAT and DURADUD.UPG are one file
  bool backup_is_kept = false;            // DURADUD.OLD and DURADUD.UPG are one file
  bool kept_is_upgrade_of_data = false;   // DURADUD.UPG is exactly the upgrade of DURADUD.DAT
  // What duradud-upgrade --undo would do: go back, finish a stopped way back, or stop.
  Verdict way_back;
  std::optional<records::OverlongText> overlong;  // DURADUD.DAT's first overlong text
};

// The spelling of the entry in names, or nullptr for none or the directory.
const char* name_of(const platform::RunNames& names, Entry entry);

// Judges the files names stands for, in the current directory. Whether the new file could keep
// every user's access to the data file is asked only where look_at_rights says so: it opens the
// data file once more, and the run's claim asks it itself before anything changes.
DirectoryState judge(const platform::RunNames& names, bool look_at_rights = false);

}  // namespace upgrade
