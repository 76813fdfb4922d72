// duradud-show: prints what a data file holds, field by field, and which layout it has, or
// checks that a data file is the upgrade of its backup, without changing anything.

#include <getopt.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <optional>
#include <string_view>

#include "core/files.h"
#include "records/upgrade_record.h"
#include "show/data_file.h"
#include "show/fields.h"
#include "show/messages.h"
#include "show/status.h"
#include "show/verify.h"
#include "system/files/reading.h"
#include "system/files/working_directory.h"
#include "text/escaping.h"

namespace {

using namespace show;

#ifdef _WIN32
// In Windows's terms: folders, /?, exit codes; the C runtime writes each line end as CR LF.
constexpr std::string_view help_text =
    "Usage: duradud-show.exe [--format=LAYOUT] [--json] [FILE]\n"
    "  or:  duradud-show.exe --verify [--json] [FOLDER]\n"
    "  or:  duradud-show.exe --status [--json] [FOLDER]\n"
    "Print the fields of the record at the start of a data file, one a line, and\n"
    "tell whether it holds a legacy record (versions 1.9 to 2.3) or one already\n"
    "upgraded to version 2.4. FILE defaults to DURADUD.DAT in the current folder,\n"
    "in any case of letters. With FILE -, read standard input to its end.\n"
    "\n"
    "  --format=LAYOUT  read the record as LAYOUT, legacy or upgraded (or new),\n"
    "                   whatever the file holds\n"
    "  --json           print the same as one JSON object\n"
    "  --verify         tell whether DURADUD.DAT in FOLDER (by default the current\n"
    "                   folder) is exactly the upgrade of DURADUD.OLD there,\n"
    "                   and list the fields that differ\n"
    "  --status         name the state of DURADUD.DAT, DURADUD.NEW and DURADUD.OLD\n"
    "                   in FOLDER, with what decides it and the commands that\n"
    "                   finish it or the next step\n"
    "  /?, -?, -h, --help\n"
    "                   print this help and exit\n"
    "  --version        print the version and exit\n"
    "\n"
    "Exit code (%ERRORLEVEL%):\n"
    " 0  shown; with --verify, DURADUD.DAT is the upgrade of DURADUD.OLD; with\n"
    "    --status, nothing is left to do, or the upgrade can be run\n"
    " 1  a file cannot be read or holds no record of the layout; with --verify, a\n"
    "    file is missing or DURADUD.DAT is not the upgrade of DURADUD.OLD; with\n"
    "    --status, the operator must act\n"
    " 2  bad command line\n"
    "\n"
    "Files are only ever read. See duradud-show.txt beside this program.\n";
#else
constexpr std::string_view help_text =
    "Usage: duradud-show [--format=LAYOUT] [--json] [FILE]\n"
    "  or:  duradud-show --verify [--json] [DIR]\n"
    "  or:  duradud-show --status [--json] [DIR]\n"
    "Print the fields of the record at the start of a data file, one a line, and\n"
    "tell whether it holds a legacy record (versions 1.9 to 2.3) or one already\n"
    "upgraded to version 2.4. FILE defaults to DURADUD.DAT in the current directory,\n"
    "in any case of letters, and must be a regular file; a FILE may also be a FIFO,\n"
    "read to its end. With FILE -, read standard input.\n"
    "\n"
    "  --format=LAYOUT  read the record as LAYOUT, legacy or upgraded (or new),\n"
    "                   whatever the file holds\n"
    "  --json           print the same as one JSON object\n"
    "  --verify         tell whether DURADUD.DAT in DIR (by default the current\n"
    "                   directory) is exactly the upgrade of DURADUD.OLD there,\n"
    "                   and list the fields that differ\n"
    "  --status         name the state of DURADUD.DAT, DURADUD.NEW and DURADUD.OLD\n"
    "                   in DIR, with what decides it and the commands that finish\n"
    "                   it or the next step\n"
    "  -h, -?, --help   print this help and exit\n"
    "  --version        print the version and exit\n"
    "\n"
    "Exit status:\n"
    " 0  shown; with --verify, DURADUD.DAT is the upgrade of DURADUD.OLD; with\n"
    "    --status, nothing is left to do, or the upgrade can be run\n"
    " 1  a file cannot be read or holds no record of the layout; with --verify, a\n"
    "    file is missing or DURADUD.DAT is not the upgrade of DURADUD.OLD; with\n"
    "    --status, the operator must act\n"
    " 2  bad command line\n"
    "\n"
    "Files are only ever read.\n";
#endif

// What a file holds, or what it is read as.
enum class Layout { legacy, upgraded, neither };

struct Options {
  std::optional<Layout> format;  // the layout asked for, if any
  bool json = false;
  bool verify = false;
  bool status = false;
  // Also the folder of --status. It points into argv and is null when no operand was given: main
  // then looks up DURADUD.DAT itself, while verify and status are handed the null.
  const char* operand = nullptr;  // FILE, or DIR with --verify
};

// Windows's own commands give their help for /?, wherever it stands.
bool asks_for_windows_help(int argc, char** argv) {
  // Where DURADUD_SLASH_HELP is zero the loop never runs, and /? stays an ordinary operand. Since
  // main asks this before parse, /? gives the help even beside an option that parse would refuse.
  for (int index = 1; DURADUD_SLASH_HELP && index < argc; ++index) {
    if (std::string_view(argv[index]) == "/?") {
      return true;
    }
  }
  return false;
}

// After the message that says what is wrong.
int bad_usage() {
  std::fputs("Try 'duradud-show --help' for more information.\n", stderr);
  return bad_command_line;
}

// The match is exact, case included. Layout::neither has no spelling, so a layout asked for is
// always one that can be read.
std::optional<Layout> layout_named(std::string_view name) {
  if (name == "legacy") {
    return Layout::legacy;
  }
  if (name == "upgraded" || name == "new") {
    return Layout::upgraded;
  }
  return std::nullopt;
}

// Gives the exit status when the program must end here, after help, the version or a usage error,
// and nullopt when main is to go on with the options filled in. It goes over argv twice: first to
// refuse unknown long options and unify the spellings of help, then with getopt_long to act on
// them.
std::optional<int> parse(int argc, char** argv, Options& options) {
  // getopt_long returns these numbers. Starting at 1 keeps them apart from 0, and as small numbers
  // they cannot be taken for the '?' it returns on an error. Inside this function verify and
  // status mean these values, hiding the functions of the same names.
  enum Option : int { format = 1, json, verify, status, help, version };
  constexpr std::array<option, 7> long_options{{
      {"format", required_argument, nullptr, format},
      {"json", no_argument, nullptr, json},
      {"verify", no_argument, nullptr, verify},
      {"status", no_argument, nullptr, status},
      {"help", no_argument, nullptr, help},
      {"version", no_argument, nullptr, version},
      {nullptr, 0, nullptr, 0},
  }};
  // Options are taken whole, as duradud-upgrade takes them, which has the same spellings for
  // help: getopt's abbreviations (--ver for --version) would make the two programs differ.
  static std::array<char, sizeof "--help"> help_option{"--help"};
  for (int index = 1; index < argc; ++index) {
    const std::string_view argument = argv[index];
    // What follows is operands, so a file named -h or --ver can still be given after it.
    if (argument == "--") {
      break;
    }
    if (argument == "-h" || argument == "-?") {
      // argv keeps this pointer after parse returns, and its elements are not const, hence a
      // static, writable array instead of the literal.
      argv[index] = help_option.data();
    } else if (argument.starts_with("--") &&
               std::ranges::none_of(long_options, [&](const option& known) {
                 // The last entry's name is null and must not be compared as a string. For
                 // --format=legacy the '=' stands at 8, so 6 characters from position 2 give
                 // "format". Without '=' the count is huge and substr takes all the rest, so --ver
                 // is compared as "ver" and matches nothing.
                 return known.name != nullptr &&
                        argument.substr(2, argument.find('=') - 2) == known.name;
               })) {
      std::fprintf(stderr, "duradud-show: unrecognized option '%s'\n", argv[index]);
      return bad_usage();
    }
  }
  // getopt names the program by argv[0] in its messages, as every message here does.
  static std::array<char, sizeof "duradud-show"> program_name{"duradud-show"};
  // From here on the path in argv[0] is gone; main has to take the program's folder from it before
  // calling parse.
  argv[0] = program_name.data();
  for (int chosen = 0;
       (chosen = getopt_long(argc, argv, "", long_options.data(), nullptr)) != -1;) {
    switch (chosen) {
      case format:
        // A repeated --format replaces the earlier one. The option requires an argument, so optarg
        // is set here.
        options.format = layout_named(optarg);
        if (!options.format) {
          std::fprintf(stderr, "duradud-show: invalid layout '%s' (legacy, upgraded or new)\n",
                       optarg);
          return bad_usage();
        }
        break;
      case json:
        options.json = true;
        break;
      case verify:
        options.verify = true;
        break;
      case status:
        options.status = true;
        break;
      // Options act in the order getopt_long meets them: --help --format=x prints the help and
      // gives 0, while --format=x --help stops at the bad layout and gives 2.
      case help:
        std::fwrite(help_text.data(), 1, help_text.size(), stdout);
        return finish_output(done);
      case version:
        std::printf("duradud-show %s\n", DURADUD_VERSION);
        return finish_output(done);
      default:  // getopt has said what is wrong
        return bad_usage();
    }
  }
  // optind now stands at the first operand. Taking it moves the index on, so anything still left
  // is one operand too many.
  if (optind < argc) {
    options.operand = argv[optind++];
  }
  if (optind < argc) {
    std::fprintf(stderr, "duradud-show: extra operand '%s'\n", argv[optind]);
    return bad_usage();
  }
  // Conflicts are tested once all options are read, so their order on the command line does not
  // matter.
  if (options.verify && options.format) {
    std::fputs("duradud-show: --verify compares whole records and takes no --format\n", stderr);
    return bad_usage();
  }
  // main looks at verify before status, so without this refusal --status would be silently ignored
  // beside --verify.
  if (options.status && (options.verify || options.format)) {
    std::fputs(
        "duradud-show: --status looks at the three files and takes no --verify or --format\n",
        stderr);
    return bad_usage();
  }
  return std::nullopt;
}

// What the file holds, told as the upgrade and duradud-show --status tell it.
Layout layout_held(const Contents& contents) {
  // The count goes along with the record because a short file fills only part of it. With no
  // default case, a compiler that checks enum switches can point out a kind added later.
  switch (records::classify_record(contents.start, contents.count).kind) {
    case records::RecordKind::legacy:
      return Layout::legacy;
    case records::RecordKind::upgraded:
      return Layout::upgraded;
    // Both become neither here; main tells them apart again by the number of bytes read, to word
    // its message.
    case records::RecordKind::too_short:
    case records::RecordKind::overlong_text:
      break;
  }
  return Layout::neither;
}

// These words are the values of "layout" and "read_as" in the JSON output, so changing one changes
// what scripts read.
const char* layout_name(Layout layout) {
  switch (layout) {
    case Layout::legacy:
      return "legacy";
    case Layout::upgraded:
      return "upgraded";
    case Layout::neither:
      break;
  }
  return "neither";
}

// What is told ahead of the fields. held comes from the file's content and read_as from --format
// or, without it, from held, so the two can differ. The file name is borrowed and must outlive the
// header.
struct Header {
  const char* file;
  std::uint64_t size;
  Layout held;
  Layout read_as;  // legacy or upgraded
};

// The bytes lie in a LegacyRecord whichever layout they have; it is the longer of the two, 6260
// bytes against 6247, so an upgraded record fits at its start. The caller must have checked that
// the file filled the layout asked for, or bytes that never came from the file would be shown as
// fields.
template <typename Printer>
void show_record(const Header& header, const records::LegacyRecord& start, Printer& printer) {
  if (header.read_as == Layout::legacy) {
    show_fields(start, records::legacy_layout::fields, printer);
    return;
  }
  show_fields(records::data_record_at_start(start), records::data_layout::fields, printer);
}

void show_text(const Header& header, const records::LegacyRecord& start) {
  std::printf("file: ");
  put_quoted_name(stdout, header.file);
  std::printf(" (%" PRIu64 " bytes)\nlayout: ", header.size);
  if (header.held == Layout::legacy) {
    std::printf("legacy record of versions 1.9 to 2.3");
  } else if (header.held == Layout::upgraded) {
    std::printf("version 2.4 record, already upgraded");
  } else {
    std::printf("neither layout");
  }
  // Differs only when --format named another layout than the one found. A legacy file with
  // --format=new gives "legacy record of versions 1.9 to 2.3; read as a version 2.4 record as
  // asked (the first 6247 bytes)".
  if (header.held != header.read_as) {
    std::printf(header.read_as == Layout::legacy ? "; read as a legacy record as asked"
                                                 : "; read as a version 2.4 record as asked");
  }
  // The length follows the layout read, not the one held.
  std::printf(header.read_as == Layout::legacy ? " (the first 6260 bytes)\n"
                                               : " (the first 6247 bytes)\n");
  TextPrinter printer;
  show_record(header, start, printer);
}

// Opens the outer object and the one for the fields, which JsonPrinter::end closes together;
// adding a member after the fields would mean splitting that call.
void show_json(const Header& header, const records::LegacyRecord& start) {
  std::printf("{\n  \"file\": ");
  put_json_string(header.file);
  std::printf(",\n  \"size\": %" PRIu64
              ",\n  \"layout\": \"%s\",\n  \"read_as\": \"%s\",\n"
              "  \"fields\": {",
              header.size, layout_name(header.held), layout_name(header.read_as));
  JsonPrinter printer;
  show_record(header, start, printer);
  JsonPrinter::end();
}

}  // namespace

