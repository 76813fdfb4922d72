#include "upgrade/notes.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <utility>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include "core/dos_error.h"
#include "core/files.h"
#include "core/looking.h"
#include "core/steps.h"
#ifndef _WIN32
#include "system/calls/system_call_posix.h"
#endif
#include "system/console/console.h"
#include "system/files/working_directory.h"
#include "text/escaping.h"

namespace upgrade {
namespace {

// A line is gathered in a buffer of the stream's and written with one call when it ends. Where
// the dialogue went to standard error and left its last line open, the note starts a new one.
class Line {
 public:
  // Begins the note at once, so a Line must be made only after it is certain that there is
  // something to say.
  Line() {
    // Static because the stream goes on using the buffer after this Line is gone, up to the end of
    // the program.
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
  // A copy would have a destructor of its own and end the same note twice.
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;
  // The line end and the flush come when the Line goes out of scope. Until then the text may still
  // be in the buffer.
  ~Line() {
    std::fputc('\n', stderr);
    std::fflush(stderr);
  }

  // Writes the text as it is. Names that come from the user or the file system go through name()
  // instead, which quotes them.
  Line& operator<<(const char* text) {
    std::fputs(text, stderr);
    return *this;
  }
  // Needs no object, but writes to the same stream, so the name lands in its place only while a
  // Line is open.
  static void name(const char* name) { show::put_quoted_name(stderr, name); }
};

#ifndef _WIN32
// The operations that make, remove or rename a name of the directory.
bool changes_names(Step step) {
  constexpr std::array changing{
      Step::create_new_file,    Step::remove_old_backup,          Step::make_backup,
      Step::put_in_place,       Step::finish_put_in_place,        Step::put_back_after_a_save,
      Step::remove_second_name, Step::refuse_undo_entry,          Step::undo_keep_upgraded_file,
      Step::undo_put_back,      Step::undo_put_back_after_a_save, Step::undo_remove_second_name};
  return std::ranges::any_of(changing, [&](Step each) { return each == step; });
}

// Why a name may not be changed where the rights allow it, told from the files as they are
// now: a file the file system keeps as it is (chattr's immutable or append-only flag), which
// no user may rename, link or delete, or a sticky directory, where only a file's owner may.
const char* not_permitted_because() {
  constexpr std::array<std::pair<const char*, const char*>, 4> kept{{
      {"DURADUD.DAT",
       "DURADUD.DAT is immutable or append-only, as lsattr shows: no user may "
       "rename, link or delete it until root lifts that with chattr -i -a"},
      {"DURADUD.NEW",
       "DURADUD.NEW is immutable or append-only, as lsattr shows: no user may "
       "rename, link or delete it until root lifts that with chattr -i -a"},
      {"DURADUD.OLD",
       "DURADUD.OLD is immutable or append-only, as lsattr shows: no user may "
       "rename, link or delete it until root lifts that with chattr -i -a"},
      {"DURADUD.UPG",
       "DURADUD.UPG is immutable or append-only, as lsattr shows: no user may "
       "rename, link or delete it until root lifts that with chattr -i -a"},
  }};
  for (const auto& [name, words] : kept) {
    const platform::DosName found = platform::look_up(name);
    auto looked = platform::system::statx(AT_FDCWD, found.spelling.c_str(), AT_SYMLINK_NOFOLLOW,
                                          STATX_BASIC_STATS);
    if (!looked.is_error()) {
      const struct statx entry = looked.release_value();
      constexpr std::uint64_t flags = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
      if ((entry.stx_attributes & entry.stx_attributes_mask & flags) != 0) {
        return words;
      }
    }
  }
  auto directory = platform::system::stat(".");
  if (!directory.is_error() && (directory.release_value().st_mode & S_ISVTX) != 0) {
    return "the directory's sticky bit keeps another user's file";
  }
  return nullptr;
}
#endif

// The end of every note: the program that tells the state, by the name it has on this system.
#ifdef _WIN32
constexpr const char* where_to_look = "; duradud-show.exe --status tells what to do";
#else
constexpr const char* where_to_look = "; duradud-show --status tells what to do";
#endif

// A few causes that the system's words leave unclear to an operator.
const char* hint_for(Step step, const platform::DosError& error) {
#ifndef _WIN32
  if (changes_names(step) && error.system_code == EACCES) {
    return "the directory is not writable for this user";
  }
  if (changes_names(step) && error.system_code == EPERM) {
    return not_permitted_because();
  }
#else
  (void)step;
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

// What the number itself says, where neither a call nor a rule of the step tells more.
const char* words_of_number(int number) {
  switch (number) {
    case platform::access_denied.number:
      return "access denied";
    case platform::sharing_violation.number:
      return "another program has the file in use";
    case platform::lock_violation.number:
      return "another program changed the file meanwhile";
    case platform::read_ended_early.number:
      return "the file ended before the record did";
    case platform::write_ended_early.number:
      return "the disk, or the user's quota, is full";
    default:
      return "the system gave no reason";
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
  line << " (it takes no arguments but --undo); it works in the current directory";
  static std::array<char, 4096> directory;
  if (!platform::working_directory(directory).is_error()) {
    line << ", ";
    Line::name(directory.data());
  }
}

void note_unseen_console() {
  // The unnamed Line lives until the end of this statement, and its destructor then ends and
  // flushes the note.
  Line() << "this terminal does not show the console (mintty without ConPTY), so the warning and "
            "the answer cannot get through; nothing was changed. Run it in cmd, PowerShell or "
            "Windows Terminal, or here as: winpty duradud-upgrade.exe";
}

void note_virtual_store_copy(const char* folder) {
  Line line;
  line << "DURADUD.DAT has a copy in ";
  Line::name(folder);
  line << ", where Windows keeps what the application saves in this folder: that copy is the "
          "one the application uses, and this run would upgrade the other; nothing was changed. "
          "Run the program in that folder, or move the copy away if it is not the application's";
}

namespace {
// Empty means that there is nothing for note_kept to tell.
std::optional<platform::DosError> no_usable_data_file;
}  // namespace

// Keeps a copy, and a later call replaces an earlier error.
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
                                                   : "the upgrade's own rules refuse it");
  }
  line << where_to_look;
}

void note_failure(const Failure& failure) {
  if (failure.error.number == platform::break_request.number) {
    return;
  }
  const StepRow& described = row_of(failure.step);
  if (described.operation == nullptr) {
    return;  // the dialogue's own writes and reads: the screen itself is what failed
  }
  Line line;
  line << described.operation << ": ";
  // What another program does with the file says more than the system's words for a lock.
  const bool in_use = failure.error.number == platform::sharing_violation.number ||
                      failure.error.number == platform::lock_violation.number;
  // A cause the run found says more than any call's words; so does a step's own word for a
  // file in use.
  const char* reason = reason_of(failure.step, failure.cause);
  const bool found_cause = failure.cause != Cause::as_the_row_says && reason != nullptr;
  if (failure.error.system_code != 0 && !found_cause && !(in_use && reason != nullptr)) {
    line << platform::system_words(failure.error);
    if (const char* hint = hint_for(failure.step, failure.error)) {
      line << " (" << hint << ")";
    }
  } else if (reason != nullptr) {
    line << reason;
  } else {
    line << words_of_number(failure.error.number);
  }
  line << where_to_look;
}

}  // namespace upgrade
