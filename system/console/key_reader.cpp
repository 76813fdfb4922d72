#include <algorithm>
#include <optional>

#include "system/console/keys.h"
#include "text/utf8.h"

namespace platform::console {
namespace {

constexpr std::uint8_t escape = 0x1B;

// The bytes of one key, taken one at a time; running out of them means the key may go on.
class Bytes {
 public:
  explicit Bytes(std::span<const std::uint8_t> bytes)
      : bytes_(bytes.first(std::min(bytes.size(), longest_key))),
        cut_short_(bytes.size() >= longest_key) {}

  std::optional<std::uint8_t> next() {
    if (taken_ == bytes_.size()) {
      ran_out_ = !cut_short_;
      return {};
    }
    return bytes_[taken_++];
  }
  // The byte just taken belongs to the next key.
  void give_back() { --taken_; }

  std::size_t taken() const { return taken_; }
  bool ran_out() const { return ran_out_; }

 private:
  std::span<const std::uint8_t> bytes_;
  bool cut_short_;
  std::size_t taken_ = 0;
  bool ran_out_ = false;
};

// The character whose lead byte was taken: whole, or the lead byte alone when the rest does not
// follow.
Key take_character(Bytes& bytes, std::uint8_t lead_byte, utf8::Lead lead) {
  Key key{lead_byte};
  const std::size_t start = bytes.taken();
  for (std::size_t index = 0; index < lead.following; ++index) {
    const auto byte = bytes.next();
    if (!byte || !lead.allows(index, *byte)) {
      while (bytes.taken() > start) {
        bytes.give_back();
      }
      return Key{lead_byte};
    }
    key.rest[key.rest_size++] = *byte;
  }
  return key;
}

// The rest of a key whose Escape was taken: "ESC [ params final", "ESC [ [ letter" (the Linux
// console's F1 to F5), "ESC O letter", or Escape before another key (Alt, which may come doubled
// before a sequence). A lone Escape is a key of its own.
Key take_escape_sequence(Bytes& bytes) {
  auto introducer = bytes.next();
  if (!introducer) {
    return Key{escape};
  }
  while (introducer == escape) {
    introducer = bytes.next();
  }
  if (introducer == 'O') {
    bytes.next();
  } else if (introducer == '[') {
    for (bool first = true;; first = false) {
      const auto byte = bytes.next();
      const bool final_byte = byte && *byte >= 0x40 && *byte <= 0x7E;
      if (!byte || (final_byte && !(first && *byte == '['))) {
        break;
      }
    }
  } else if (introducer) {
    if (const auto lead = utf8::lead(*introducer)) {
      take_character(bytes, *introducer, *lead);
    }
  }
  return Key{0};
}

}  // namespace

std::optional<ScannedKey> scan_key(std::span<const std::uint8_t> all_bytes, bool paused) {
  Bytes bytes(all_bytes);
  const std::uint8_t first = *bytes.next();
  Key key{first};
  if (first == escape) {
    key = take_escape_sequence(bytes);
  } else if (const auto lead = utf8::lead(first)) {
    key = take_character(bytes, first, *lead);
  }
  if (bytes.ran_out() && !paused) {
    return {};
  }
  return ScannedKey{key, bytes.taken()};
}

}  // namespace platform::console
