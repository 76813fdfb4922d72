#include "upgrade/notes.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "core/dos_error.h"
#include "core/files.h"
#include "core/locations.h"
#include "core/looking.h"
#include "system/console/console.h"
#include "system/files/working_directory.h"
#include "text/escaping.h"

namespace upgrade {
namespace {

// A line is gathered in a buffer of the stream's and written with one call when it ends. Where
// the dialogue went to standard error and left its last line open, the note starts a new one.
class Line {
 public:
  Line() {
    static std::array<char, 4096> buffer;
    static bool buffered = false;  // setvbuf goes before the stream's first use, and once
    if (!buffered) {
      buffered = std::setvbuf(stderr, buffer.data(), _IOFBF, buffer.size()) == 0;
    }
    if (platform::console::standard_error_mid_line()) {
      std::fputs("\r\n", stderr);
    }
    std::fputs("duradud-upgrade: ", stderr);
  }
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;
  ~Line() {
    std::fputc('\n', stderr);
    std::fflush(stderr);
  }

  Line& operator<<(const char* text) {
    std::fputs(text, stderr);
    return *this;
  }
  static void name(const char* name) { show::put_quoted_name(stderr, name); }
};

bool operator==(Location a, Location b) { return a.step == b.step && a.operation == b.operation; }

// What each checked operation was, in the operator's words, and for a refusal that no call
// made (a rule of the program's own), why it refused.
struct Described {
  Location location;
  const char* operation;
  const char* refusal = nullptr;
};

using namespace locations;
constexpr std::array described{
    Described{lock_directory, "cannot lock this directory for the run",
              "another run is working here"},
    Described{refuse_saved_since, "stopped before changing anything",
              "DURADUD.DAT is another file since a stopped run made its backup, with another "
              "record"},
    Described{refuse_foreign_files, "stopped before changing anything",
              "DURADUD.NEW and DURADUD.OLD are what a stopped run leaves, but another user's, or "
              "open to more users than DURADUD.DAT"},
    Described{open_data_file, "cannot open DURADUD.DAT", "another program keeps it to itself"},
    Described{claim_data_file, "cannot claim DURADUD.DAT for the run",
              "another run holds it, or another program has it open to write"},
    Described{check_distinct, "stopped before changing anything",
              "two of DURADUD.DAT, DURADUD.NEW and DURADUD.OLD are one file"},
    Described{refuse_twin, "stopped before changing anything",
              "another entry spells DURADUD.DAT in another case"},
    Described{check_rotatable, "stopped before changing anything",
              "DURADUD.DAT is a symbolic link, or has a file mounted over it"},
    Described{create_new_file, "cannot create DURADUD.NEW"},
    Described{read_legacy_record, "cannot read the legacy record from DURADUD.DAT",
              "it holds fewer than 6260 bytes"},
    Described{refuse_upgraded, "stopped before changing DURADUD.DAT",
              "it already holds an upgraded record"},
    Described{write_new_record, "cannot write the new record to DURADUD.NEW"},
    Described{sync_new_file, "cannot force DURADUD.NEW to the disk"},
    Described{close_new_file, "cannot close DURADUD.NEW"},
    Described{close_data_file, "cannot close DURADUD.DAT"},
    Described{close_old_backup, "cannot close the old DURADUD.OLD"},
    Described{remove_old_backup, "cannot delete the old DURADUD.OLD"},
    Described{check_claim_before_backup, "stopped before making the backup",
              "another program opened DURADUD.DAT during the run"},
    Described{keep_as_backup, "cannot make DURADUD.OLD the backup of DURADUD.DAT",
              "the name DURADUD.OLD is taken"},
    Described{put_in_place, "cannot rename DURADUD.NEW to DURADUD.DAT",
              "DURADUD.DAT names another file by now"},
    Described{sync_directory, "cannot force the directory, with the new names, to the disk"},
    Described{check_claim_after_rename, "stopped once the names changed",
              "another program changed the legacy file meanwhile: it is DURADUD.DAT again, with "
              "what was saved (where names cannot be exchanged, the upgrade stays, and the save "
              "is in DURADUD.OLD alone)"},
    Described{put_back_after_a_save, "stopped once the names changed",
              "another program renamed a file of its own over DURADUD.DAT meanwhile: it is "
              "DURADUD.DAT again"},
    Described{remove_second_name, "cannot delete DURADUD.NEW, the legacy file's second name"},
    Described{check_new_file_after_rename, "stopped once the names changed",
              "another program saved over the new DURADUD.DAT meanwhile: it holds that save, and "
              "DURADUD.OLD the legacy file"},
    Described{finish_open_legacy_file, "cannot open the legacy file to finish the stopped run"},
    Described{finish_claim_legacy_file, "cannot claim the legacy file to finish the stopped run",
              "another run holds it, or another program has it open to write"},
    Described{finish_check_backup, "stopped before finishing the stopped run",
              "DURADUD.OLD changed since the run looked at it"},
    Described{finish_read_legacy_record, "cannot read the legacy record from DURADUD.OLD"},
    Described{finish_open_new_file, "cannot open DURADUD.NEW to finish the stopped run"},
    Described{finish_check_new_file_entry, "stopped before finishing the stopped run",
              "DURADUD.NEW changed since the run looked at it"},
    Described{finish_check_new_record, "stopped before finishing the stopped run",
              "DURADUD.NEW is no longer the upgrade of DURADUD.OLD"},
    Described{finish_close_legacy_file, "cannot close the legacy file"},
    Described{finish_put_in_place, "cannot rename DURADUD.NEW to DURADUD.DAT",
              "DURADUD.DAT names another file by now"},
    Described{finish_sync_directory, "cannot force the directory, with the new names, to the disk"},
    Described{finish_check_claim, "stopped once the names changed",
              "another program changed the legacy file meanwhile: it is DURADUD.DAT again, with "
              "what was saved (where names cannot be exchanged, the upgrade stays, and the save "
              "is in DURADUD.OLD alone)"},
};

const Described* description_of(Location location) {
  for (const Described& entry : described) {
    if (entry.location == location) {
      return &entry;
    }
  }
  return nullptr;
}

#ifndef _WIN32
// The operations that make, remove or rename a name of the directory.
bool changes_names(Location location) {
  constexpr std::array changing{create_new_file, remove_old_backup, keep_as_backup, put_in_place,
                                finish_put_in_place};
  return std::ranges::any_of(changing, [&](Location each) { return each == location; });
}
#endif

// A few causes that the system's words leave unclear to an operator.
const char* hint_for(Location location, const platform::DosError& error) {
#ifndef _WIN32
  if (changes_names(location) && error.system_code == EACCES) {
    return "the directory is not writable for this user";
  }
  if (changes_names(location) && error.system_code == EPERM) {
    return "the directory's sticky bit keeps another user's file";
  }
#else
  (void)location;
#endif
  switch (error.number) {
    case platform::access_denied.number:
      return "this user may not do that in this directory, or to that file";
    case platform::write_protected.number:
      return "the file system is read-only";
    case platform::write_ended_early.number:
      return "the disk, or the user's quota, is full";
    default:
      return nullptr;
  }
}

}  // namespace

void note_ignored_arguments(std::span<char* const> arguments) {
  if (arguments.empty()) {
    return;
  }
  Line line;
  line << "ignored";
  for (const char* argument : arguments) {
    line << " ";
    Line::name(argument);
  }
  line << " (it takes no arguments); it works in the current directory";
  static std::array<char, 4096> directory;
  if (!platform::working_directory(directory).is_error()) {
    line << ", ";
    Line::name(directory.data());
  }
}

void note_unseen_console() {
  Line() << "this terminal does not show the console (mintty without ConPTY), so the warning and "
            "the answer cannot get through; nothing was changed. Run it in cmd, PowerShell or "
            "Windows Terminal, or here as: winpty duradud-upgrade.exe";
}

namespace {
std::optional<platform::DosError> no_usable_data_file;
}  // namespace

void keep_no_usable_data_file(const platform::DosError& error) { no_usable_data_file = error; }

void note_kept() {
  if (!no_usable_data_file) {
    return;
  }
  // Why the open failed, told from the entry as it is now: the error alone does not say.
  const platform::DosName data = platform::look_up("DURADUD.DAT");
  const platform::Look look = platform::look_at(data, true, {});
  Line line;
  if (look.kind == platform::EntryKind::missing) {
    line << "there is no DURADUD.DAT in the current directory";
    static std::array<char, 4096> directory;
    if (!platform::working_directory(directory).is_error()) {
      line << ", ";
      Line::name(directory.data());
    }
  } else if (look.kind != platform::EntryKind::regular) {
    Line::name(data.spelling.c_str());
    line << " is not a regular file (a directory, a FIFO, a device or a broken link)";
  } else if (look.ownership.known && (look.ownership.mode & 0200U) == 0) {
    Line::name(data.spelling.c_str());
    line << " is read-only here: its owner-write permission bit is clear, and the upgrade never "
            "writes, replaces or deletes a read-only file";
  } else {
    line << "cannot open ";
    Line::name(data.spelling.c_str());
    line << " for reading and writing: "
         << (no_usable_data_file->system_code != 0 ? platform::system_words(*no_usable_data_file)
                                                   : "refused");
  }
  line << "; duradud-show --status tells what to do";
}

void note_failure(const Failure& failure) {
  if (failure.error.number == platform::break_request.number) {
    return;
  }
  const Described* described = description_of(failure.location);
  if (described == nullptr) {
    return;  // the dialogue's own writes and reads: the screen itself is what failed
  }
  Line line;
  line << described->operation << ": ";
  // What another program does with the file says more than the system's words for a lock.
  const bool in_use = failure.error.number == platform::sharing_violation.number ||
                      failure.error.number == platform::lock_violation.number;
  if (failure.error.system_code != 0 && !(in_use && described->refusal != nullptr)) {
    line << platform::system_words(failure.error);
    if (const char* hint = hint_for(failure.location, failure.error)) {
      line << " (" << hint << ")";
    }
  } else if (described->refusal != nullptr) {
    line << described->refusal;
  } else {
    line << "refused";
  }
  line << "; duradud-show --status tells what to do";
}

}  // namespace upgrade
