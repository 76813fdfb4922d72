#include "text/escaping.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "text/utf8.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

namespace show {
namespace {

bool is_printable(unsigned char byte) { return byte >= 0x20 && byte < 0x7F; }

#ifndef _WIN32
bool is_plain(unsigned char byte) {
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
         (byte >= '0' && byte <= '9') || std::strchr("%+,-./:@_", byte) != nullptr;
}

// The escape that $'...' takes for a byte that is not printable ASCII.
std::array<char, 8> escape(unsigned char byte) {
  constexpr std::string_view controls = "\a\b\t\n\v\f\r";
  constexpr std::string_view letters = "abtnvfr";
  std::array<char, 8> text{};
  if (const auto at = controls.find(static_cast<char>(byte)); at != std::string_view::npos) {
    std::snprintf(text.data(), text.size(), "\\%c", letters[at]);
  } else {
    std::snprintf(text.data(), text.size(), "\\%03o", byte);
  }
  return text;
}
#endif

// The folder the programs are named in, with its separator; empty for the PATH.
std::array<char, 4096> program_folder{};
// How to find it where it is not known yet, and from what: the two side by side, as one is
// never asked for without the other.
struct FolderToFind {
  ProgramFolderFinder find = nullptr;
  const char* started_as = nullptr;
};
FolderToFind folder_to_find;

#ifdef _WIN32
constexpr const char* program_suffix = ".exe";
#else
constexpr const char* program_suffix = "";
#endif

unsigned char byte_at(std::string_view text, std::size_t at) {
  return at < text.size() ? static_cast<unsigned char>(text[at]) : 0;
}

}  // namespace

void ShellCommand::put(char byte) {
  if (length_ + 1 < bytes_.size()) {
    bytes_[length_++] = byte;
    bytes_[length_] = '\0';
  }
}

void ShellCommand::put(std::string_view text) {
  for (const char c : text) {
    put(c);
  }
}

void ShellCommand::separate() {
  if (length_ != 0) {
    put(' ');
  }
}

ShellCommand& ShellCommand::word(std::string_view word) {
  separate();
  put(word);
  return *this;
}

#ifdef _WIN32

ShellCommand& ShellCommand::name(std::string_view name) {
  separate();
  // Outside quotes cmd splits at these and gives &, ^, ( and ) meanings of its own; inside
  // them all are plain (a % pair that names a variable is still expanded: no quoting stops it).
  bool plain = !name.empty();
  for (const char c : name) {
    plain = plain && std::strchr(" &()[]{}^=;!'+,`~%", c) == nullptr;
  }
  if (!plain) {
    put('"');
  }
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    put(byte < 0x20 || byte == 0x7F ? '?' : c);
  }
  if (!plain) {
    put('"');
  }
  return *this;
}

#else

ShellCommand& ShellCommand::name(std::string_view name) {
  separate();
  bool plain = !name.empty();
  for (const char c : name) {
    plain = plain && is_plain(static_cast<unsigned char>(c));
  }
  if (plain) {
    put(name);
    return *this;
  }
  // In single quotes every byte is itself but the quote, which ends them. A POSIX shell has no
  // escapes there ($'...' is bash's): a byte that must not reach the terminal as it is, a
  // control or one outside well-formed UTF-8, is made by printf in a command substitution,
  // which drops a final line feed: that one stays as it is, quoted.
  put('\'');
  while (!name.empty()) {
    const auto byte = static_cast<unsigned char>(name[0]);
    std::size_t taken = 1;
    if (byte == '\'') {
      put("'\\''");
    } else if (is_printable(byte) || byte == '\n') {
      put(name[0]);
    } else if (byte >= 0x80 && (taken = platform::utf8::length(name)) != 0 &&
               !(byte == 0xC2 && static_cast<unsigned char>(name[1]) < 0xA0)) {
      put(name.substr(0, taken));
    } else {
      taken = taken == 0 ? 1 : taken;  // a C1 control: both its bytes are made
      put("'\"$(printf '");
      for (std::size_t index = 0; index < taken; ++index) {
        std::array<char, 8> octal{};
        std::snprintf(octal.data(), octal.size(), "\\%03o",
                      static_cast<unsigned char>(name[index]));
        put(octal.data());
      }
      put("')\"'");
    }
    name.remove_prefix(taken);
  }
  put('\'');
  return *this;
}

#endif

ShellCommand& ShellCommand::program(std::string_view base_name) {
  if (const FolderToFind to_find = std::exchange(folder_to_find, {}); to_find.find != nullptr) {
    if (!to_find.find(to_find.started_as, program_folder)) {
      program_folder[0] = '\0';
    }
  }
  std::array<char, sizeof program_folder + 32> path{};
  std::snprintf(path.data(), path.size(), "%s%.*s%s", program_folder.data(),
                static_cast<int>(base_name.size()), base_name.data(), program_suffix);
  return name(path.data());
}

