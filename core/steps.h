#pragma once

// The steps of a run: every operation that can stop it, each with the location its failure
// report gives and the words of the note that tells the operator why. This table is the one
// place a step's identity is stated: the run, the rotation, the notes, duradud-show --status
// and the documents' checks all take it from here.
//
// Operators, their notes and the documentation rely on the numbers: a location keeps its
// number while its operation keeps its meaning, and a new or changed operation takes a number
// never given before. Step 9, the conversion of the record, cannot fail and has none.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>

namespace upgrade {

// Which checked operation failed: the step of the run, and which of its operations. The
// failure report gives it as "SSSS:OOOO", in hexadecimal.
struct Location {
  std::uint16_t step;
  std::uint16_t operation;
};

constexpr bool operator==(Location a, Location b) {
  return a.step == b.step && a.operation == b.operation;
}

// In the order of the table below, which is the order of the locations.
enum class Step : std::uint8_t {
  write_warning_line_1,
  write_warning_line_2,
  write_warning_line_3,
  write_warning_line_4,
  write_warning_line_5,
  write_warning_line_6,
  write_prompt,
  read_key,
  show_answer,
  lock_directory,
  refuse_saved_since,
  refuse_foreign_files,
  refuse_stopped_undo,
  write_not_here_line_end,
  write_not_here_message,
  claim_data_file,
  check_distinct,
  refuse_twin,
  check_rotatable,
  open_data_file,
  check_rights,
  create_new_file,
  give_rights,
  read_record,
  refuse_upgraded,
  refuse_overlong_text,
  write_new_record,
  sync_new_file,
  close_new_file,
  close_data_file,
  close_old_backup,
  remove_old_backup,
  check_claim_before_backup,
  make_backup,
  put_in_place,
  sync_directory,
  check_unchanged,
  put_back_after_a_save,
  remove_second_name,
  check_new_file_unchanged,
  check_backup_keeps_legacy,
  write_complete_line_end,
  write_complete,
  write_last_line_end,
  finish_open_legacy_file,
  finish_claim_legacy_file,
  check_backup,
  finish_read_legacy_record,
  open_new_file,
  check_new_file_entry,
  check_new_record,
  finish_close_legacy_file,
  finish_put_in_place,
  finish_sync_directory,
  finish_check_unchanged,
  read_new_file,
  finish_check_new_file_unchanged,
  // The way back.
  refuse_nothing_to_undo,
  refuse_no_legacy_backup,
  refuse_backup_newer,
  refuse_new_file_present,
  refuse_kept_name_taken,
  refuse_undo_entry,
  refuse_stopped_upgrade,
  undo_open_upgraded_file,
  undo_claim_upgraded_file,
  undo_check_files,
  undo_read_upgraded_record,
  undo_open_legacy_file,
  undo_read_legacy_file,
  undo_check_legacy_record,
  undo_check_claim,
  undo_keep_upgraded_file,
  undo_put_back,
  undo_put_back_after_a_save,
  undo_check_kept_file,
  undo_remove_second_name,
  undo_sync_directory,
  undo_check_unchanged,
  undo_check_legacy_unchanged,
  undo_close_upgraded_file,
  undo_give_back_to_writer,
  undo_rename_to_kept,
  write_undo_line_1,
  write_undo_line_2,
  write_undo_line_3,
  write_undo_prompt,
  write_undone_line_end,
  write_undone,
  write_undone_last_line_end,
};

struct StepRow {
  Step step;
  Location location;
  // What failed, in the operator's words; none for the dialogue's own writes and reads, where
  // the screen itself is what failed.
  const char* operation;
  // Why the step refused where no system call failed (a rule of the program's own), or what
  // another program does with the file where the system's words for a lock say less.
  const char* refusal = nullptr;
  // The step it is when it finishes a stopped run's rotation, where that has a location of its
  // own.
  std::optional<Step> when_resumed = std::nullopt;
};

namespace step_rows {

constexpr Location at(std::uint16_t step, std::uint16_t operation) { return {step, operation}; }

using enum Step;
constexpr std::nullptr_t no_refusal = nullptr;

// One row for each step, in the order of their locations.
inline constexpr std::array rows{
    // The dialogue.
    StepRow{write_warning_line_1, at(0x0001, 0x0001), nullptr},
    StepRow{write_warning_line_2, at(0x0001, 0x0002), nullptr},
    StepRow{write_warning_line_3, at(0x0001, 0x0003), nullptr},
    StepRow{write_warning_line_4, at(0x0001, 0x0004), nullptr},
    StepRow{write_warning_line_5, at(0x0001, 0x0005), nullptr},
    StepRow{write_warning_line_6, at(0x0001, 0x0006), nullptr},
    StepRow{write_prompt, at(0x0002, 0x0001), nullptr},
    StepRow{read_key, at(0x0003, 0x0001), nullptr},
    StepRow{show_answer, at(0x0004, 0x0001), nullptr},

    // The look at the files, and the claim.
    StepRow{lock_directory, at(0x0005, 0x0001), "cannot lock this directory for the run",
            "another run is working here"},
    // A stopped run's new file beside a data file that is another file since, with another
    // record.
    StepRow{refuse_saved_since, at(0x0005, 0x0002), "stopped before changing anything",
            "DURADUD.DAT is another file since a stopped run made its backup, with another "
            "record"},
    // What a stopped run leaves, but of another user or open to more users than the data file.
    StepRow{refuse_foreign_files, at(0x0005, 0x0003), "stopped before changing anything",
            "DURADUD.NEW and DURADUD.OLD are what a stopped run leaves, but another user's, or "
            "open to more users than DURADUD.DAT"},
    // Files a stopped way back left, which only the way back finishes.
    StepRow{refuse_stopped_undo, at(0x0005, 0x0004), "stopped before changing anything",
            "a stopped way back left these files: duradud-upgrade --undo finishes it"},
    StepRow{write_not_here_line_end, at(0x0006, 0x0001), nullptr},
    StepRow{write_not_here_message, at(0x0006, 0x0002), nullptr},
    StepRow{claim_data_file, at(0x0006, 0x0003), "cannot claim DURADUD.DAT for the run",
            "another run holds it, or another program has it open to write",
            finish_claim_legacy_file},
    StepRow{check_distinct, at(0x0006, 0x0004), "stopped before changing anything",
            "two of DURADUD.DAT, DURADUD.NEW and DURADUD.OLD are one file"},
    StepRow{refuse_twin, at(0x0006, 0x0005), "stopped before changing anything",
            "another entry spells DURADUD.DAT in another case"},
    StepRow{check_rotatable, at(0x0006, 0x0006), "stopped before changing anything",
            "DURADUD.DAT is a symbolic link, or has a file mounted over it"},
    // The open of the data file itself, before the claim: another process keeps it to itself.
    StepRow{open_data_file, at(0x0006, 0x0007), "cannot open DURADUD.DAT",
            "another program keeps it to itself", finish_open_legacy_file},
    // A new file of another owner or group than the data file's that could not give every user
    // the access the data file gives.
    StepRow{check_rights, at(0x0006, 0x0008), "stopped before changing anything",
            "the new DURADUD.DAT would be this user's, and no access control list could give "
            "every user the access it has to DURADUD.DAT"},

    // The new file, and the backup.
    StepRow{create_new_file, at(0x0007, 0x0001), "cannot create DURADUD.NEW",
            "the DURADUD.NEW there is read-only, or no regular file (a directory, a FIFO, a "
            "device or a symbolic link), which the run never replaces"},
    StepRow{give_rights, at(0x0007, 0x0003), "stopped before writing DURADUD.NEW",
            "it could not be given the owner of DURADUD.DAT, nor an access control list that "
            "gives every user the access it has to DURADUD.DAT"},
    StepRow{read_record, at(0x0008, 0x0001), "cannot read the legacy record from DURADUD.DAT",
            "it holds fewer than 6260 bytes", finish_read_legacy_record},
    StepRow{refuse_upgraded, at(0x0008, 0x0002), "stopped before changing DURADUD.DAT",
            "it already holds an upgraded record"},
    // A text's length byte claims more than its field holds: no record of either layout.
    StepRow{refuse_overlong_text, at(0x0008, 0x0003), "stopped before changing DURADUD.DAT",
            "it holds no record of either layout: a text's length byte claims more than its "
            "field holds"},
    StepRow{write_new_record, at(0x000A, 0x0001), "cannot write the new record to DURADUD.NEW",
            "the disk, or the user's quota, is full"},
    StepRow{sync_new_file, at(0x000B, 0x0001), "cannot force DURADUD.NEW to the disk"},
    StepRow{close_new_file, at(0x000B, 0x0002), "cannot close DURADUD.NEW"},
    StepRow{close_data_file, at(0x000B, 0x0003), "cannot close DURADUD.DAT", no_refusal,
            finish_close_legacy_file},
    StepRow{close_old_backup, at(0x000C, 0x0001), "cannot close the old DURADUD.OLD"},
    StepRow{remove_old_backup, at(0x000C, 0x0002), "cannot delete the old DURADUD.OLD",
            "it is read-only: its owner-write permission bit is clear, and the upgrade never "
            "deletes a read-only file"},
    StepRow{check_claim_before_backup, at(0x000D, 0x0001), "stopped before making the backup",
            "another program opened DURADUD.DAT during the run"},
    StepRow{make_backup, at(0x000D, 0x0002), "cannot make DURADUD.OLD the backup of DURADUD.DAT",
            "the name DURADUD.OLD is taken"},

    // The names changed.
    StepRow{put_in_place, at(0x000E, 0x0001), "cannot rename DURADUD.NEW to DURADUD.DAT",
            "DURADUD.DAT names another file by now", finish_put_in_place},
    StepRow{sync_directory, at(0x000E, 0x0002),
            "cannot force the directory, with the new names, to the disk", no_refusal,
            finish_sync_directory},
    StepRow{check_unchanged, at(0x000E, 0x0003), "stopped once the names changed",
            "another program changed the legacy file meanwhile: it is DURADUD.DAT again, with "
            "what was saved (where names cannot be exchanged, the upgrade stays, and the save "
            "is in DURADUD.OLD alone)",
            finish_check_unchanged},
    // A save renamed over the data file while the names changed, put back in its place.
    StepRow{put_back_after_a_save, at(0x000E, 0x0004), "stopped once the names changed",
            "another program renamed a file of its own over DURADUD.DAT meanwhile: it is "
            "DURADUD.DAT again"},
    // The legacy file's second name, DURADUD.NEW once the names are exchanged, removed.
    StepRow{remove_second_name, at(0x000E, 0x0005),
            "cannot delete DURADUD.NEW, the legacy file's second name"},
    // The new file, once in place, found saved over by the application.
    StepRow{check_new_file_unchanged, at(0x000E, 0x0006), "stopped once the names changed",
            "another program saved over the new DURADUD.DAT meanwhile: it holds that save, and "
            "DURADUD.OLD the legacy file",
            finish_check_new_file_unchanged},
    // Before a name of the legacy file is deleted: the backup must name it, and not be its last
    // name.
    StepRow{check_backup_keeps_legacy, at(0x000E, 0x0007),
            "stopped before deleting a name of the legacy file",
            "DURADUD.OLD no longer names the legacy file, or is its last name: nothing was "
            "deleted, and where DURADUD.DAT is the new record, DURADUD.NEW is the legacy "
            "file's last name"},

    // The last lines.
    StepRow{write_complete_line_end, at(0x000F, 0x0001), nullptr},
    StepRow{write_complete, at(0x000F, 0x0002), nullptr},
    StepRow{write_last_line_end, at(0x000F, 0x0003), nullptr},

    // Finishing what a stopped run left: the legacy file under the data file's name or, where
    // its name is free, under the backup's.
    StepRow{finish_open_legacy_file, at(0x0010, 0x0001),
            "cannot open the legacy file to finish the stopped run",
            "it is read-only, or no regular file, which the upgrade never takes on"},
    StepRow{finish_claim_legacy_file, at(0x0010, 0x0002),
            "cannot claim the legacy file to finish the stopped run",
            "another run holds it, or another program has it open to write"},
    StepRow{check_backup, at(0x0010, 0x0003), "stopped before finishing the stopped run",
            "DURADUD.OLD changed since the run looked at it"},
    StepRow{finish_read_legacy_record, at(0x0010, 0x0004),
            "cannot read the legacy record from DURADUD.OLD", "it holds fewer than 6260 bytes"},
    StepRow{open_new_file, at(0x0010, 0x0005), "cannot open DURADUD.NEW to finish the stopped run"},
    StepRow{check_new_file_entry, at(0x0010, 0x0006), "stopped before finishing the stopped run",
            "DURADUD.NEW changed since the run looked at it"},
    StepRow{check_new_record, at(0x0010, 0x0007), "stopped before finishing the stopped run",
            "DURADUD.NEW is no longer the upgrade of DURADUD.OLD"},
    StepRow{finish_close_legacy_file, at(0x0010, 0x0008), "cannot close the legacy file"},
    StepRow{finish_put_in_place, at(0x0010, 0x0009), "cannot rename DURADUD.NEW to DURADUD.DAT",
            "DURADUD.DAT names another file by now"},
    StepRow{finish_sync_directory, at(0x0010, 0x000A),
            "cannot force the directory, with the new names, to the disk"},
    StepRow{finish_check_unchanged, at(0x0010, 0x000B), "stopped once the names changed",
            "another program changed the legacy file meanwhile: it is DURADUD.DAT again, with "
            "what was saved (where names cannot be exchanged, the upgrade stays, and the save "
            "is in DURADUD.OLD alone)"},
    StepRow{read_new_file, at(0x0010, 0x000C), "cannot read DURADUD.NEW to finish the stopped run"},
    StepRow{finish_check_new_file_unchanged, at(0x0010, 0x000D), "stopped once the names changed",
            "another program saved over the new DURADUD.DAT meanwhile: it holds that save, and "
            "DURADUD.OLD the legacy file"},

    // The way back (duradud-upgrade --undo): what stops it before it changes anything.
    StepRow{refuse_nothing_to_undo, at(0x0011, 0x0001), "stopped before changing anything",
            "DURADUD.DAT holds no upgraded record: there is nothing to go back from"},
    StepRow{refuse_no_legacy_backup, at(0x0011, 0x0002), "stopped before changing anything",
            "DURADUD.OLD is missing, or holds no legacy record"},
    StepRow{refuse_backup_newer, at(0x0011, 0x0003), "stopped before changing anything",
            "DURADUD.OLD was written after DURADUD.DAT: the application's newest save may be "
            "there"},
    StepRow{refuse_new_file_present, at(0x0011, 0x0004), "stopped before changing anything",
            "DURADUD.NEW is there, and may hold a save of its own"},
    StepRow{refuse_kept_name_taken, at(0x0011, 0x0005), "stopped before changing anything",
            "the name DURADUD.UPG is taken"},
    StepRow{refuse_undo_entry, at(0x0011, 0x0006), "stopped before changing anything",
            "a file the way back renames is read-only, a link, another user's, fixed in place "
            "or spelled twice"},
    StepRow{refuse_stopped_upgrade, at(0x0011, 0x0007), "stopped before changing anything",
            "a stopped upgrade left these files: duradud-upgrade finishes it first"},

    // The way back's own operations: the upgraded file keeps a name of its own, DURADUD.UPG,
    // and the legacy file takes DURADUD.DAT back.
    StepRow{undo_open_upgraded_file, at(0x0012, 0x0001), "cannot open the upgraded file",
            "it is read-only, or no regular file, which the way back never takes on"},
    StepRow{undo_claim_upgraded_file, at(0x0012, 0x0002),
            "cannot claim the upgraded file for the way back",
            "another run holds it, or another program has it open to write"},
    StepRow{undo_check_files, at(0x0012, 0x0003), "stopped before changing anything",
            "the files changed since the way back looked at them"},
    StepRow{undo_read_upgraded_record, at(0x0012, 0x0004), "cannot read the upgraded record",
            "it holds fewer than 6247 bytes"},
    StepRow{undo_open_legacy_file, at(0x0012, 0x0005), "cannot open the legacy file"},
    StepRow{undo_read_legacy_file, at(0x0012, 0x0006), "cannot read the legacy file"},
    StepRow{undo_check_legacy_record, at(0x0012, 0x0007), "stopped before changing anything",
            "the legacy file holds no legacy record any more"},
    StepRow{undo_check_claim, at(0x0012, 0x0008), "stopped before changing anything",
            "another program opened DURADUD.DAT to write during the way back"},
    StepRow{undo_keep_upgraded_file, at(0x0012, 0x0009),
            "cannot make DURADUD.UPG a name of the upgraded file",
            "the name DURADUD.UPG is taken, or DURADUD.DAT names another file by now"},
    StepRow{undo_put_back, at(0x0012, 0x000A), "cannot give the legacy file the name DURADUD.DAT",
            "DURADUD.DAT names another file by now"},
    StepRow{undo_put_back_after_a_save, at(0x0012, 0x000B), "stopped once the names changed",
            "another program renamed a file of its own over DURADUD.DAT meanwhile: it is "
            "DURADUD.DAT again, and DURADUD.UPG a second name of the upgraded file"},
    StepRow{undo_check_kept_file, at(0x0012, 0x000C),
            "stopped before deleting a name of the upgraded file",
            "DURADUD.UPG no longer names the upgraded file, or is its last name: nothing was "
            "deleted"},
    StepRow{undo_remove_second_name, at(0x0012, 0x000D),
            "cannot delete DURADUD.OLD, the upgraded file's second name"},
    StepRow{undo_sync_directory, at(0x0012, 0x000E),
            "cannot force the directory, with the new names, to the disk"},
    StepRow{undo_check_unchanged, at(0x0012, 0x000F), "stopped once the names changed",
            "another program changed the upgraded file meanwhile: it is DURADUD.UPG, with what "
            "was saved, and DURADUD.DAT is the legacy file"},
    StepRow{undo_check_legacy_unchanged, at(0x0012, 0x0010), "stopped once the names changed",
            "another program saved over DURADUD.DAT once the legacy file had the name: "
            "DURADUD.DAT holds that save, and DURADUD.UPG the upgraded file"},
    StepRow{undo_close_upgraded_file, at(0x0012, 0x0011), "cannot close the upgraded file"},
    // A program opened the upgraded file to write before the legacy file took the data file's
    // name: the upgraded file takes it back, with what the program saves.
    StepRow{undo_give_back_to_writer, at(0x0012, 0x0012), "stopped once the names changed",
            "another program opened DURADUD.DAT to write meanwhile: the upgraded file, with what "
            "it saved, is DURADUD.DAT again, and DURADUD.OLD the legacy file"},
    // Once exchanged, the upgraded file, DURADUD.OLD by then, takes its name of its own.
    StepRow{undo_rename_to_kept, at(0x0012, 0x0013),
            "cannot rename DURADUD.OLD, the upgraded file, to DURADUD.UPG",
            "the name DURADUD.UPG is taken"},

    // The way back's dialogue, and its last lines.
    StepRow{write_undo_line_1, at(0x0013, 0x0001), nullptr},
    StepRow{write_undo_line_2, at(0x0013, 0x0002), nullptr},
    StepRow{write_undo_line_3, at(0x0013, 0x0003), nullptr},
    StepRow{write_undo_prompt, at(0x0013, 0x0004), nullptr},
    StepRow{write_undone_line_end, at(0x0014, 0x0001), nullptr},
    StepRow{write_undone, at(0x0014, 0x0002), nullptr},
    StepRow{write_undone_last_line_end, at(0x0014, 0x0003), nullptr},
};

constexpr bool rows_follow_the_steps() {
  for (std::size_t index = 0; index < rows.size(); ++index) {
    if (static_cast<std::size_t>(rows[index].step) != index) {
      return false;
    }
  }
  return true;
}

constexpr bool locations_are_distinct() {
  for (std::size_t a = 0; a < rows.size(); ++a) {
    for (std::size_t b = a + 1; b < rows.size(); ++b) {
      if (rows[a].location == rows[b].location) {
        return false;
      }
    }
  }
  return true;
}

// A step taken on from a stopped run reports as one row, never through a chain of them.
constexpr bool resumed_steps_are_final() {
  return std::ranges::none_of(rows, [](const StepRow& row) {
    return row.when_resumed && rows[static_cast<std::size_t>(*row.when_resumed)].when_resumed;
  });
}

static_assert(rows.size() == static_cast<std::size_t>(write_undone_last_line_end) + 1);
static_assert(rows_follow_the_steps(), "one row for each step, in the order of the steps");
static_assert(locations_are_distinct(), "one step for each location");
static_assert(resumed_steps_are_final());

}  // namespace step_rows

// Why a step stopped, where one step can stop for causes that its error number does not tell
// apart: the code that stops says which, from what it found, and the note gives the cause's
// words in place of the row's refusal.
enum class Cause : std::uint8_t {
  as_the_row_says,
  already_upgraded,
  being_written,
  data_file_replaced,
  backup_replaced,
  backup_written_again,
};

struct CauseRow {
  Cause cause;
  Step step;  // the step that finds it
  const char* words;
};

namespace step_rows {

inline constexpr std::array causes{
    CauseRow{Cause::already_upgraded, read_record,
             "it is already upgraded (it holds an upgraded record, which a run never "
             "upgrades again)"},
    CauseRow{Cause::being_written, read_record,
             "another program is writing it: it opened it to write, or changed it, while the run "
             "read it (let the program finish, then run again)"},
    CauseRow{Cause::data_file_replaced, make_backup,
             "another program put a file of its own in DURADUD.DAT's place meanwhile (an "
             "application's save, renamed over it): that file stays DURADUD.DAT, as it left it"},
    CauseRow{Cause::backup_replaced, remove_old_backup,
             "DURADUD.OLD is another file than the one opened to be deleted: a program renamed "
             "or put a file there meanwhile, which stays"},
    CauseRow{Cause::backup_written_again, check_backup_keeps_legacy,
             "DURADUD.OLD was deleted as the new file took DURADUD.DAT's name: the legacy "
             "record is written again, whole, as DURADUD.OLD, and DURADUD.DAT holds the new "
             "record"},
};

constexpr bool causes_follow_their_order() {
  for (std::size_t index = 0; index < causes.size(); ++index) {
    if (static_cast<std::size_t>(causes[index].cause) != index + 1) {
      return false;
    }
  }
  return true;
}

static_assert(causes_follow_their_order(), "one row for each cause, in the order of the causes");

}  // namespace step_rows

constexpr const StepRow& row_of(Step step) {
  return step_rows::rows[static_cast<std::size_t>(step)];
}

// The step as it reports: resumed tells a stopped run's rotation, taken on, from a new one.
constexpr Step as_taken(Step step, bool resumed) {
  return resumed ? row_of(step).when_resumed.value_or(step) : step;
}

constexpr Location location_of(Step step) { return row_of(step).location; }

// Why step stopped, for cause, where no system call failed: the cause's words where the step
// finds it, else the row's refusal (none for a step that only a call can fail).
constexpr const char* reason_of(Step step, Cause cause) {
  for (const CauseRow& row : step_rows::causes) {
    if (row.cause == cause && (row.step == step || as_taken(row.step, true) == step)) {
      return row.words;
    }
  }
  return row_of(step).refusal;
}

// "SSSS:OOOO", as the failure report and the documents write a location; ends with a 0 byte.
using LocationText = std::array<char, 10>;

constexpr LocationText text_of(Location location) {
  LocationText text{};
  constexpr const char* digits = "0123456789ABCDEF";
  for (std::size_t index = 0; index < 4; ++index) {
    const unsigned shift = 4 * (3 - static_cast<unsigned>(index));
    text[index] = digits[(location.step >> shift) & 0xFU];
    text[5 + index] = digits[(location.operation >> shift) & 0xFU];
  }
  text[4] = ':';
  return text;
}

// A step cited by its first half alone, "SSSS": every operation of that step of the run.
struct WholeStep {
  Step step;
};

namespace step_rows {
template <typename Part>
inline constexpr std::size_t length_of = 9;  // a step, as its location
template <>
inline constexpr std::size_t length_of<WholeStep> = 4;
// A literal, less its 0 byte.
template <std::size_t size>
inline constexpr std::size_t length_of<char[size]> = size - 1;  // NOLINT(modernize-avoid-c-arrays)
}  // namespace step_rows

// Words joined at compile time from literals and steps, each step written as its location (or,
// as a WholeStep, its first half), so
// that a text citing a location ("killed between 000D:0002 and 000E:0001") cites the table.
// Ends with a 0 byte: .data() is the text.
template <typename... Parts>
constexpr auto cite(const Parts&... parts) {
  std::array<char, (step_rows::length_of<Parts> + ... + 1)> text{};
  std::size_t at = 0;
  const auto put = [&](const auto& part) {
    using Part = std::remove_cvref_t<decltype(part)>;
    if constexpr (std::is_same_v<Part, Step> || std::is_same_v<Part, WholeStep>) {
      const LocationText location = [&] {
        if constexpr (std::is_same_v<Part, Step>) {
          return text_of(location_of(part));
        } else {
          return text_of(location_of(part.step));
        }
      }();
      for (std::size_t index = 0; index < step_rows::length_of<Part>; ++index) {
        text[at++] = location[index];
      }
    } else {
      for (std::size_t index = 0; part[index] != '\0'; ++index) {
        text[at++] = part[index];
      }
    }
  };
  (put(parts), ...);
  return text;
}

}  // namespace upgrade
