// duradud-show: prints what a data file holds, field by field, and which layout it has,
// without changing anything.

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>

#include "platform/dos_error.h"
#include "platform/files.h"
#include "records/upgrade_record.h"

namespace {

constexpr int shown = 0;
constexpr int unreadable = 1;
constexpr int bad_command_line = 2;

constexpr std::string_view help_text =
    "Usage: duradud-show [--format legacy|new] [--json] [FILE]\n"
    "Print the fields of the record at the start of a data file, one a line, and tell whether\n"
    "it holds a legacy record (versions 1.9 to 2.3) or one already upgraded to version 2.4.\n"
    "FILE defaults to DURADUD.DAT in the current directory, in any case of letters.\n"
    "\n"
    "  --format legacy|new  read the record as that layout, whatever it looks like\n"
    "  --json               print the fields as one JSON object\n"
    "  --help               print this help and exit\n"
    "  --version            print the version and exit\n"
    "\n"
    "Exit status: 0 shown, 1 the file cannot be read or holds neither layout, 2 bad command line.\n"
    "The file is only ever read.\n";

enum class Layout { detect, legacy, upgraded };

struct Options {
  Layout layout = Layout::detect;
  bool json = false;
  const char* file = "DURADUD.DAT";
};

int usage_error(const char* problem, const char* what) {
  std::fprintf(stderr, "duradud-show: %s '%s'\nTry 'duradud-show --help'.\n", problem, what);
  return bad_command_line;
}

[[gnu::format(printf, 2, 3)]] int file_error(const char* file, const char* format, ...) {
  std::fprintf(stderr, "duradud-show: %s: ", file);
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(stderr, format, arguments);
  va_end(arguments);
  std::fputc('\n', stderr);
  return unreadable;
}

// ---------------------------------------------------------------------------------------------
// Output. Texts are bytes in the application's own character set: they are shown as ASCII,
// with everything else escaped, so the output is always plain text.

void put_text(std::span<const std::uint8_t> text, bool json) {
  std::putchar('"');
  for (const std::uint8_t byte : text) {
    if (byte == '"' || byte == '\\') {
      std::printf("\\%c", byte);
    } else if (byte >= 0x20 && byte < 0x7F) {
      std::putchar(byte);
    } else {
      std::printf(json ? "\\u%04x" : "\\x%02X", byte);
    }
  }
  std::putchar('"');
}

// Writes a field name as a JSON key: "carried byte 1" becomes carried_byte_1.
void put_key(std::string_view name) {
  std::putchar('"');
  for (const char c : name) {
    std::putchar(c == ' ' ? '_' : c);
  }
  std::printf("\": ");
}

class TextPrinter {
 public:
  static void byte(std::string_view name, std::uint8_t value) {
    std::printf("%.*s: %u\n", static_cast<int>(name.size()), name.data(), value);
  }

  template <std::size_t Capacity>
  void text(std::string_view name, records::ConstCountedString<Capacity> field) {
    std::printf("%.*s: ", static_cast<int>(name.size()), name.data());
    put_text(field.text(), false);
    if (field.length() > Capacity) {
      std::printf(" (length byte %u, more than the capacity %zu)", field.length(), Capacity);
    }
    std::putchar('\n');
  }

  static void unread(std::string_view name, std::span<const std::uint8_t> bytes) {
    std::printf("%.*s:", static_cast<int>(name.size()), name.data());
    for (const std::uint8_t byte : bytes) {
      std::printf(" %u", byte);
    }
    std::putchar('\n');
  }

