#include "show/status.h"

#include <array>
#include <cinttypes>
#include <cstdio>
#include <optional>

#include "core/file_states.h"
#include "core/files.h"
#include "core/looking.h"
#include "core/steps.h"
#include "show/messages.h"
#include "system/files/reading.h"
#include "text/escaping.h"

namespace show {
namespace {

using upgrade::DirectoryState;
using upgrade::FileFacts;
using upgrade::Holds;
using upgrade::State;

// The commands the operator types, in the system's own shell.
#ifdef _WIN32
constexpr const char* remove_name = "del";
constexpr const char* list_owners = "dir";
constexpr const char* change_directory = "cd /d";
#else
constexpr const char* remove_name = "rm";
constexpr const char* list_owners = "ls -ln";
constexpr const char* change_directory = "cd";
#endif
// This project's programs, named as the user reaches them (ShellCommand::program).
constexpr const char* show_program = "duradud-show";
constexpr const char* upgrade_program = "duradud-upgrade";

using upgrade::cite;
using upgrade::Step;

// The recovery table's rows for the files a stopped run left, as their "Stopped at" names them.
constexpr auto killed_between_backup_and_rename =
    cite("killed between ", Step::make_backup, " and ", Step::put_in_place);
constexpr auto saved_since_backup = cite(Step::refuse_saved_since);
constexpr auto planted = cite(Step::refuse_foreign_files);
constexpr auto killed_once_exchanged = cite(Step::remove_second_name, ", or killed between ",
                                            Step::put_in_place, " and ", Step::remove_second_name);
constexpr auto completed =
    cite(upgrade::WholeStep{Step::write_complete_line_end}, " or a break after the answer");
constexpr auto twins_refused =
    cite("two entries spell DURADUD.DAT in different cases, which a run refuses (error 5 at ",
         Step::refuse_twin, ")");
constexpr auto link_refused = cite(
    "DURADUD.DAT is a symbolic link, which a run refuses (error 5 at ", Step::check_rotatable, ")");
constexpr auto rights_refused = cite(
    "a run by this user would make the new DURADUD.DAT this user's, and no access control "
    "list could give every user the access it has to DURADUD.DAT, which a run refuses "
    "(error 5 at ",
    Step::check_rights, ")");

// A command: a verb and up to three names of the directory's files.
struct Command {
  const char* verb = nullptr;
  std::array<const char*, 3> names{};
};

// What the state is, in the recovery table's words where it has a row, and what to do.
struct Advice {
  const char* summary;
  const char* row;     // the recovery table's "Stopped at", or nullptr for a plain state
  bool operator_acts;  // false: nothing left to do, or the upgrade can simply be run
  const char* next;    // what the commands do, or the one next step where there are none
  std::array<Command, 2> commands{};
  const char* state = nullptr;  // the state's name, where it is not the classifier's
};

// What a run refuses before it looks at what the files hold: the state of the files does not
// matter then. Gives the advice, or nothing.
std::optional<Advice> refused_names(const platform::RunNames& names) {
  if (names.data.has_twin) {
    return Advice{twins_refused.data(),
                  nullptr,
                  true,
                  "keep the one that holds the data, and move the other away; to see them",
                  {{{list_owners, {}}}},
                  "twin-names"};
  }
  if (platform::look_at(names.data, false, {}).kind == platform::EntryKind::link) {
    return Advice{
        link_refused.data(), nullptr, true, "run the upgrade where the file itself is", {},
        "linked-data-file"};
  }
  return std::nullopt;
}

// Whether a run by this user could give its new file every user's access to the data file, as
// the run itself decides it once it has claimed the data file.
bool rights_can_be_kept(const platform::RunNames& names) {
  auto data = platform::open_read_only(names.data);
  return data.is_error() || !platform::check_rights_can_be_kept(data.release_value()).is_error();
}

Advice advice_for(const DirectoryState& found, const platform::RunNames& names) {
  const char* data = names.data.spelling.c_str();
  const char* fresh = names.fresh.spelling.c_str();
  const char* backup = names.backup.spelling.c_str();
  switch (found.state) {
    case State::no_data_file:
      return {"there is no DURADUD.DAT here", nullptr, true,
              "run the upgrade where DURADUD.DAT is"};
    case State::ready:
      return {"DURADUD.DAT holds a legacy record, which a run upgrades",
              nullptr,
              false,
              "to upgrade it",
              {{{upgrade_program, {}}}}};
    case State::upgraded:
      if (found.backup.holds == Holds::legacy_record) {
        return {"DURADUD.DAT holds an upgraded record, and DURADUD.OLD the legacy one",
                completed.data(),
                false,
                "nothing is left to do; to check that it is exactly the upgrade of DURADUD.OLD",
                {{{show_program, {"--verify"}}}}};
      }
      return {"DURADUD.DAT holds an upgraded record, which is never upgraded again", nullptr, false,
              "nothing is left to do"};
    case State::not_a_record:
      return {"DURADUD.DAT holds no record that the upgrade can read",
              nullptr,
              true,
              "to see what it holds",
              {{{show_program, {data}}}}};
    case State::backup_made:
      return {"stopped between making the backup and putting the new file in place",
              killed_between_backup_and_rename.data(),
              false,
              "to finish it (after the Y, the run puts DURADUD.NEW in place)",
              {{{upgrade_program, {}}}}};
    case State::name_free:
      return {
          "stopped between making the backup and putting the new file in place, with no "
          "DURADUD.DAT",
          killed_between_backup_and_rename.data(),
          false,
          "to finish it (after the Y, the run puts DURADUD.NEW in place)",
          {{{upgrade_program, {}}}}};
    case State::saved_since:
      return {
          "stopped between making the backup and putting the new file in place, and "
          "DURADUD.DAT is another file since: the application may have saved its data there",
          saved_since_backup.data(),
          true,
          "which of DURADUD.DAT and DURADUD.OLD holds the newer record cannot be told from "
          "the files; compare them before anything else (the recovery table says what to do "
          "in each case)",
          {{{show_program, {data}}, {show_program, {backup}}}}};
    case State::exchanged:
      return {
          "stopped once the new file was in place, with DURADUD.NEW a second name of "
          "DURADUD.OLD",
          killed_once_exchanged.data(),
          false,
          "to finish it (after the Y, the run deletes the name DURADUD.NEW)",
          {{{upgrade_program, {}}}}};
    case State::foreign_files:
      return {
          "DURADUD.NEW and DURADUD.OLD are what a stopped run leaves, but another user's, or "
          "open to more users than the data file",
          planted.data(),
          true,
          "find out who made them before using either",
          {{{list_owners, {data, fresh, backup}}}}};
    case State::backup_is_data_file:
      return {
          "DURADUD.DAT and DURADUD.OLD are one file, and DURADUD.NEW is not its upgrade: the "
          "application saved into the data file after the backup was made",
          nullptr,
          true,
          "to drop the stale backup's name (the data stays in DURADUD.DAT), then upgrade",
          {{{remove_name, {backup}}, {upgrade_program, {}}}}};
    case State::shared_names:
      return {"DURADUD.NEW is one file with DURADUD.DAT or DURADUD.OLD, which a run refuses",
              nullptr,
              true,
              "to drop that name (the file keeps its other one)",
              {{{remove_name, {fresh}}}}};
  }
  return {"unknown", nullptr, true, ""};
}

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
    case Holds::unreadable:
      return "cannot be read";
    case Holds::link:
      return "a symbolic link";
    case Holds::not_a_file:
      return "not a regular file";
  }
  return "unknown";
}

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
    case Holds::unreadable:
      return "unreadable";
    case Holds::link:
      return "link";
    case Holds::not_a_file:
      return "not-a-file";
  }
  return "unknown";
}

