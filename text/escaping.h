#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>

namespace show {

// A command line built in a fixed buffer, written so that it runs when pasted into the shell it
// is printed for: cmd on Windows, a POSIX shell elsewhere. The same text goes to the screen
// (put_shell_text) and into JSON (text()).
class ShellCommand {
 public:
  // A word of the shell's own, as it is: "rm", "cd /d", "--verify".
  ShellCommand& word(std::string_view word);
  // A file or directory name (UTF-8 on Windows), quoted as the shell needs it. A POSIX shell
  // gets it as it is when every byte is plain, else in single quotes, where a control or a byte
  // outside well-formed UTF-8 is made by printf, so that it never reaches the terminal. cmd gets
  // it in double quotes where it holds a space or one of cmd's own characters, a control (no
  // Windows name has one) as "?".
  ShellCommand& name(std::string_view name);
  // One of this project's programs ("duradud-upgrade"), as the user reaches this one: by name
  // where this one was found on the PATH, else by the full path of its folder (on Windows
  // always: cmd looks in the current folder first, which the commands change).
  ShellCommand& program(std::string_view base_name);

  std::string_view text() const { return {bytes_.data(), length_}; }
  // For put_json_string; a command too long for the buffer is cut short, never overrun.
  const char* c_str() const { return bytes_.data(); }

 private:
  void put(char byte);
  void put(std::string_view text);
  void separate();

  std::array<char, 16384> bytes_{};
  std::size_t length_ = 0;
};

// Keeps the folder ShellCommand::program names the programs in (platform::program_folder): empty
// for a program found on the PATH.
void remember_program_folder(std::string_view folder);
// Or the way to find it from the name the program was started by (its argv[0]), which fills
// the folder given (with room for 4096 bytes) and says whether it found it: asked once, when a
// command first names a program, so that a run whose notes name none never looks. Only for a
// program that stays in the directory it started in.
using ProgramFolderFinder = bool (*)(const char* started_as, std::span<char> folder);
void find_program_folder_when_named(ProgramFolderFinder find, const char* started_as);

// Writes text to the stream as the console shows it: on Windows UTF-8 is turned into the
// console's code page (a character it lacks as "?", as cmd's own dir shows it); elsewhere the
// bytes as they are.
void put_shell_text(std::FILE* stream, std::string_view text);

// On Windows, makes standard output and error write their bytes as they are where they are a
// console, which shows them in its code page: in text mode Wine's C runtime takes them for
// Latin-1 (a console moves to the next line's start at a line feed alone). Elsewhere nothing.
void write_console_streams_as_bytes();

// Writes a file name for a message, safe to show on a terminal and to paste back: on Windows as
// ShellCommand::name quotes it for cmd; elsewhere as ls and the core utilities quote it, in
// single quotes where it holds a space or a character the shell treats specially, and with
// $'\n'-style escapes for control characters and bytes outside ASCII.
void put_quoted_name(std::FILE* stream, const char* name);

// Writes bytes (a file name, a message) as a JSON string: UTF-8 as it is, a byte that is not
// part of valid UTF-8 as the lone surrogate U+DC80 to U+DCFF (as Python's surrogateescape
// decodes it), and the quote, the backslash and every control character escaped: C0, DEL and C1
// (U+0080 to U+009F, whose CSI a terminal would act on) as \u00XX, so that the output never
// controls a terminal.
void put_json_string(const char* bytes);

// Writes a record's text in double quotes. Texts are bytes in the application's own character
// set: they are shown as ASCII, everything else escaped (\xHH, or \u00HH in JSON), so the
// output is always plain text.
void put_text(std::span<const std::uint8_t> text, bool json);

// Writes a field's name as a JSON key: "carried byte 1" becomes "carried_byte_1".
void put_json_key(std::string_view name);

}  // namespace show
