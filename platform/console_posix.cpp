#include "platform/console.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include "platform/break_request.h"
#include "platform/dos_error.h"
#include "platform/files.h"
#include "platform/terminal_mode.h"

namespace platform::console {
namespace {

constexpr std::string_view line_end = "\r\n";
constexpr std::uint8_t escape = 0x1B;
// The bytes of one key arrive together on a local terminal, but a remote link may space them
// out; a lone Escape is followed by silence. Readline and tmux wait half a second too.
constexpr int key_bytes_wait_ms = 500;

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

// How many bytes follow a UTF-8 lead byte, and which values the first of them may take so that
// the character is well formed (no overlong form, no surrogate, nothing past U+10FFFF).
struct LeadByte {
  std::size_t following = 0;
  std::uint8_t lowest_next = 0x80;
  std::uint8_t highest_next = 0xBF;
};

std::optional<LeadByte> utf8_lead(std::uint8_t byte) {
  if (byte >= 0xC2 && byte <= 0xDF) {
    return LeadByte{1};
  }
  if (byte >= 0xE0 && byte <= 0xEF) {
    return LeadByte{2, byte == 0xE0 ? std::uint8_t{0xA0} : std::uint8_t{0x80},
                    byte == 0xED ? std::uint8_t{0x9F} : std::uint8_t{0xBF}};
  }
  if (byte >= 0xF0 && byte <= 0xF4) {
    return LeadByte{3, byte == 0xF0 ? std::uint8_t{0x90} : std::uint8_t{0x80},
                    byte == 0xF4 ? std::uint8_t{0x8F} : std::uint8_t{0xBF}};
  }
  return {};
}

// The key whose first byte, a UTF-8 lead byte, has been read: the whole character, or the lead
// byte alone when the rest does not follow. A byte that cannot continue it belongs to a key
// typed after the answer, which is discarded anyway.
ErrorOr<Key> read_character(std::uint8_t lead_byte, LeadByte lead) {
  Key key{lead_byte};
  for (std::size_t index = 0; index < lead.following; ++index) {
    const auto byte = TRY(next_byte(key_bytes_wait_ms));
    const std::uint8_t lowest = index == 0 ? lead.lowest_next : 0x80;
    const std::uint8_t highest = index == 0 ? lead.highest_next : 0xBF;
    if (!byte || *byte < lowest || *byte > highest) {
      return Key{lead_byte};
    }
    key.rest[key.rest_size++] = *byte;
  }
  return key;
}

// Consumes the rest of a key whose Escape has been read: "ESC [ params final", "ESC [ [ letter"
// (the Linux console's F1 to F5), "ESC O letter", or Escape before another key (Alt, which may
// come doubled before a sequence). Gives whether anything followed the Escape.
ErrorOr<bool> consume_escape_sequence() {
  auto introducer = TRY(next_byte(key_bytes_wait_ms));
  if (!introducer) {
    return false;  // a lone Escape
  }
  while (introducer == escape) {
    introducer = TRY(next_byte(key_bytes_wait_ms));
  }
  if (introducer == 'O') {
    TRY(next_byte(key_bytes_wait_ms));
  } else if (introducer == '[') {
    for (bool first = true;; first = false) {
      const auto byte = TRY(next_byte(key_bytes_wait_ms));
      const bool final_byte = byte && *byte >= 0x40 && *byte <= 0x7E;
      if (!byte || (final_byte && !(first && *byte == '['))) {
        break;
      }
    }
  } else if (introducer) {
    if (const auto lead = utf8_lead(*introducer)) {
      TRY(read_character(*introducer, *lead));
    }
  }
  return true;
}

}  // namespace

Session::Session() {
  watch_for_break();
  const int terminal = File::adopt(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY)).release();
  if (terminal >= 0 && enter_key_mode(terminal)) {
    screen = keyboard = terminal;
    is_terminal = true;
  } else if (terminal >= 0) {
    ::close(terminal);
  }
}

Session::~Session() {
  discard_keys_until_quiet();
  restore_terminal_mode();
}

ErrorOr<void> write(std::string_view text) {
  TRY(check_for_break());
  return write_all(screen, text);
}

ErrorOr<void> write_line(std::string_view text) {
  TRY(check_for_break());
  return write_all(screen, text, line_end);
}

ErrorOr<std::optional<Key>> read_key() {
  const auto first = TRY(next_byte(-1));
  if (!first) {
    return std::optional<Key>{};
  }
  if (!is_terminal) {
    return std::optional<Key>{Key{*first}};
  }
  if (*first == escape) {
    const bool sequence = TRY(consume_escape_sequence());
    return std::optional<Key>{Key{sequence ? std::uint8_t{0} : escape}};
  }
  if (const auto lead = utf8_lead(*first)) {
    return std::optional<Key>{TRY(read_character(*first, *lead))};
  }
  return std::optional<Key>{Key{*first}};
}

ErrorOr<void> write_standard_output(std::string_view text) {
  return write_all(STDOUT_FILENO, text);
}

}  // namespace platform::console