// What else decides the state, beside what a file holds: which names are one file, whose it is.
struct FileLine {
  const char* name;
  const FileFacts* facts;
  const char* one_file_with = nullptr;
  const char* note = nullptr;
};

std::array<FileLine, 3> file_lines(const DirectoryState& found, const platform::RunNames& names) {
  const char* data = names.data.spelling.c_str();
  const char* fresh = names.fresh.spelling.c_str();
  const char* backup = names.backup.spelling.c_str();
  std::array<FileLine, 3> lines{
      {{data, &found.data}, {fresh, &found.fresh}, {backup, &found.backup}}};
  auto& [data_line, fresh_line, backup_line] = lines;
  if (found.data_is_backup) {
    data_line.one_file_with = backup;
    backup_line.one_file_with = data;
  }
  if (found.data_is_fresh) {
    data_line.one_file_with = fresh;
    fresh_line.one_file_with = data;
  }
  if (found.fresh_is_backup) {
    fresh_line.one_file_with = backup;
    backup_line.one_file_with = fresh;
  }
  const bool finishing = found.state == State::backup_made || found.state == State::name_free ||
                         found.state == State::saved_since;
  if (found.fresh_is_upgrade_of_backup) {
    fresh_line.note = "the exact upgrade of DURADUD.OLD";
  } else if (found.fresh.holds != Holds::nothing && found.state == State::ready) {
    fresh_line.note = "not the upgrade of DURADUD.OLD: a run replaces it";
  }
  if (found.state == State::ready && found.backup.holds != Holds::nothing) {
    backup_line.note = "an older backup, which a run deletes";
  }
  if (found.state == State::saved_since) {
    data_line.note = "another file than DURADUD.OLD, with another record";
  }
  if (!finishing && found.state == State::upgraded && found.fresh.holds != Holds::nothing) {
    fresh_line.note = "left over, and may be deleted";
  }
  return lines;
}

