// The console on Linux. Its whole state for the run is one Console: the keyboard and the
// screen, the terminal and the settings to put back, the break requests and their wake-up pipe.
// The signal handlers (console_signals_linux.cpp) reach it through the same pointer as the
// dialogue here. Linux's own call: the ioctl TIOCGDEV, which names a terminal's device.

#include "system/console/console_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <initializer_list>
#include <span>

#include "core/dos_error.h"
#include "system/calls/files_posix.h"
#include "system/console/console.h"
#include "system/console/keys.h"

namespace platform::console {
namespace {

constexpr std::string_view line_end = "\r\n";
// The bytes of one key arrive together on a local terminal, but a remote link may space them
// out; a lone Escape is followed by silence. Readline and tmux wait half a second too.
constexpr int key_bytes_wait_ms = 500;
// Ctrl-C is a break in any settings, so that the ^C on the screen always means one.
constexpr std::uint8_t ctrl_c = 0x03;
constexpr std::uint8_t escape = 0x1B;
// Keys typed in one go come less than this apart.
constexpr int pause_between_keys_ms = 300;
constexpr long long longest_discard_ms = 3000;
// A shell's fg may bring a job that runs in the background to the foreground without a signal
// (bash does, unless the job was stopped): meanwhile the wait looks this often whether it has
// the terminal now.
constexpr int foreground_check_ms = 100;
// In key mode, the wait looks as often whether the terminal is still the run's: a shell may
// take it back without stopping the program (when the script that ran it in the background
// is ended).
constexpr int ownership_check_ms = 100;

Console the_console;

// Writes text and then after, in one call where the descriptor takes them whole.
ErrorOr<void> write_all(int descriptor, std::string_view text, std::string_view after = {}) {
  std::array<iovec, 2> vectors{};
  std::size_t count = 0;
  for (const std::string_view piece : {text, after}) {
    if (!piece.empty()) {
      // iovec's base is not const, but writev only reads it.
      vectors[count++] = {const_cast<char*>(piece.data()), piece.size()};
    }
  }
  std::size_t first = 0;
  while (first < count) {
    const ssize_t written = ::writev(descriptor, &vectors[first], static_cast<int>(count - first));
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written < 0) {
      return last_dos_error();
    }
    if (written == 0) {
      return write_ended_early;
    }
    auto left = static_cast<std::size_t>(written);
    while (first < count && left >= vectors[first].iov_len) {
      left -= vectors[first++].iov_len;
    }
    if (first < count) {
      vectors[first].iov_base = static_cast<char*>(vectors[first].iov_base) + left;
      vectors[first].iov_len -= left;
    }
  }
  return {};
}

// Notes where the cursor stands after text reached the screen.
void note_shown(std::string_view text) {
  for (const char byte : text) {
    the_console.last_shown = {the_console.last_shown[1], byte};
  }
}

// EIO from a terminal: it has hung up, or the program reads it from a process group that no
// shell can bring to the foreground any more.
bool terminal_gone(const DosError& error, bool on_a_terminal) {
  return on_a_terminal && error.system_code == EIO;
}

// Acts on a break requested since the last look: the run ends with the break request. A
// terminal that is no longer the run's is given back first, and then shows nothing.
ErrorOr<void> check_for_break() {
  Console& console = the_console;
  if (console.terminal >= 0) {
    give_up_unless_ours(console);
  }
  if (console.break_requested == 0) {
    return {};
  }
  if (console.lost == 0 && in_foreground(console)) {
    discard_pending_keys(console);
    // Nothing more can be reported if this fails; the break ends the run all the same.
    if (!write_all(console.screen, "^C", line_end).is_error()) {
      note_shown(line_end);
    }
  }
  return break_request;
}

// A terminal that has hung up (its window closed, or a read or write that finds it gone) ends
// the run as a break, though SIGHUP may still be on its way, or never come (nohup).
ErrorOr<void> break_for_hang_up() {
  lose_terminal(the_console);
  return check_for_break();
}

ErrorOr<void> show(std::string_view text, std::string_view after = {}) {
  if (auto written = write_all(the_console.screen, text, after); written.is_error()) {
    if (terminal_gone(written.error(), the_console.screen_is_terminal)) {
      return break_for_hang_up();
    }
    return written;
  }
  note_shown(text);
  note_shown(after);
  return {};
}

// A terminal's interrupt and quit keys come as bytes where they send no signal: on a terminal
// that is not the process's controlling one, or one set so (stty -isig). They are break
// requests all the same, and so is Ctrl-C where it is neither key.
bool is_break_key(std::uint8_t byte) {
  const Console& console = the_console;
  if (console.terminal < 0 || console.holding == 0) {
    return false;
  }
  const std::array keys{console.found_mode.c_cc[VINTR], console.found_mode.c_cc[VQUIT]};
  return byte == ctrl_c || std::ranges::any_of(keys, [byte](cc_t key) {
           return key != _POSIX_VDISABLE && key == byte;
         });
}

// Whether the terminal reads the keys as UTF-8 (stty iutf8): elsewhere a byte is a character of
// its own (Latin-1 é is E9), and the rest of a UTF-8 character is not waited for.
bool keys_in_utf8() { return (the_console.found_mode.c_iflag & IUTF8) != 0; }

// The next byte from the keyboard, waiting at most timeout_ms (-1: for as long as it takes).
// Gives nothing when the wait runs out or the input has ended. Reads only what the wait says is
// there, and the keyboard of a terminal never makes a read wait, so that a break request, which
// the wake-up pipe reports, always ends the wait at once. A terminal is read in key mode alone,
// which the run holds only in the foreground: in the background the keys are the shell's, and
// a read there would stop the program (SIGTTIN).
ErrorOr<std::optional<std::uint8_t>> next_byte(int timeout_ms) {
  Console& console = the_console;
  while (true) {
    TRY(check_for_break());
    if (console.terminal >= 0 && console.holding == 0) {
      take_key_mode_in_the_foreground(console);
    }
    const bool checking = console.controlling && timeout_ms < 0;
    const int check_ms = console.holding == 0 ? foreground_check_ms : ownership_check_ms;
    // Without key mode the wait still ends at a hang-up, which poll reports unasked.
    const bool reading = console.terminal < 0 || console.holding != 0;
    std::array<pollfd, 2> waits{{{console.keyboard, reading ? short{POLLIN} : short{0}, 0},
                                 {console.wakeup_pipe[0], POLLIN, 0}}};
    const int ready = ::poll(waits.data(), waits.size(), checking ? check_ms : timeout_ms);
    TRY(check_for_break());
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready < 0) {
      return last_dos_error();
    }
    if (ready == 0 && checking) {
      continue;
    }
    if (ready == 0) {
      return std::optional<std::uint8_t>{};
    }
    const short keyboard = waits[0].revents;
    if (console.terminal >= 0 && (keyboard & (POLLHUP | POLLERR)) != 0) {
      TRY(break_for_hang_up());
    }
    if (keyboard == 0 || (console.terminal >= 0 && console.holding == 0)) {
      continue;
    }
    std::uint8_t byte = 0;
    const ssize_t count = ::read(console.keyboard, &byte, 1);
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;  // EAGAIN: the key went before it was read (a flush)
    }
    if (count < 0) {
      const DosError error = last_dos_error();
      if (terminal_gone(error, console.terminal >= 0)) {
        TRY(break_for_hang_up());
      }
      return error;
    }
    if (count == 0 && console.terminal >= 0) {
      TRY(break_for_hang_up());
    }
    if (count == 0) {
      return std::optional<std::uint8_t>{};
    }
    if (is_break_key(byte)) {
      request_break(console);
      TRY(check_for_break());
    }
    return std::optional<std::uint8_t>{byte};
  }
}

