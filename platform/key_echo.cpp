// How a key is echoed is the same on every system; only the writing is the system's own.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/console.h"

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

ErrorOr<void> write_key(const Key& key) {
  // A character of several bytes shows as it is, but for the C1 controls (U+0080 to U+009F),
  // which some terminals obey.
  const bool c1_control = key.code == 0xC2 && key.rest_size == 1 && key.rest[0] <= 0x9F;
  std::array<char, 8> shown{};
  std::size_t size = 0;
  const auto show = [&](std::uint8_t byte, bool visibly) {
    if (visibly && byte >= 0x80) {
      shown[size++] = 'M';
      shown[size++] = '-';
      byte -= 0x80;
    }
    if (visibly && (byte < 0x20 || byte == 0x7F)) {
      shown[size++] = '^';
      byte ^= 0x40;
    }
    shown[size++] = static_cast<char>(byte);
  };
  show(key.code, c1_control || (key.rest_size == 0 && controls_terminal(key.code)));
  for (std::size_t index = 0; index < key.rest_size; ++index) {
    show(key.rest[index], c1_control);
  }
  return write(std::string_view(shown.data(), size));
}

}  // namespace platform::console