// The command as the operator pastes it into the system's shell.
ShellCommand command_line(const Command& command) {
  ShellCommand line;
  if (command.verb == show_program || command.verb == upgrade_program) {
    line.program(command.verb);
  } else {
    line.word(command.verb);
  }
  for (const char* name : command.names) {
    if (name != nullptr) {
      line.name(name);
    }
  }
  return line;
}

void show_text(const FileLine* lines, const Advice& advice, const char* directory) {
  std::printf("state: %s: %s\n", advice.state, advice.summary);
  if (advice.row != nullptr) {
    std::printf("recovery table: %s\n", advice.row);
  }
  for (std::size_t index = 0; index < 3; ++index) {
    const FileLine& line = lines[index];
    const platform::Look& look = line.facts->look;
    put_quoted_name(stdout, line.name);
    std::printf(": %s", holds_words(line.facts->holds));
    if (look.kind == platform::EntryKind::regular) {
      std::printf(", %" PRIu64 " bytes", look.size);
    }
    if (line.one_file_with != nullptr) {
      std::printf(", one file with %s", line.one_file_with);
    }
    if (line.facts->belongs_elsewhere) {
      std::printf(", another user's or open to more users (owner %" PRIu32 ", mode %04" PRIo32 ")",
                  look.ownership.user, look.ownership.mode);
    }
    if (line.note != nullptr) {
      std::printf(", %s", line.note);
    }
    std::putchar('\n');
  }
  const bool any_command = advice.commands[0].verb != nullptr;
  std::printf(any_command ? "%s:\n" : "%s\n", advice.next);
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

void show_json(const DirectoryState& found, const FileLine* lines, const Advice& advice,
               const char* directory) {
  std::printf("{\n  \"directory\": ");
  put_json_string(directory != nullptr ? directory : ".");
  std::printf(",\n  \"state\": \"%s\",\n  \"summary\": ", advice.state);
  put_json_string(advice.summary);
  std::printf(",\n  \"recovery_row\": ");
  if (advice.row != nullptr) {
    put_json_string(advice.row);
  } else {
    std::printf("null");
  }
  std::printf(",\n  \"operator_must_act\": %s,\n  \"files\": [",
              advice.operator_acts ? "true" : "false");
  for (std::size_t index = 0; index < 3; ++index) {
    const FileLine& line = lines[index];
    std::printf(index == 0 ? "\n    {\"name\": " : ",\n    {\"name\": ");
    put_json_string(line.name);
    std::printf(", \"holds\": \"%s\", \"size\": %" PRIu64 ", \"one_file_with\": ",
                holds_name(line.facts->holds), line.facts->look.size);
    if (line.one_file_with != nullptr) {
      put_json_string(line.one_file_with);
    } else {
      std::printf("null");
    }
    std::printf(", \"belongs_elsewhere\": %s}", line.facts->belongs_elsewhere ? "true" : "false");
  }
  std::printf("\n  ],\n  \"new_is_upgrade_of_old\": %s,\n  \"next\": ",
              found.fresh_is_upgrade_of_backup ? "true" : "false");
  put_json_string(advice.next);
  std::printf(",\n  \"commands\": [");
  const char* separator = "";
  for (const Command& command : advice.commands) {
    if (command.verb != nullptr) {
      std::fputs(separator, stdout);
      put_json_string(command_line(command).c_str());
      separator = ", ";
    }
  }
  std::printf("]\n}\n");
}

}  // namespace

int status(const char* directory, bool json) {
  if (directory != nullptr) {
    if (const auto moved = platform::change_directory(directory); moved.is_error()) {
      return fail(directory, moved.error());
    }
  }
  const platform::RunNames names = platform::look_up("DURADUD.DAT", "DURADUD.NEW", "DURADUD.OLD");
  const DirectoryState found = upgrade::look_at_files(names);
  Advice advice = refused_names(names).value_or(advice_for(found, names));
  if (found.state == State::ready && !rights_can_be_kept(names)) {
    advice = {rights_refused.data(),
              nullptr,
              true,
              "run the upgrade as the owner of DURADUD.DAT, or as root",
              {},
              "rights-not-kept"};
  }
  if (advice.state == nullptr) {
    advice.state = upgrade::state_name(found.state);
  }
  const std::array<FileLine, 3> lines = file_lines(found, names);
  if (json) {
    show_json(found, lines.data(), advice, directory);
  } else {
    show_text(lines.data(), advice, directory);
  }
  return advice.operator_acts ? failed : done;
}

}  // namespace show