int main(int argc, char** argv) {
  platform::take_arguments_as_paths(argc, argv);
  write_console_streams_as_bytes();
  static std::array<char, 4096> folder;
  // A failure here is passed over: the run goes on with no folder remembered. The buffer is
  // static, so the pointer handed on stays valid until the program ends.
  if (!platform::program_folder(argv[0], folder).is_error()) {
    remember_program_folder(folder.data());
  }
  if (asks_for_windows_help(argc, argv)) {
    std::fwrite(help_text.data(), 1, help_text.size(), stdout);
    return finish_output(done);
  }
  Options options;
  // A value means that parse has already said all there is to say.
  if (const auto finished = parse(argc, argv, options)) {
    return *finished;
  }
  // Known only once parse has succeeded, so usage errors go to standard error alone, even with
  // --json.
  report_failures_as_json(options.json);
  if (options.verify) {
    return finish_output(verify(options.operand, options.json));
  }
  if (options.status) {
    return finish_output(status(options.operand, options.json));
  }

  // Without a FILE, the data file as the upgrade finds it; standard input only when named.
  std::optional<platform::FileName> data_file;
  const char* file = options.operand;
  Source source = Source::named;
  if (file == nullptr) {
    // The pointer leads into data_file, which is declared outside this block so that the name
    // lives as long as file is used.
    file = data_file.emplace(platform::look_up("DURADUD.DAT").spelling).c_str();
    source = Source::found;
  } else if (std::string_view(file) == "-") {
    source = Source::standard_input;
  }
  auto read = read_data_file(file, source);
  // Reading can come to nothing in two ways: an error of the system, or a result without contents
  // that carries the words to print instead.
  if (read.is_error()) {
    return fail(file, read.error());
  }
  const Read read_file = read.release_value();
  if (!read_file.contents) {
    // Passed as an argument and not as the format, so a percent sign in it is printed as it is.
    return fail(file, "%s", read_file.instead);
  }
  const Contents& contents = *read_file.contents;

  Header header{file, contents.size, layout_held(contents), Layout::neither};
  // --format wins over what was found. It cannot name neither, so neither after this line means
  // that no layout was asked for and the file fits none.
  header.read_as = options.format.value_or(header.held);
  // With the whole legacy length read, the file is not too short, which leaves a text with too
  // large a length byte as the reason. The classification is run again to learn which field; its
  // overlong is read without a test, so classify_record must set it in this case.
  if (header.read_as == Layout::neither && contents.count >= records::LegacyRecord::size) {
    const records::OverlongText overlong =
        *records::classify_record(contents.start, contents.count).overlong;
    return fail(file,
                "%" PRIu64
                " bytes, no record of either layout: the length byte of its %.*s says %u, more "
                "than the field's %u (--format=legacy reads it as a legacy record all the same)",
                header.size, static_cast<int>(overlong.name.size()), overlong.name.data(),
                overlong.length, static_cast<unsigned>(overlong.capacity));
  }
  if (header.read_as == Layout::neither) {
    return fail(file,
                "%" PRIu64
                " bytes, too short for either layout (a legacy record takes 6260 bytes, an "
                "upgraded one 6247)",
                header.size);
  }
  // Matters when --format asks for a layout the file is too short for: 6250 bytes fail as legacy,
  // which needs 6260, but pass as upgraded, which needs 6247.
  const std::uint64_t needed =
      header.read_as == Layout::legacy ? records::LegacyRecord::size : records::DataRecord::size;
  // The test is on the bytes read into the record, which stop at 6260 however long the file is;
  // the message tells the size of the whole file.
  if (contents.count < needed) {
    return fail(file, "%" PRIu64 " bytes, too short for a %s record (%" PRIu64 " bytes)",
                header.size, header.read_as == Layout::legacy ? "legacy" : "version 2.4", needed);
  }

  if (options.json) {
    show_json(header, contents.start);
  } else {
    show_text(header, contents.start);
  }
  // Output may still be buffered, so a full disk can show only now; done then turns into failed.
  return finish_output(done);
}
