#pragma once

// What a terminal's bytes make of one key, and how a key shows: pure functions of the bytes, the
// same on every system, so that they can be tried without a terminal.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "system/console/console.h"

namespace platform::console {

// The most bytes one key takes: a longer escape sequence ends here, and the rest of it is
// discarded with the keys typed after the answer.
inline constexpr std::size_t longest_key = 32;

struct ScannedKey {
  Key key;
  // How many of the bytes the key takes; those after it belong to the next key.
  std::size_t length = 0;
};

// The key that bytes (not empty) begin with: an escape sequence or a UTF-8 character whole, any
// other byte alone. Gives nothing while the bytes may be the start of a longer key and more may
// come; paused says that nothing more came within a key's time, so the key ends with what
// there is.
std::optional<ScannedKey> scan_key(std::span<const std::uint8_t> bytes, bool paused);

// The echo of a key (see write_key).
class KeyEcho {
 public:
  explicit KeyEcho(const Key& key);
  std::string_view text() const { return {shown_.data(), size_}; }

 private:
  void show(std::uint8_t byte, bool visibly);

  std::array<char, 8> shown_{};
  std::size_t size_ = 0;
};

}  // namespace platform::console