  // Entries are numbered from 1; a run of empty entries takes one line.
  template <typename Record, std::size_t Count, std::size_t Capacity>
  void table(const Record& record, const records::TextTable<Record, Count, Capacity>& table) {
    const auto name = table.name;
    for (std::size_t entry = 1; entry <= Count; ++entry) {
      const auto field = record[table.entry(entry)];
      if (field.length() != 0) {
        std::array<char, 64> label{};
        std::snprintf(label.data(), label.size(), "%.*s %zu", static_cast<int>(name.size()),
                      name.data(), entry);
        text(label.data(), field);
        continue;
      }
      std::size_t last = entry;
      while (last < Count && record[table.entry(last + 1)].length() == 0) {
        ++last;
      }
      if (last == entry) {
        std::printf("%.*s %zu: empty\n", static_cast<int>(name.size()), name.data(), entry);
      } else {
        std::printf("%.*s %zu to %zu: empty\n", static_cast<int>(name.size()), name.data(), entry,
                    last);
      }
      entry = last;
    }
  }
};

class JsonPrinter {
 public:
  void byte(std::string_view name, std::uint8_t value) {
    member(name);
    std::printf("%u", value);
  }

  template <std::size_t Capacity>
  void text(std::string_view name, records::ConstCountedString<Capacity> field) {
    member(name);
    text_value(field);
  }

  void unread(std::string_view name, std::span<const std::uint8_t> bytes) {
    member(name);
    const char* separator = "";
    std::putchar('[');
    for (const std::uint8_t byte : bytes) {
      std::printf("%s%u", separator, byte);
      separator = ", ";
    }
    std::putchar(']');
  }

  template <typename Record, std::size_t Count, std::size_t Capacity>
  void table(const Record& record, const records::TextTable<Record, Count, Capacity>& table) {
    member(table.name);
    std::putchar('[');
    for (std::size_t entry = 1; entry <= Count; ++entry) {
      std::printf("\n      ");
      text_value(record[table.entry(entry)]);
      std::putchar(entry < Count ? ',' : '\n');
    }
    std::printf("    ]");
  }

  static void end() { std::printf("\n  }\n}\n"); }

 private:
  template <std::size_t Capacity>
  void text_value(records::ConstCountedString<Capacity> field) {
    std::printf(R"({"length": %u, "capacity": %zu, "text": )", field.length(), Capacity);
    put_text(field.text(), true);
    std::putchar('}');
  }

  void member(std::string_view name) {
    std::printf(first_ ? "\n    " : ",\n    ");
    first_ = false;
    put_key(name);
  }

