#include "platform/console.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <initializer_list>

#include "platform/break_request.h"
#include "platform/dos_error.h"
#include "platform/terminal_mode.h"

namespace platform::console {
namespace {

constexpr std::string_view line_end = "\r\n";
constexpr std::uint8_t escape = 0x1B;
// The bytes of one escape sequence arrive together; a lone Escape is followed by silence.
constexpr int escape_sequence_gap_ms = 50;

int screen = STDERR_FILENO;
int keyboard = STDIN_FILENO;
bool is_terminal = false;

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

// Acts on a break requested since the last look: the run ends with the break request.
ErrorOr<void> check_for_break() {
  if (!break_requested()) {
    return {};
  }
  if (is_terminal) {
    ::tcflush(keyboard, TCIFLUSH);
  }
  // Nothing more can be reported if this fails; the break ends the run all the same.
  [[maybe_unused]] const auto shown = write_all(screen, "^C", line_end);
  return break_request;
}

// The next byte from the keyboard, waiting at most timeout_ms (-1: for as long as it takes).
// Gives nothing when the wait runs out or the input has ended.
ErrorOr<std::optional<std::uint8_t>> next_byte(int timeout_ms) {
  while (true) {
    std::array<pollfd, 2> waits{{{keyboard, POLLIN, 0}, {break_wakeup_descriptor(), POLLIN, 0}}};
    const int ready = ::poll(waits.data(), waits.size(), timeout_ms);
    TRY(check_for_break());
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready < 0) {
      return last_dos_error();
    }
    if (ready == 0) {
      return std::optional<std::uint8_t>{};
    }
    std::uint8_t byte = 0;
    const ssize_t count = ::read(keyboard, &byte, 1);
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    if (count < 0) {
      return last_dos_error();
    }
    return count == 0 ? std::optional<std::uint8_t>{} : std::optional<std::uint8_t>{byte};
  }
}

// Consumes the rest of an escape sequence whose Escape has been read: "ESC [ params final",
// "ESC [ [ letter" (the Linux console's F1 to F5), "ESC O letter", or "ESC key" (Alt).
ErrorOr<void> consume_escape_sequence(std::uint8_t introducer) {
  if (introducer == 'O') {
    TRY(next_byte(escape_sequence_gap_ms));
    return {};
  }
  if (introducer != '[') {
    return {};
  }
  for (bool first = true;; first = false) {
    const auto byte = TRY(next_byte(escape_sequence_gap_ms));
    const bool final_byte = byte && *byte >= 0x40 && *byte <= 0x7E;
    if (!byte || (final_byte && !(first && *byte == '['))) {
      return {};
    }
  }
}

}  // namespace

Session::Session() {
  watch_for_break();
  const int terminal = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (terminal >= 0 && enter_key_mode(terminal)) {
    screen = keyboard = terminal;
    is_terminal = true;
  } else if (terminal >= 0) {
    ::close(terminal);
  }
}

Session::~Session() { restore_terminal_mode(); }

ErrorOr<void> write(std::string_view text) {
  TRY(check_for_break());
  return write_all(screen, text);
}

ErrorOr<void> write_line(std::string_view text) {
  TRY(check_for_break());
  return write_all(screen, text, line_end);
}

ErrorOr<std::optional<std::uint8_t>> read_key() {
  const auto key = TRY(next_byte(-1));
  if (!is_terminal || key != escape) {
    return key;
  }
  const auto introducer = TRY(next_byte(escape_sequence_gap_ms));
  if (!introducer) {
    return key;  // a lone Escape
  }
  TRY(consume_escape_sequence(*introducer));
  return std::optional<std::uint8_t>{0};
}

void write_standard_output(std::string_view text) {
  [[maybe_unused]] const auto ignored = write_all(STDOUT_FILENO, text);
}

}  // namespace platform::console