// The terminal at path opened again, for reading only and without ever waiting, as a descriptor
// of the console's own: O_NONBLOCK on a descriptor it shares with the shell would reach the shell
// too. Where it cannot be opened, the terminal's own descriptor, which poll watches all the same.
int keyboard_of(const char* path, int terminal) {
  const int keyboard =
      clear_of_standard_streams(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  return keyboard >= 0 ? keyboard : terminal;
}

// Two descriptors on the same terminal, however each was opened.
bool same_terminal(int one, int other) {
  unsigned int one_device = 0;
  unsigned int other_device = 0;
  return ::ioctl(one, TIOCGDEV, &one_device) == 0 && ::ioctl(other, TIOCGDEV, &other_device) == 0 &&
         one_device == other_device;
}

// A clock that only goes forward; std::chrono would bring in the C++ runtime library, which the
// program otherwise does without.
long long monotonic_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// A person who typed the answer by habit goes on typing for a moment (the "es" and Enter of a
// "yes"), and one who pressed Ctrl-C may already be typing the next command: discards what
// comes until the keyboard has been quiet for a pause between keys, for a few seconds at most.
// No signal, a break included, cuts the wait short; a stop, a hang-up or a terminal taken by
// the shell ends it.
void discard_keys_until_quiet(const Console& console) {
  const long long give_up = monotonic_ms() + longest_discard_ms;
  long long quiet_until = monotonic_ms() + pause_between_keys_ms;
  while (console.holding != 0 && console.lost == 0 && in_foreground(console)) {
    const long long until = std::min(quiet_until, give_up);
    const long long now = monotonic_ms();
    if (now >= until) {
      return;
    }
    pollfd keyboard{console.terminal, POLLIN, 0};
    const int ready = ::poll(&keyboard, 1, static_cast<int>(until - now));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0 || keyboard.revents != POLLIN) {
      return;
    }
    ::tcflush(console.terminal, TCIFLUSH);
    quiet_until = monotonic_ms() + pause_between_keys_ms;
  }
}

}  // namespace

