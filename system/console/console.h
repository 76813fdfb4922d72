#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error_or.h"

namespace platform::console {

// The console for the whole run: the controlling terminal, or, where the process has none,
// standard input for the key and standard error for the screen. While a Session lives the
// terminal is in key mode and break requests are noted; it puts the terminal back as it was,
// and discards the keys typed after the answer.
class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
};

// True where the process's console is one that no one can see: on Windows, that of a terminal
// that runs console programs through pipes of its own and keeps their console window hidden
// (mintty, as Git Bash and MSYS2 start it without ConPTY), which would show nothing of the
// dialogue and never pass on a key. A terminal on Linux is always seen.
bool is_unseen();

// One key press.
struct Key {
  // The character code: the key's byte, or 0 for a key that sends an escape sequence (a
  // function, cursor or Alt key); for a character of several bytes, its first byte.
  std::uint8_t code = 0;
  // The other bytes of a character of several bytes (UTF-8), as typed.
  std::array<std::uint8_t, 3> rest{};
  std::size_t rest_size = 0;
};

// Every write reaches the screen before it returns. A break requested since the last write
// or key read is acted on instead: pending keys are discarded, "^C" and a line end are
// shown, and the write fails with the break request.
ErrorOr<void> write(std::string_view text);
// The text, then a line end (CR LF).
ErrorOr<void> write_line(std::string_view text = {});

// Waits for one key press and takes the whole of it: an escape sequence or a UTF-8 character
// whose bytes come within a key's time of each other. Gives nothing at the end of a
// non-terminal input, which gives one byte a key. A break request is acted on as for write,
// and ends the wait at once.
ErrorOr<std::optional<Key>> read_key();

// Writes the key as its echo, where nothing in it may control the terminal: a character as
// it is, a code that would change the terminal's state (a control code but NUL, BEL, BS,
// TAB, LF and CR, or 0x7F to 0x9F, or a UTF-8 character of that range) as `cat -v` shows it.
ErrorOr<void> write_key(const Key& key);

// True where the dialogue went to standard error, no terminal, and left its last line open: a
// line written there after the run must start a new one.
bool standard_error_mid_line();

// Standard output, unbuffered; for the failure report, the help and the version alone.
ErrorOr<void> write_standard_output(std::string_view text);

}  // namespace platform::console
