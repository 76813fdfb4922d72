#include "upgrade/notes.h"

#include <array>
#include <cstdio>

#include "platform/working_directory.h"
#include "show/escaping.h"

namespace upgrade {
namespace {

// A line is gathered in a buffer of the stream's and written with one call when it ends.
class Line {
 public:
  Line() {
    static std::array<char, 4096> buffer;
    std::setvbuf(stderr, buffer.data(), _IOFBF, buffer.size());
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

}  // namespace upgrade