Session::Session() {
  Console& console = the_console;
  install_break_handlers(console);
  const int terminal = clear_of_standard_streams(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
  if (terminal >= 0) {
    console.screen = console.terminal = terminal;
    console.keyboard = keyboard_of("/dev/tty", terminal);
    console.controlling = true;
  } else if (::isatty(STDIN_FILENO) != 0) {
    // No controlling terminal, as under setsid: the terminal on standard input is the run's alone.
    console.terminal = STDIN_FILENO;
    console.keyboard = keyboard_of("/proc/self/fd/0", STDIN_FILENO);
  }
  console.screen_is_terminal = ::isatty(console.screen) != 0;
  console.report_on_screen = same_terminal(STDOUT_FILENO, console.screen);
  if (console.terminal < 0) {
    return;
  }
  console.group = ::getpgrp();
  console.parent = ::getppid();
  install_terminal_handlers(console);
  // Started where no shell can give it the terminal (in the background of a subshell that has
  // ended), the run ends as a break before it shows anything.
  give_up_unless_ours(console);
  if (console.lost != 0) {
    return;
  }
  take_key_mode_in_the_foreground(console);
}

Session::~Session() {
  Console& console = the_console;
  end_the_open_line(console);
  discard_keys_until_quiet(console);
  put_terminal_back_for_good(console);
}

void end_the_open_line(Console& console) {
  if (!console.screen_is_terminal || console.lost != 0 || !in_foreground(console) ||
      console.last_shown == std::array{'\r', '\n'}) {
    return;
  }
  // Nothing more can be reported if this fails: the run ends all the same.
  if (!write_all(console.screen, line_end).is_error()) {
    note_shown(line_end);
  }
}

ErrorOr<void> write(std::string_view text) {
  TRY(check_for_break());
  return show(text);
}

ErrorOr<void> write_line(std::string_view text) {
  TRY(check_for_break());
  return show(text, line_end);
}

ErrorOr<std::optional<Key>> read_key() {
  std::array<std::uint8_t, longest_key> bytes{};
  std::size_t count = 0;
  while (true) {
    // The rest of a key may lag after an Escape, and after a UTF-8 lead byte where the terminal
    // reads UTF-8; elsewhere only what came with the first byte belongs to the key.
    const bool rest_may_lag = count > 0 && (bytes[0] == escape || keys_in_utf8());
    const auto byte = TRY(next_byte(count == 0 ? -1 : rest_may_lag ? key_bytes_wait_ms : 0));
    if (!byte && count == 0) {
      return std::optional<Key>{};  // the input has ended
    }
    if (the_console.terminal < 0) {
      return std::optional<Key>{Key{*byte}};
    }
    if (byte) {
      bytes[count++] = *byte;
    }
    // Without a byte, the wait ran out: the key ends with what came.
    if (const auto scanned = scan_key(std::span(bytes.data(), count), !byte)) {
      return std::optional<Key>{scanned->key};
    }
  }
}

bool is_unseen() { return false; }

bool standard_error_mid_line() {
  const Console& console = the_console;
  return console.screen == STDERR_FILENO && !console.screen_is_terminal &&
         console.last_shown[1] != '\n';
}

ErrorOr<void> write_standard_output(std::string_view text) {
  TRY(write_all(STDOUT_FILENO, text));
  if (the_console.report_on_screen) {
    note_shown(text);
  }
  return {};
}

}  // namespace platform::console
