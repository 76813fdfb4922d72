// How a key is echoed is the same on every system; only the writing is the system's own.

#include <cstdint>
#include <string_view>

#include "system/console/console.h"
#include "system/console/keys.h"

namespace platform::console {
namespace {

// A byte that would change the terminal's state if written as it is.
bool controls_terminal(std::uint8_t byte) {
  constexpr std::string_view harmless_controls{"\0\a\b\t\n\r", 6};
  return (byte < 0x20 &&
          harmless_controls.find(static_cast<char>(byte)) == std::string_view::npos) ||
         (byte >= 0x7F && byte <= 0x9F);
}

}  // namespace

KeyEcho::KeyEcho(const Key& key) {
  // A character of several bytes shows as it is, but for the C1 controls (U+0080 to U+009F),
  // which some terminals obey: those show as the code they stand for, as a lone byte of that
  // code does.
  if (key.code == 0xC2 && key.rest_size == 1 && key.rest[0] <= 0x9F) {
    show(key.rest[0], true);
    return;
  }
  show(key.code, key.rest_size == 0 && controls_terminal(key.code));
  for (std::size_t index = 0; index < key.rest_size; ++index) {
    show(key.rest[index], false);
  }
}

// As `cat -v` shows a byte: M- for the high bit, ^ for a control code.
void KeyEcho::show(std::uint8_t byte, bool visibly) {
  if (visibly && byte >= 0x80) {
    shown_[size_++] = 'M';
    shown_[size_++] = '-';
    byte -= 0x80;
  }
  if (visibly && (byte < 0x20 || byte == 0x7F)) {
    shown_[size_++] = '^';
    byte ^= 0x40;
  }
  shown_[size_++] = static_cast<char>(byte);
}

ErrorOr<void> write_key(const Key& key) { return write(KeyEcho(key).text()); }

}  // namespace platform::console
