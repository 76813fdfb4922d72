/*
 * Tells the operator what state an upgrade left a directory in, what a run or the way back would
 * do there, and which commands to type next. status() moves into the directory, looks up the
 * names, has them judged, and derives one Advice and three FileLines from the result. These then
 * go to show_text or show_json, which print the same findings in two forms. The derived values
 * hold bare pointers into the RunNames and the DirectoryState, so both must outlive the printing.
 * Commands are only printed here, not run.
 */
#include "show/status.h"

#include <array>
#include <cinttypes>
#include <cstdio>
#include <optional>

#include "core/files.h"
#include "core/judge.h"
#include "core/looking.h"
#include "core/rotation_system.h"
#include "core/steps.h"
#include "show/messages.h"
#include "system/files/reading.h"
#include "text/escaping.h"

namespace show {
namespace {

using upgrade::Check;
using upgrade::DirectoryState;
using upgrade::Entry;
using upgrade::FileFacts;
using upgrade::Holds;
using upgrade::Run;
using upgrade::State;

// The commands the operator types, in the system's own shell.
#ifdef _WIN32
constexpr const char* remove_name = "del";
constexpr const char* make_writable = "attrib -r";
constexpr const char* list_owners = "dir";
// The /a switch also lists hidden and system entries, which a plain dir leaves out.
constexpr const char* list_entry = "dir /a";
// Without /d, cmd.exe changes the directory but stays on the current drive, and the commands after
// it would run in the wrong place.
constexpr const char* change_directory = "cd /d";
// A rename that never replaces a file, and the name it keeps a file by.
constexpr const char* rename_aside = "ren";
constexpr const char* aside_name = "DURADUD.UPK";
#else
constexpr const char* remove_name = "rm";
constexpr const char* make_writable = "chmod u+w";
// The -n switch gives owners as numbers, the same form in which show_file_line prints an owner.
constexpr const char* list_owners = "ls -ln";
// With -d a directory is listed as itself and not by its contents, so this also works where a
// directory has taken a file's name, and for "." itself.
constexpr const char* list_entry = "ls -ld";
constexpr const char* change_directory = "cd";
constexpr const char* rename_aside = "mv -n";
constexpr const char* aside_name = "DURADUD.UPG.KEEP";
#endif
// This project's programs, named as the user reaches them (ShellCommand::program).
constexpr const char* show_program = "duradud-show";
constexpr const char* upgrade_program = "duradud-upgrade";

#ifdef _WIN32
// Macros and not constants, because advice_for joins them to the string literals around them,
// which a const char* cannot do.
#define MOVE_NEW_TEXT "move /y DURADUD.NEW DURADUD.DAT"
// Has no /y, unlike its neighbours: it is offered only where DURADUD.OLD holds nothing, so there
// is no backup to replace.
#define KEEP_NEW_TEXT "move DURADUD.NEW DURADUD.OLD"
#define MOVE_OLD_TEXT "move /y DURADUD.OLD DURADUD.DAT"
#else
#define MOVE_NEW_TEXT "mv DURADUD.NEW DURADUD.DAT"
#define KEEP_NEW_TEXT "mv DURADUD.NEW DURADUD.OLD"
#define MOVE_OLD_TEXT "mv DURADUD.OLD DURADUD.DAT"
#endif

// A command: a verb and up to three names of the directory's files.
struct Command {
  // Null marks an unused slot, which the printers skip.
  const char* verb = nullptr;
  // Borrowed pointers, often into a RunNames spelling, which must stay alive as long as the
  // command. Null entries are left out of the command line.
  std::array<const char*, 3> names{};
};

// What to do in a state: what the commands do, or the one next step where there are none.
struct Advice {
  // Null means there is nothing to advise. Only advice_for_going_back returns that, so its callers
  // must test for it before printing.
  const char* next;
  // Filled from the front: show_advice looks at the first verb alone to decide whether there are
  // any commands.
  std::array<Command, 3> commands{};
};

// Which run a piece of advice is for: the upgrade, or the way back (duradud-upgrade --undo).
enum class Way : std::uint8_t { upgrade, back };

// Where a run would stop before it changes anything: what removes the cause, then the run.
Advice advice_for_cause(const upgrade::Verdict& verdict, const platform::RunNames& names, Way way) {
  // The causes with advice of their own are handled in the switch; the others fall through to the
  // remedy in the cause's table row. Both ways share the causes, and only the wording and the
  // final command differ. Each path returns a non-null next, which show_json relies on.
  const bool back = way == Way::back;
  // May be null where the cause belongs to no single entry. command_line skips a null name, so
  // such a command just loses its argument.
  const char* entry = upgrade::name_of(names, verdict.entry);
  const Command run_again =
      back ? Command{upgrade_program, {"--undo"}} : Command{upgrade_program, {}};
  switch (verdict.cause) {
    case Check::twin_names:
      // The listing takes no names, so it covers the whole directory: the files to choose between
      // are not one entry.
      return {"keep the one that holds the data, and move the other away; to see them",
              {{{list_owners, {}}}}};
    case Check::linked_data_file:
      return {back ? "go back where the file itself is"
                   : "run the upgrade where the file itself is"};
    case Check::directory_not_writable:
      // The point is the directory's own owner and rights, hence "." as the entry: ls -ld prints
      // one line for the directory itself.
      return {back ? "go back as a user who may write this directory (its owner, say); to see "
                     "whose it is"
                   : "run the upgrade as a user who may write this directory (its owner, say); "
                     "to see whose it is",
              {{{list_entry, {"."}}}}};
    case Check::legacy_not_writable:
    case Check::new_file_kept:
    case Check::backup_kept:
    case Check::data_kept:
      return {back ? "go back as the file's owner (or as root); to see whose it is"
                   : "run the upgrade as the file's owner, or have it moved away; to see whose "
                     "it is",
              {{{list_owners, {entry}}}}};
    case Check::new_file_not_a_file:
    case Check::backup_not_a_file:
      return {
          "move it out of the way (it may be someone's), then run the upgrade; to see what "
          "it is",
          {{{list_entry, {entry}}}}};
    case Check::legacy_not_a_file:
      return {"the way back takes on no link and no file of another kind; to see what it is",
              {{{list_entry, {entry}}}}};
    case Check::rights_not_kept:
      return {"run the upgrade as the owner of DURADUD.DAT, or as root"};
    case Check::fixed_in_place:
      // Someone made it so on purpose, to keep it: only the operator may undo that.
      return {back ? "it was marked so to be kept (lsattr -d shows the mark): as root and where "
                     "it may go, clear the mark (chattr -i -a), then go back"
                   : "it was marked so to be kept (lsattr -d shows the mark): move it away, or, "
                     "as root and where it may go, clear the mark (chattr -i -a), then run the "
                     "upgrade"};
    case Check::backup_twin:
    case Check::kept_twin:
      return {"keep the file that is wanted, and move the other away; to see them",
              {{{list_owners, {}}}}};
    default:
      break;
  }
  // Covers the causes without a case above. For a read-only DURADUD.OLD on a POSIX system the
  // commands are "chmod u+w DURADUD.OLD" and then duradud-upgrade, with --undo added on the way
  // back. Their order matters, since the run would stop at the same cause again.
  if (upgrade::row_of(verdict.cause).remedy == upgrade::Remedy::make_writable) {
    return {
        back ? "to remove the cause, then go back" : "to remove the cause, then run the upgrade",
        {{{make_writable, {entry}}, run_again}}};
  }
  return {back ? "remove the cause, then go back" : "remove the cause, then run the upgrade"};
}

// Whether a way back began and did not finish. Pass files_state to see this even where the state
// is blocked; pass state to leave the blocked directories out.
bool stopped_way_back(State state) {
  return state == State::undo_linked || state == State::undo_name_free ||
         state == State::undo_exchanged;
}

// A DURADUD.NEW beside the upgrade that no save can be in: a partial new file, or a copy of the
// upgrade of the backup.
bool new_file_left_over(const DirectoryState& found) {
  // Tests files_state, so a blocked directory counts too. A DURADUD.NEW that is only a second name
  // of the backup is excluded, because it is no file of its own. file_lines uses the same test for
  // its note, which keeps the note and the delete command in agreement.
  return found.files_state == State::upgraded && !found.new_file_is_backup &&
         (found.new_file.holds == Holds::too_short || found.new_file_is_upgrade_of_backup);
}

// What the way back does from an upgraded directory: the command that takes it, what removes the
// cause that would stop it, or nothing where no command helps (the operator must look first).
Advice advice_for_going_back(const DirectoryState& found, const platform::RunNames& names) {
  // The tests run from the plain case to the narrow ones: the way is open, it does not stop, it
  // stops at an entry, or it stops at one of two causes that a command can clear.
  const upgrade::Verdict& way_back = found.way_back;
  if (way_back.run == Run::go_back) {
    return {found.data_is_upgrade_of_backup
                ? "to go back to the legacy file (after the Y; DURADUD.DAT is kept as "
                  "DURADUD.UPG)"
                : "to go back to the legacy file (after the Y; DURADUD.DAT, with the "
                  "application's save since the upgrade, is kept as DURADUD.UPG)",
            {{{upgrade_program, {"--undo"}}}}};
  }
  // A run that neither goes back nor stops needs no extra command here. For a stopped way back,
  // advice_for already gives the command that finishes it.
  if (way_back.run != Run::stop) {
    return {nullptr};
  }
  // Tested before the two causes below, which have no case of their own in advice_for_cause.
  if (way_back.stop == upgrade::Step::refuse_undo_entry) {
    return advice_for_cause(way_back, names, Way::back);
  }
  // Deleting is advised only for a leftover. Any other DURADUD.NEW in the way may hold a save, so
  // it ends at the null below and the operator gets no command to paste.
  if (way_back.cause == Check::new_file_present && new_file_left_over(found)) {
    return {"to delete the leftover DURADUD.NEW, which holds no save, then go back",
            {{{remove_name, {names.new_file.spelling.c_str()}}, {upgrade_program, {"--undo"}}}}};
  }
  // Must come before the next test, which has the same cause but offers a rename. A link, a
  // directory or the like is only listed, for the operator to look at first.
  if (way_back.cause == Check::kept_name_taken &&
      found.kept.look.kind != platform::EntryKind::regular) {
    return {"move it out of the way (it may be someone's), then go back; to see what it is",
            {{{list_entry, {names.kept.spelling.c_str()}}}}};
  }
  // On a POSIX system the first command is "mv -n DURADUD.UPG DURADUD.UPG.KEEP". If that second
  // name is taken too, mv -n leaves both files as they are.
  if (way_back.cause == Check::kept_name_taken) {
    // An earlier way back's file, which may hold a save: kept under another name.
    return {
        "to keep the earlier DURADUD.UPG under another name (never replacing a file), then "
        "go back",
        {{{rename_aside, {names.kept.spelling.c_str(), aside_name}},
          {upgrade_program, {"--undo"}}}}};
  }
  return {nullptr};
}

// Maps the judged state to one next step. The commands point into names, which must outlive the
// result, and next is non-null on every path. The switch has no default, so a compiler that warns
// about unhandled enum values will name a state added later without advice.
Advice advice_for(const DirectoryState& found, const platform::RunNames& names) {
  const char* data = names.data.spelling.c_str();
  const char* new_file = names.new_file.spelling.c_str();
  const char* backup = names.backup.spelling.c_str();
  switch (found.state) {
    case State::no_data_file:
      return {"run the upgrade where DURADUD.DAT is"};
    case State::ready:
      if (found.kept.holds == Holds::upgraded_record) {
        // Where a way back ended: upgrading again is a choice, and leaves DURADUD.UPG alone.
        return {
            "gone back, with the upgraded file kept as DURADUD.UPG; to upgrade again "
            "(DURADUD.UPG stays as it is)",
            {{{upgrade_program, {}}}}};
      }
      return {"to upgrade it", {{{upgrade_program, {}}}}};
    case State::upgraded:
      // --verify is offered only where the comparison is known to hold. Once the application has
      // saved, DURADUD.DAT rightly differs from the upgrade of DURADUD.OLD.
      if (found.data_is_upgrade_of_backup) {
        return {"nothing is left to do; to check that it is exactly the upgrade of DURADUD.OLD",
                {{{show_program, {"--verify"}}}}};
      }
      return {"nothing is left to do"};
    case State::not_a_record:
      return {"to see what it holds", {{{show_program, {data}}}}};
    // Both states are finished by the same plain run, so they share their advice.
    case State::backup_made:
    case State::name_free:
      return {"to finish it (after the Y, the run puts DURADUD.NEW in place)",
              {{{upgrade_program, {}}}}};
    case State::saved_since:
      // Only showing commands are given here, one for each file, since no change can be advised
      // before the operator has compared the records.
      return {
          "which of DURADUD.DAT and DURADUD.OLD holds the newer record cannot be told from "
          "the files; compare them before anything else (the recovery table says what to do "
          "in each case)",
          {{{show_program, {data}}, {show_program, {backup}}}}};
    case State::exchanged:
      return {"to finish it (after the Y, the run deletes the name DURADUD.NEW)",
              {{{upgrade_program, {}}}}};
    case State::foreign_files:
      return {"find out who made them before using either",
              {{{list_owners, {data, new_file, backup}}}}};
    // The two names are one file, so removing one of them leaves the data under the other. The
    // removal has to come before the run.
    case State::backup_is_data_file:
      return {"to drop the stale backup's name (the data stays in DURADUD.DAT), then upgrade",
              {{{remove_name, {backup}}, {upgrade_program, {}}}}};
    case State::shared_names:
      return {"to drop that name (the file keeps its other one)", {{{remove_name, {new_file}}}}};
    // The moves stand inside the sentence and not among the commands. They depend on the
    // operator's answer, while the commands are meant to be pasted as they are and also go out in
    // the JSON.
    case State::save_in_new:
      if (found.backup.holds == Holds::nothing) {
        // Without a backup, a legacy record there may be the only copy of the legacy file.
        return {
            "nothing may be deleted before the operator tells which record is the newest. "
            "DURADUD.NEW may be the only copy of the legacy file: keep it as the backup "
            "(" KEEP_NEW_TEXT
            "), unless it holds a save newer than the upgrade's record; "
            "then put it in place of the upgrade and run again (" MOVE_NEW_TEXT
            "). To see what it holds",
            {{{show_program, {new_file}}}}};
      }
      return {
          "nothing may be deleted before the operator tells which record is the newest. If "
          "DURADUD.NEW holds the application's newest save, put it in place of the upgrade "
          "of the older record and run again (" MOVE_NEW_TEXT
          "); otherwise delete it. To "
          "compare them",
          {{{show_program, {new_file}}, {show_program, {backup}}}}};
    // Mirrors save_in_new for DURADUD.OLD: the commands only show the two records, and the move
    // that undoes the upgrade stays in the sentence, under its condition.
    case State::save_in_backup:
      return {
          "nothing may be deleted before the operator tells which record is the newest. If "
          "DURADUD.OLD holds the application's newest save, undo the upgrade and run again "
          "(" MOVE_OLD_TEXT
          "); to keep the upgrade, move DURADUD.OLD away. To compare "
          "them",
          {{{show_program, {data}}, {show_program, {backup}}}}};
    case State::undo_linked:
      return {
          "to finish going back (after the Y, the legacy file DURADUD.OLD takes the name "
          "DURADUD.DAT, and DURADUD.UPG keeps the upgraded file)",
          {{{upgrade_program, {"--undo"}}}}};
    case State::undo_name_free:
      return {
          "to finish going back (after the Y, the legacy file DURADUD.OLD takes the free "
          "name DURADUD.DAT)",
          {{{upgrade_program, {"--undo"}}}}};
    case State::undo_exchanged:
      // If DURADUD.OLD is already a second name of DURADUD.UPG, only a name is left to remove.
      // Otherwise the upgraded file has no other name yet and must be renamed, not deleted.
      return {found.backup_is_kept
                  ? "to finish going back (after the Y, the name DURADUD.OLD, a second name of "
                    "DURADUD.UPG, goes)"
                  : "to finish going back (after the Y, DURADUD.OLD, the upgraded file, is "
                    "renamed to DURADUD.UPG)",
              {{{upgrade_program, {"--undo"}}}}};
    // The state says only that something is in the way; files_state still tells what the files
    // amount to, and so which of the two verdicts holds the cause to advise on.
    case State::blocked:
      // What a stopped way back left is finished by the way back alone.
      if (stopped_way_back(found.files_state)) {
        return advice_for_cause(found.way_back, names, Way::back);
      }
      return advice_for_cause(found.verdict, names, Way::upgrade);
  }
  return {""};
}

// Wording for the text report. holds_name gives the fixed keyword for the JSON, so this wording
// can change without touching what programs read.
const char* holds_words(Holds holds) {
  switch (holds) {
    case Holds::nothing:
      return "none";
    case Holds::legacy_record:
      return "a legacy record";
    case Holds::upgraded_record:
      return "an upgraded record";
    case Holds::too_short:
      return "too short for either record";
    case Holds::overlong_text:
      return "no record of either layout (a text's length byte claims more than its field)";
    case Holds::unreadable:
      return "cannot be read";
    case Holds::link:
      return "a symbolic link";
    case Holds::not_a_file:
      return "not a regular file";
  }
  return "unknown";
}

// Keywords for the JSON. put_json_file prints them between plain quotes without escaping, so they
// may hold no quote, backslash or control character, and changing one changes the output format.
const char* holds_name(Holds holds) {
  switch (holds) {
    case Holds::nothing:
      return "none";
    case Holds::legacy_record:
      return "legacy";
    case Holds::upgraded_record:
      return "upgraded";
    case Holds::too_short:
      return "too-short";
    case Holds::overlong_text:
      return "overlong-text";
    case Holds::unreadable:
      return "unreadable";
    case Holds::link:
      return "link";
    case Holds::not_a_file:
      return "not-a-file";
  }
  return "unknown";
}

// Keywords for the JSON, printed unescaped like those of holds_name. run_words has the sentences
// for people.
const char* run_name(Run run) {
  switch (run) {
    case Run::upgrade:
      return "upgrade";
    case Run::finish:
      return "finish";
    case Run::drop_second_name:
      return "drop-second-name";
    case Run::stop:
      return "stop";
    case Run::no_usable_data_file:
      return "no-usable-data-file";
    case Run::go_back:
      return "go-back";
    case Run::finish_going_back:
      return "finish-going-back";
  }
  return "unknown";
}

// The status a run ends with here, unless another program interferes: 0 where it upgrades or
// finishes, 1 where it finds no usable data file, or the error it stops with.
int exit_status_of_run(const upgrade::Verdict& verdict) {
  switch (verdict.run) {
    case Run::stop:
      // The same number that run_words shows: a run that stops with error 13 is reported with exit
      // status 13.
      return verdict.error.number;
    case Run::no_usable_data_file:
      return 1;
    default:
      return 0;
  }
}

// The two outcomes in which a run leaves the upgrade undone. show_text uses this to decide whether
// the run deserves a line of its own.
bool run_stops(const upgrade::Verdict& verdict) {
  return verdict.run == Run::stop || verdict.run == Run::no_usable_data_file;
}

// What else decides the state, beside what a file holds: which names are one file, whose it is.
struct FileLine {
  const char* name;
  // Points into the DirectoryState, which must outlive the line.
  const FileFacts* facts;
  // Another name of the same file, or null if it has none among those compared.
  const char* one_file_with = nullptr;
  // Null if there is nothing to add; the text then leaves it out and the JSON says null.
  const char* note = nullptr;
};

// Gives the lines in a fixed order: data file, new file, backup. Notes are set by a row of
// separate tests in which a later one replaces an earlier one, so the order of the tests decides
// which note is shown.
std::array<FileLine, 3> file_lines(const DirectoryState& found, const platform::RunNames& names) {
  const char* data = names.data.spelling.c_str();
  const char* new_file = names.new_file.spelling.c_str();
  const char* backup = names.backup.spelling.c_str();
  std::array<FileLine, 3> lines{
      {{data, &found.data}, {new_file, &found.new_file}, {backup, &found.backup}}};
  // Bound by reference, so that writing to these names fills the array that is returned.
  auto& [data_line, new_file_line, backup_line] = lines;
  // Each line has room for one other name, and a later pair overwrites an earlier one. If all
  // three names were one file, the data line would end with DURADUD.NEW, the new file's with
  // DURADUD.OLD and the backup's with DURADUD.NEW, which still links all three.
  if (found.data_is_backup) {
    data_line.one_file_with = backup;
    backup_line.one_file_with = data;
  }
  if (found.data_is_new_file) {
    data_line.one_file_with = new_file;
    new_file_line.one_file_with = data;
  }
  if (found.new_file_is_backup) {
    new_file_line.one_file_with = backup;
    backup_line.one_file_with = new_file;
  }
  // DURADUD.UPG, the way back's name for the upgraded file, has a line of its own.
  if (found.data_is_kept && data_line.one_file_with == nullptr) {
    data_line.one_file_with = names.kept.spelling.c_str();
  }
  if (found.backup_is_kept && backup_line.one_file_with == nullptr) {
    backup_line.one_file_with = names.kept.spelling.c_str();
  }
  // Taken from files_state, so the notes still describe the files where the state itself is
  // blocked.
  const State state = found.files_state;
  // What a run does with an entry, unless the entry is what stops it.
  const Entry cause = found.verdict.entry;
  if (found.new_file_is_upgrade_of_backup) {
    new_file_line.note = "the exact upgrade of DURADUD.OLD";
  } else if (found.new_file.look.kind == platform::EntryKind::regular && state == State::ready &&
             cause != Entry::new_file) {
    new_file_line.note = "not the upgrade of DURADUD.OLD: a run replaces it";
  }
  // Leaves out a backup that is what stops the run, since the run would then not get as far as
  // deleting it.
  if (state == State::ready && found.backup.holds != Holds::nothing && cause != Entry::backup) {
    backup_line.note = "an older backup, which a run deletes";
  }
  if (state == State::saved_since) {
    data_line.note = "another file than DURADUD.OLD, with another record";
  }
  if (state == State::upgraded && found.data_is_upgrade_of_backup) {
    data_line.note = "the exact upgrade of DURADUD.OLD";
  } else if (state == State::upgraded && found.backup.holds == Holds::legacy_record) {
    data_line.note = "changed by the application since the upgrade (written after DURADUD.OLD)";
  }
  // Has to follow the first test on DURADUD.NEW: for an exact upgrade it replaces that note with
  // one that also says the file may be deleted.
  if (new_file_left_over(found)) {
    new_file_line.note = found.new_file_is_upgrade_of_backup
                             ? "the exact upgrade of DURADUD.OLD, left over, and may be deleted"
                             : "left over, and may be deleted";
  }
  if (state == State::save_in_new) {
    new_file_line.note = "a file of its own, which may hold the application's newest save";
  }
  if (state == State::undo_exchanged && !found.backup_is_kept) {
    backup_line.note = "the upgraded file, which the way back renames to DURADUD.UPG";
  }
  if (state == State::save_in_backup) {
    backup_line.note = "written after DURADUD.DAT: it may hold the application's newest save";
  }
  // Comes last and fills only empty notes, so "read-only" does not push out anything more telling.
  for (FileLine& line : lines) {
    if (line.facts->look.read_only && line.facts->look.kind == platform::EntryKind::regular &&
        line.note == nullptr) {
      line.note = "read-only";
    }
  }
  return lines;
}

// DURADUD.UPG, the upgraded file the way back keeps: whether deleting it loses anything.
FileLine kept_line(const DirectoryState& found, const platform::RunNames& names) {
  // Starts without a note; the chain below goes from what the file holds to whether another copy
  // of its contents can be had. The order matters, as several of its conditions can be true
  // together.
  FileLine line{names.kept.spelling.c_str(), &found.kept};
  if (found.data_is_kept) {
    line.one_file_with = names.data.spelling.c_str();
  } else if (found.backup_is_kept) {
    line.one_file_with = names.backup.spelling.c_str();
  }
  if (found.kept.holds == Holds::nothing) {
    line.note = nullptr;
  } else if (found.kept.holds != Holds::upgraded_record) {
    // Anything but an upgraded record was not put there by the way back, so the later notes, which
    // call it the upgraded file, must not reach it.
    line.note = "no upgraded record: not what the way back keeps";
  } else if (stopped_way_back(found.files_state)) {
    line.note = "the upgraded file, which the way back keeps";
  } else if (line.one_file_with != nullptr) {
    line.note = "the upgraded file, kept by the way back";
  } else if (found.kept_is_upgrade_of_data) {
    line.note =
        "the upgraded file the way back kept, and exactly the upgrade of DURADUD.DAT: nothing "
        "is lost by deleting it";
  } else {
    line.note =
        "the upgraded file the way back kept, not the upgrade of DURADUD.DAT: it may hold a "
        "save of the application's, which deleting it loses";
  }
  return line;
}

// The command as the operator pastes it into the system's shell.
ShellCommand command_line(const Command& command) {
  ShellCommand line;
  // Compares addresses, not text: a command must be built with these very constants, as a separate
  // literal of the same spelling might not match. The project's own programs go through program(),
  // which writes them as the user reaches them.
  if (command.verb == show_program || command.verb == upgrade_program) {
    line.program(command.verb);
  } else {
    line.word(command.verb);
  }
  // Options such as --undo sit in the same array as the file names and take the same path.
  for (const char* name : command.names) {
    if (name != nullptr) {
      line.name(name);
    }
  }
  return line;
}

// "DURADUD.OLD is read-only", or the cause's own sentence where it is in no one entry.
void put_cause(const upgrade::Verdict& verdict, const platform::RunNames& names, bool json) {
  // Null where the cause is in no single entry; the row's words then stand alone as the sentence.
  const char* entry = upgrade::name_of(names, verdict.entry);
  const char* words = upgrade::row_of(verdict.cause).words;
  if (json) {
    // Joined before printing, so that entry and words are escaped as one JSON string. snprintf
    // cuts a longer text at 511 characters and still terminates it.
    std::array<char, 512> text{};
    std::snprintf(text.data(), text.size(), "%s%s", entry != nullptr ? entry : "", words);
    put_json_string(text.data());
    return;
  }
  if (entry != nullptr) {
    put_quoted_name(stdout, entry);
  }
  std::fputs(words, stdout);
}

// What a run does here, in the operator's words.
std::array<char, 128> run_words(const upgrade::Verdict& verdict) {
  // Returned by value. A caller may use run_words(verdict).data() within one statement, but a
  // pointer kept beyond it would dangle. Text past 127 characters is cut.
  std::array<char, 128> words{};
  switch (verdict.run) {
    case Run::upgrade:
      std::snprintf(words.data(), words.size(), "upgrades DURADUD.DAT");
      break;
    case Run::finish:
      std::snprintf(words.data(), words.size(), "puts DURADUD.NEW in the place of DURADUD.DAT");
      break;
    case Run::drop_second_name:
      std::snprintf(words.data(), words.size(),
                    "deletes the name DURADUD.NEW, a second name of DURADUD.OLD");
      break;
    case Run::stop:
      std::snprintf(words.data(), words.size(),
                    "stops with error %d at %s, before it changes anything", verdict.error.number,
                    upgrade::text_of(upgrade::location_of(verdict.stop)).data());
      break;
    case Run::no_usable_data_file:
      std::snprintf(words.data(), words.size(),
                    R"(says "Run this in the same dir as DURADUD.DAT" and ends with status 1)");
      break;
    case Run::go_back:
      std::snprintf(words.data(), words.size(),
                    "keeps the upgraded file as DURADUD.UPG, and DURADUD.OLD becomes DURADUD.DAT");
      break;
    case Run::finish_going_back:
      std::snprintf(words.data(), words.size(), "finishes what a stopped way back left");
      break;
  }
  return words;
}

void show_run_line(const DirectoryState& found, const platform::RunNames& names) {
  // Reads, for example, "a run: stops with error 13 at", then the location and ", before it
  // changes anything: ", then the cause.
  std::printf("a run: %s: ", run_words(found.verdict).data());
  put_cause(found.verdict, names, false);
  std::putchar('\n');
}

// Whether --status tells the way back: where DURADUD.DAT holds an upgraded record, or a stopped
// way back left the files.
bool tells_way_back(const DirectoryState& found) {
  // The second test is needed because a way back can stop while the name DURADUD.DAT is free, and
  // then there is no upgraded record under it to go by.
  return found.data.holds == Holds::upgraded_record || stopped_way_back(found.files_state);
}

// What going back from here does, or why it stops: the save it keeps, if any.
void show_way_back_line(const DirectoryState& found, const platform::RunNames& names) {
  const upgrade::Verdict& way_back = found.way_back;
  std::printf("way back: %s", run_words(way_back).data());
  // Only two outcomes get an addition: a stop gets its cause, and an open way gets word of whether
  // a save would be set aside. For the rest the run's own words are enough.
  if (way_back.run == Run::stop) {
    std::fputs(": ", stdout);
    put_cause(way_back, names, false);
  } else if (way_back.run == Run::go_back) {
    std::fputs(found.data_is_upgrade_of_backup
                   ? ": nothing was saved since the upgrade (DURADUD.DAT is exactly the upgrade "
                     "of DURADUD.OLD)"
                   : ": the application saved since the upgrade (DURADUD.DAT is not exactly the "
                     "upgrade of DURADUD.OLD): the way back keeps that save as DURADUD.UPG",
               stdout);
  }
  std::putchar('\n');
}

const char* recovery_row(const DirectoryState& found) {
  // May return null, which the text report answers by leaving the line out and the JSON by writing
  // null.
  if (found.state == State::upgraded) {
    // The finished run's row, where its backup is there to tell.
    return found.backup.holds == Holds::legacy_record ? upgrade::completed_row.data() : nullptr;
  }
  return upgrade::row_of(found.state).recovery_row;
}

void show_file_line(const FileLine& line) {
  const platform::Look& look = line.facts->look;
  put_quoted_name(stdout, line.name);
  std::printf(": %s", holds_words(line.facts->holds));
  // A size is printed for a regular file only; for a link or a missing entry it would say nothing
  // about a record. The JSON gives the number for every entry, along with its kind.
  if (look.kind == platform::EntryKind::regular) {
    std::printf(", %" PRIu64 " bytes", look.size);
  }
  if (line.one_file_with != nullptr) {
    std::printf(", one file with %s", line.one_file_with);
  }
  if (line.facts->belongs_elsewhere) {
    // The mode is printed in octal with at least four digits: a value of 420 comes out as 0644.
    std::printf(", another user's or open to more users (owner %" PRIu32 ", mode %04" PRIo32 ")",
                look.ownership.user, look.ownership.mode);
  }
  if (line.note != nullptr) {
    std::printf(", %s", line.note);
  }
  std::putchar('\n');
}

// The next step, and its commands after a cd into the directory where one was given.
void show_advice(const Advice& advice, const char* directory) {
  // Decides both the colon after the sentence and the cd line, so advice without commands prints
  // as a single plain line.
  const bool any_command = advice.commands[0].verb != nullptr;
  std::printf(any_command ? "%s:\n" : "%s\n", advice.next);
  // This process has already moved into the directory, but the operator's shell has not, so pasted
  // commands need the cd first. It is left out where no directory was given.
  if (any_command && directory != nullptr) {
    std::fputs("  ", stdout);
    put_shell_text(stdout, ShellCommand().word(change_directory).name(directory).text());
    std::putchar('\n');
  }
  for (const Command& command : advice.commands) {
    if (command.verb != nullptr) {
      std::fputs("  ", stdout);
      put_shell_text(stdout, command_line(command).text());
      std::putchar('\n');
    }
  }
}

void show_text(const DirectoryState& found, const platform::RunNames& names, const FileLine* lines,
               const Advice& advice, const char* directory) {
  const upgrade::StateRow& row = upgrade::row_of(found.state);
  std::printf("state: %s: %s\n", row.name, row.words);
  if (const char* recovery = recovery_row(found)) {
    std::printf("recovery table: %s\n", recovery);
  }
  // The run's line appears only when both hold: the run would stop, and the state calls for the
  // operator.
  if (run_stops(found.verdict) && row.operator_acts) {
    show_run_line(found, names);
  }
  for (std::size_t index = 0; index < 3; ++index) {
    show_file_line(lines[index]);
  }
  // Tests for any entry at all, so a link or a directory that has taken the name DURADUD.UPG is
  // shown as well.
  if (found.kept.look.kind != platform::EntryKind::missing) {
    show_file_line(kept_line(found, names));
  }
  // The two tests look at different fields on purpose. tells_way_back sees files_state, so a way
  // back that stopped and is now blocked gets this line with its cause; one that can simply be
  // finished is left to the advice below.
  if (tells_way_back(found) && !stopped_way_back(found.state)) {
    show_way_back_line(found, names);
  }
  show_advice(advice, directory);
  // The way back is no next step, but a choice: given beside it, where nothing else is to do.
  if (!row.operator_acts && found.state == State::upgraded) {
    // A null next means the way back is closed with no command to open it, and nothing is printed;
    // the way back line has already given the cause.
    if (const Advice going_back = advice_for_going_back(found, names); going_back.next != nullptr) {
      show_advice(going_back, directory);
    }
  }
}

void put_json_or_null(const char* text) {
  if (text != nullptr) {
    put_json_string(text);
  } else {
    std::printf("null");
  }
}

// One of the directory's files, as an object: what its line says.
void put_json_file(const FileLine& line) {
  std::printf("{\"name\": ");
  put_json_string(line.name);
  // Writes the size whatever the entry is, so every file object has the same keys.
  std::printf(", \"holds\": \"%s\", \"size\": %" PRIu64 ", \"one_file_with\": ",
              holds_name(line.facts->holds), line.facts->look.size);
  put_json_or_null(line.one_file_with);
  std::printf(R"(, "belongs_elsewhere": %s, "note": )",
              line.facts->belongs_elsewhere ? "true" : "false");
  put_json_or_null(line.note);
  std::putchar('}');
}

void put_json_commands(const Advice& advice) {
  std::putchar('[');
  // Empty before the first command and a comma after it, so skipped slots leave no stray commas:
  // two commands give ["a", "b"] and none give [].
  const char* separator = "";
  for (const Command& command : advice.commands) {
    if (command.verb != nullptr) {
      std::fputs(separator, stdout);
      // The temporary made by command_line lives to the end of this statement, long enough for its
      // c_str(). No cd is added as in the text report; show_json gives the directory under its own
      // key.
      put_json_string(command_line(command).c_str());
      separator = ", ";
    }
  }
  std::putchar(']');
}

// What duradud-upgrade --undo would do here (the judge's way_back), and the commands that take
// the way back: the next step's where a stopped way back left the files.
void put_json_way_back(const DirectoryState& found, const platform::RunNames& names,
                       const Advice& advice) {
  const upgrade::Verdict& way_back = found.way_back;
  const Advice going_back =
      stopped_way_back(found.files_state) ? advice : advice_for_going_back(found, names);
  std::printf(R"({"possible": %s, "run": "%s", "run_words": )",
              way_back.run == Run::stop ? "false" : "true", run_name(way_back.run));
  put_json_string(run_words(way_back).data());
  std::printf(R"(, "cause": )");
  // Both branches write cause and cause_words, so a reader finds the same keys whether or not
  // there is a cause.
  if (way_back.cause != Check::none) {
    std::printf(R"("%s", "cause_words": )", upgrade::row_of(way_back.cause).name);
    put_cause(way_back, names, true);
  } else {
    std::printf(R"(null, "cause_words": null)");
  }
  std::printf(R"(, "stop": )");
  if (way_back.run == Run::stop) {
    std::printf("\"%s\"", upgrade::text_of(upgrade::location_of(way_back.stop)).data());
  } else {
    std::printf("null");
  }
  std::printf(R"(, "exit_status": %d, "dat_is_upgrade_of_old": %s, "next": )",
              exit_status_of_run(way_back), found.data_is_upgrade_of_backup ? "true" : "false");
  // Null here means that no command helps, and the commands list after it is then empty.
  put_json_or_null(going_back.next);
  std::printf(R"(, "commands": )");
  put_json_commands(going_back);
  std::putchar('}');
}

void show_json(const DirectoryState& found, const platform::RunNames& names, const FileLine* lines,
               const Advice& advice, const char* directory) {
  // The JSON is written piece by piece: each helper prints a bare value, and the next printf
  // brings the comma and the following key. A key added or moved has to keep that pattern, or the
  // output no longer parses.
  const upgrade::StateRow& row = upgrade::row_of(found.state);
  const upgrade::Verdict& verdict = found.verdict;
  std::printf("{\n  \"directory\": ");
  // Without a directory argument the report is about the current one, so the key still holds a
  // usable path.
  put_json_string(directory != nullptr ? directory : ".");
  // state and files_state are separate keys because they differ where something blocks the run:
  // the first then says blocked, the second what the files amount to.
  std::printf(",\n  \"state\": \"%s\",\n  \"files_state\": \"%s\",\n  \"summary\": ", row.name,
              upgrade::state_name(found.files_state));
  put_json_string(row.words);
  std::printf(",\n  \"recovery_row\": ");
  put_json_or_null(recovery_row(found));
  std::printf(",\n  \"operator_must_act\": %s,\n  \"run\": \"%s\",\n  \"run_words\": ",
              row.operator_acts ? "true" : "false", run_name(verdict.run));
  put_json_string(run_words(verdict).data());
  std::printf(",\n  \"cause\": ");
  if (verdict.cause != Check::none) {
    std::printf("\"%s\",\n  \"cause_words\": ", upgrade::row_of(verdict.cause).name);
    put_cause(verdict, names, true);
  } else {
    std::printf("null,\n  \"cause_words\": null");
  }
  std::printf(",\n  \"stop\": ");
  // A stopping place exists only for a run that stops, so the verdict's stop is read in that case
  // alone.
  if (verdict.run == Run::stop) {
    std::printf("\"%s\"", upgrade::text_of(upgrade::location_of(verdict.stop)).data());
  } else {
    std::printf("null");
  }
  std::printf(",\n  \"exit_status_of_run\": %d,\n  \"files\": [", exit_status_of_run(verdict));
  for (std::size_t index = 0; index < 3; ++index) {
    // The separator comes before each object, with the comma left off the first, so none trails
    // after the last.
    std::fputs(index == 0 ? "\n    " : ",\n    ", stdout);
    put_json_file(lines[index]);
  }
  std::printf("\n  ],\n  \"new_is_upgrade_of_old\": %s,\n  \"next\": ",
              found.new_file_is_upgrade_of_backup ? "true" : "false");
  put_json_string(advice.next);
  std::printf(",\n  \"commands\": ");
  put_json_commands(advice);
  std::printf(",\n  \"kept\": ");
  // Written even if there is no DURADUD.UPG, with "none" as what it holds, whereas the text report
  // leaves the line out.
  put_json_file(kept_line(found, names));
  std::printf(",\n  \"upg_is_upgrade_of_dat\": %s,\n  \"undo\": ",
              found.kept_is_upgrade_of_data ? "true" : "false");
  put_json_way_back(found, names, advice);
  std::printf("\n}\n");
}

}  // namespace

int status(const char* directory, bool json) {
  // Null means the current directory. The move must come before look_up, which is given no
  // directory, and the process stays there afterwards.
  if (directory != nullptr) {
    if (const auto moved = platform::change_directory(directory); moved.is_error()) {
      // Ends before anything is judged, so no half report is printed for a directory that cannot
      // be entered.
      return fail(directory, moved.error());
    }
  }
  const platform::RunNames names = platform::look_up(platform::run_names);
  const DirectoryState found = upgrade::judge(names, true);
  // This value and the lines below point into names and found, so those two locals must not be
  // changed or go away before the report is printed.
  const Advice advice = advice_for(found, names);
  const std::array<FileLine, 3> lines = file_lines(found, names);
  if (json) {
    show_json(found, names, lines.data(), advice, directory);
  } else {
    show_text(found, names, lines.data(), advice, directory);
  }
  // This program's own exit status, the same for both formats: it says whether the operator has to
  // act. It is not the status a run would end with, which the JSON gives as exit_status_of_run.
  return upgrade::row_of(found.state).operator_acts ? failed : done;
}

}  // namespace show