void find_program_folder_when_named(ProgramFolderFinder find, const char* started_as) {
  folder_to_find = {find, started_as};
}

void remember_program_folder(std::string_view folder) {
  folder_to_find = {};
  std::snprintf(program_folder.data(), program_folder.size(), "%.*s",
                static_cast<int>(folder.size()), folder.data());
}

#ifdef _WIN32

void put_shell_text(std::FILE* stream, std::string_view text) {
  // In the console's code page, as cmd writes what it shows or redirects: through UTF-16, a
  // piece at a time (a cut character shows as "?"), into the stream's buffer, so that a line
  // still goes out whole.
  UINT code_page = ::GetConsoleOutputCP();
  if (code_page == 0) {
    code_page = ::GetOEMCP();
  }
  while (!text.empty()) {
    const std::string_view piece = text.substr(0, 1024);
    std::array<wchar_t, 1024> wide{};
    const int count =
        ::MultiByteToWideChar(CP_UTF8, 0, piece.data(), static_cast<int>(piece.size()), wide.data(),
                              static_cast<int>(wide.size()));
    std::array<char, 4096> shown{};
    const int length = ::WideCharToMultiByte(code_page, 0, wide.data(), count, shown.data(),
                                             static_cast<int>(shown.size()), nullptr, nullptr);
    std::fwrite(shown.data(), 1, static_cast<std::size_t>(length), stream);
    text.remove_prefix(piece.size());
  }
}

void write_console_streams_as_bytes() {
  for (std::FILE* stream : {stdout, stderr}) {
    DWORD mode = 0;
    if (::GetConsoleMode(::GetStdHandle(stream == stdout ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE),
                         &mode) != 0) {
      _setmode(_fileno(stream), _O_BINARY);
    }
  }
}

#else

void put_shell_text(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

void write_console_streams_as_bytes() {}

#endif

#ifdef _WIN32

void put_quoted_name(std::FILE* stream, const char* name) {
  put_shell_text(stream, ShellCommand().name(name).text());
}

#else

void put_quoted_name(std::FILE* stream, const char* name) {
  const std::string_view text = name;
  bool plain = !text.empty();
  for (const char c : text) {
    plain = plain && is_plain(static_cast<unsigned char>(c));
  }
  if (plain) {
    std::fputs(name, stream);
    return;
  }
  // Printable runs go in single quotes, everything else in $'...'.
  enum class Quote { none, single, escaped } open = Quote::none;
  const auto switch_to = [&](Quote wanted) {
    if (open == wanted) {
      return;
    }
    if (open != Quote::none) {
      std::fputc('\'', stream);
    }
    if (wanted != Quote::none) {
      std::fputs(wanted == Quote::single ? "'" : "$'", stream);
    }
    open = wanted;
  };
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\'') {
      if (open != Quote::escaped) {
        switch_to(Quote::none);
      }
      std::fputs("\\'", stream);
    } else if (is_printable(byte)) {
      switch_to(Quote::single);
      std::fputc(byte, stream);
    } else {
      switch_to(Quote::escaped);
      std::fputs(escape(byte).data(), stream);
    }
  }
  if (text.empty()) {
    std::fputs("''", stream);
  }
  switch_to(Quote::none);
}

#endif

void put_json_string(const char* bytes) {
  std::putchar('"');
  std::string_view text = bytes;
  while (!text.empty()) {
    const unsigned char byte = byte_at(text, 0);
    std::size_t taken = 1;
    if (byte == '"' || byte == '\\') {
      std::printf("\\%c", byte);
    } else if (byte < 0x20 || byte == 0x7F) {
      std::printf("\\u%04x", byte);
    } else if (byte < 0x80) {
      std::putchar(byte);
    } else if ((taken = platform::utf8::length(text)) == 2 && byte == 0xC2 &&
               byte_at(text, 1) < 0xA0) {
      std::printf("\\u%04x", byte_at(text, 1));  // a C1 control
    } else if (taken != 0) {
      std::fwrite(text.data(), 1, taken, stdout);
    } else {
      taken = 1;
      std::printf("\\udc%02x", byte);
    }
    text.remove_prefix(taken);
  }
  std::putchar('"');
}

void put_text(std::span<const std::uint8_t> text, bool json) {
  std::putchar('"');
  for (const std::uint8_t byte : text) {
    if (byte == '"' || byte == '\\') {
      std::printf("\\%c", byte);
    } else if (is_printable(byte)) {
      std::putchar(byte);
    } else {
      std::printf(json ? "\\u%04x" : "\\x%02X", byte);
    }
  }
  std::putchar('"');
}

void put_json_key(std::string_view name) {
  std::putchar('"');
  for (const char c : name) {
    std::putchar(c == ' ' ? '_' : c);
  }
  std::putchar('"');
}

}  // namespace show