  bool first_ = true;
};

template <typename Record, typename Printer>
void show_field(const Record& record, records::ByteField<Record> field, Printer& printer) {
  printer.byte(field.name, record[field]);
}

template <typename Record, std::size_t Capacity, typename Printer>
void show_field(const Record& record, records::TextField<Record, Capacity> field,
                Printer& printer) {
  printer.text(field.name, record[field]);
}

template <typename Record, typename Printer>
void show_field(const Record& record, records::UnreadBytes<Record> field, Printer& printer) {
  printer.unread(field.name, record.raw().subspan(field.offset, field.size));
}

template <typename Record, std::size_t Count, std::size_t Capacity, typename Printer>
void show_field(const Record& record, const records::TextTable<Record, Count, Capacity>& field,
                Printer& printer) {
  printer.table(record, field);
}

template <typename Record, typename Fields, typename Printer>
void show_fields(const Record& record, const Fields& fields, Printer& printer) {
  std::apply([&](const auto&... field) { (show_field(record, field, printer), ...); }, fields);
}

// The first bytes of a file, read as the version 2.4 record.
records::DataRecord as_data_record(const records::LegacyRecord& image) {
  records::DataRecord data;
  std::copy_n(image.raw().begin(), records::DataRecord::size, data.raw().begin());
  return data;
}

struct Header {
  const char* file;
  std::uint64_t size;
  Layout layout;
};

template <typename Printer>
void show(const Header& header, const records::LegacyRecord& image, Printer& printer) {
  if (header.layout == Layout::legacy) {
    show_fields(image, records::legacy_layout::fields, printer);
    return;
  }
  show_fields(as_data_record(image), records::data_layout::fields, printer);
}

void show_text(const Header& header, const records::LegacyRecord& image) {
  std::printf("file: %s (%" PRIu64 " bytes)\n", header.file, header.size);
  std::printf(header.layout == Layout::legacy
                  ? "layout: legacy record of versions 1.9 to 2.3 (the first 6260 bytes)\n"
                  : "layout: version 2.4 record, already upgraded (the first 6247 bytes)\n");
  TextPrinter printer;
  show(header, image, printer);
}

void show_json(const Header& header, const records::LegacyRecord& image) {
  // The file name goes out as the system spells it; only what JSON forbids is escaped.
  std::printf("{\n  \"file\": \"");
  for (const char* c = header.file; *c != '\0'; ++c) {
    const auto byte = static_cast<unsigned char>(*c);
    if (byte == '"' || byte == '\\') {
      std::printf("\\%c", byte);
    } else if (byte < 0x20) {
      std::printf("\\u%04x", byte);
    } else {
      std::putchar(byte);
    }
  }
  std::printf("\",\n  \"size\": %" PRIu64 ",\n  \"layout\": \"%s\",\n  \"fields\": {", header.size,
              header.layout == Layout::legacy ? "legacy" : "upgraded");
  JsonPrinter printer;
  show(header, image, printer);
  JsonPrinter::end();
}

std::optional<int> parse(int argc, char** argv, Options& options) {
  bool file_given = false;
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (options_ended || argument == "-" || !argument.starts_with("-")) {
      if (file_given) {
        return usage_error("more than one file:", argv[i]);
      }
      options.file = argv[i];
      file_given = true;
    } else if (argument == "--") {
      options_ended = true;
    } else if (argument == "--help") {
      std::fwrite(help_text.data(), 1, help_text.size(), stdout);
      return shown;
    } else if (argument == "--version") {
      std::printf("duradud-show %s\n", DURADUD_VERSION);
      return shown;
    } else if (argument == "--json") {
      options.json = true;
    } else if (argument == "--format" || argument.starts_with("--format=")) {
      const char* value = argument == "--format" ? (i + 1 < argc ? argv[++i] : nullptr)
                                                 : argv[i] + std::strlen("--format=");
      if (value == nullptr) {
        return usage_error("option needs a value:", "--format");
      }
      if (std::string_view(value) == "legacy") {
        options.layout = Layout::legacy;
      } else if (std::string_view(value) == "new") {
        options.layout = Layout::upgraded;
      } else {
        return usage_error("--format takes legacy or new, not", value);
      }
    } else {
      return usage_error("unknown option", argv[i]);
    }
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (const auto done = parse(argc, argv, options)) {
    return *done;
  }

  auto opened = platform::open_read_only(platform::look_up(options.file));
  if (opened.is_error()) {
    return file_error(options.file, "%s", platform::describe(opened.error()));
  }
  const platform::File file = opened.release_value();
  records::LegacyRecord image;
  auto size = platform::size_of(file);
  auto read = platform::read_up_to(file, image.raw());
  if (size.is_error() || read.is_error()) {
    return file_error(options.file, "%s",
                      platform::describe(size.is_error() ? size.error() : read.error()));
  }
  // The name as the directory spells it, which may differ in case from the one asked for.
  const platform::FileName shown_name = platform::look_up(options.file).spelling;
  Header header{shown_name.c_str(), size.release_value(), options.layout};
  const std::size_t count = read.release_value();

  if (header.layout == Layout::detect) {
    if (count >= records::DataRecord::size && records::is_upgraded(as_data_record(image))) {
      header.layout = Layout::upgraded;
    } else if (count >= records::LegacyRecord::size) {
      header.layout = Layout::legacy;
    } else {
      return file_error(options.file,
                        "%" PRIu64
                        " bytes, too short for either layout (a legacy record takes 6260 bytes, "
                        "an upgraded one 6247)",
                        header.size);
    }
  }
  const std::size_t needed =
      header.layout == Layout::legacy ? records::LegacyRecord::size : records::DataRecord::size;
  if (count < needed) {
    return file_error(options.file, "%" PRIu64 " bytes, too short for a %s record (%zu bytes)",
                      header.size, header.layout == Layout::legacy ? "legacy" : "version 2.4",
                      needed);
  }

  if (options.json) {
    show_json(header, image);
  } else {
    show_text(header, image);
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    return file_error("standard output", "%s", std::strerror(errno));
  }
  return shown;
}
