#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <span>
#include <string_view>

#include "core/dos_error.h"
#include "system/console/console.h"
#include "system/files/reading.h"
#include "system/files/working_directory.h"
#include "text/escaping.h"
#include "upgrade/notes.h"
#include "upgrade/run_upgrade.h"

namespace {

// Standard output is written as bytes: a Windows program writes its own CR LF.
#ifdef _WIN32
#define LINE_END "\r\n"
constexpr std::array<std::string_view, 4> help_options{"--help", "-h", "-?", "/?"};
constexpr std::string_view help_text =
    "Usage: duradud-upgrade.exe" LINE_END
    "Upgrades DURADUD.DAT in the current folder from versions 1.9 - 2.3 to 2.4," LINE_END
    "keeping the legacy file as DURADUD.OLD, after a one-key confirmation (Y/N)." LINE_END
    "Any other argument is ignored; a line before the dialogue says so." LINE_END LINE_END
    "  --undo              go back: DURADUD.OLD becomes DURADUD.DAT again, and the" LINE_END
    "                      upgraded file is kept as DURADUD.UPG (after a Y)" LINE_END
    "  /?, -?, -h, --help  show this help and exit" LINE_END
    "  --version           show the version and exit" LINE_END LINE_END
    "Exit code (%ERRORLEVEL%): 0 upgraded, or gone back; 1 declined, or no usable" LINE_END
    "DURADUD.DAT; 255 Ctrl-C or Ctrl-Break; any other, the error number of the" LINE_END
    "failed step, as in \"Runtime error NNN at SSSS:OOOO.\". See duradud-upgrade.txt" LINE_END
    "beside this program." LINE_END;
#else
#define LINE_END "\n"
constexpr std::array<std::string_view, 3> help_options{"--help", "-h", "-?"};
constexpr std::string_view help_text =
    "Usage: duradud-upgrade" LINE_END
    "Upgrades DURADUD.DAT in the current directory from versions 1.9 - 2.3 to 2.4," LINE_END
    "keeping the legacy file as DURADUD.OLD, after a one-key confirmation (Y/N)." LINE_END
    "Any other argument is ignored; a line on standard error says so." LINE_END LINE_END
    "  --undo          go back: DURADUD.OLD becomes DURADUD.DAT again, and the" LINE_END
    "                  upgraded file is kept as DURADUD.UPG (after a Y)" LINE_END
    "  -h, -?, --help  show this help and exit" LINE_END
    "  --version       show the version and exit" LINE_END LINE_END
    "Exit status: 0 upgraded, or gone back; 1 declined, or no usable DURADUD.DAT;" LINE_END
    "255 a break request; any other, the error number of the failed step, as" LINE_END
    "reported in \"Runtime error NNN at SSSS:OOOO.\". See duradud-upgrade(1)." LINE_END;
#endif
constexpr std::string_view version_text = "duradud-upgrade " DURADUD_VERSION LINE_END;

constexpr int no_text_asked_for = -1;

// Takes --undo out of the arguments, each time it is given: whether it was.
bool take_undo_option(int& argc, char** argv) {
  int kept = 1;
  for (int index = 1; index < argc; ++index) {
    if (std::string_view(argv[index]) != "--undo") {
      argv[kept++] = argv[index];
    }
  }
  const bool undo = kept != argc;
  argc = kept;
  return undo;
}

// Prints the text that the first argument asking for one asks for, and gives the exit status:
// the program takes no options, but a user who tries --help first must not find the dialogue
// instead. Gives no_text_asked_for, printing nothing, when no argument asks for a text.
int print_text_asked_for(int argc, char** argv) {
  for (int index = 1; index < argc; ++index) {
    const std::string_view argument = argv[index];
    const bool help = std::ranges::find(help_options, argument) != help_options.end();
    if (help || argument == "--version") {
      const auto written =
          platform::console::write_standard_output(help ? help_text : version_text);
      if (written.is_error()) {
        // As duradud-show says it: the exit status alone would leave a script guessing.
        std::fprintf(stderr, "duradud-upgrade: write error: %s\n",
                     platform::system_words(written.error()));
        return written.error().number;
      }
      return 0;
    }
  }
  return no_text_asked_for;
}

}  // namespace

int main(int argc, char** argv) {
  // The arguments in the same characters as the names the notes quote beside them.
  platform::take_arguments_as_paths(argc, argv);
  // Found only where a note names the other program: an ordinary run never looks for it. The
  // program never changes its directory, which a relative name of it is taken from.
  show::find_program_folder_when_named(
      [](const char* started_as, std::span<char> folder) {
        return !platform::program_folder(started_as, folder).is_error();
      },
      argv[0]);
  if (const int status = print_text_asked_for(argc, argv); status != no_text_asked_for) {
    return status;
  }
  const bool undo = take_undo_option(argc, argv);
  // Before the dialogue takes the terminal.
  upgrade::note_ignored_arguments(std::span(argv, static_cast<std::size_t>(argc)).subspan(1));
  // A console that no one can see would show no warning and pass on no key.
  if (platform::console::is_unseen()) {
    upgrade::note_unseen_console();
    return upgrade::declined;
  }
  // The application, virtualized, saves elsewhere: this folder's data file is not its own.
  static std::array<char, 98304> virtual_store;  // a path of 32767 characters in UTF-8
  if (platform::virtual_store_copy(virtual_store)) {
    upgrade::note_virtual_store_copy(virtual_store.data());
    return upgrade::declined;
  }
  std::optional<upgrade::Failure> failure;
  int status = 0;
  {
    const platform::console::Session console;
    auto outcome = undo ? upgrade::run_undo() : upgrade::run_upgrade();
    if (outcome.is_error()) {
      failure = outcome.error();
      status = upgrade::end_run(*failure);
    } else {
      status = outcome.release_value();
    }
  }
  // Once the terminal is as it was, and the cursor at the start of a line.
  if (failure) {
    upgrade::note_failure(*failure);
  }
  upgrade::note_kept();
  return status;
}
