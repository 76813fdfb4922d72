// Feeds any bytes a terminal could send, split into reads at any point and with pauses at any
// read's end, to the key reader as the console feeds it, and checks that it gives one key that
// takes exactly its own bytes, whatever follows it and however they came.
//
// An input is two 64-bit masks (bit i: a read, or a pause, ends after byte i), then the bytes.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>

#include "system/console/keys.h"

namespace {

using platform::console::scan_key;
using platform::console::ScannedKey;

void require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

bool same(const ScannedKey& one, const ScannedKey& other) {
  return one.length == other.length && one.key.code == other.key.code &&
         one.key.rest_size == other.key.rest_size && one.key.rest == other.key.rest;
}

std::uint64_t mask_from(const std::uint8_t* data) {
  std::uint64_t mask = 0;
  std::memcpy(&mask, data, sizeof mask);
  return mask;
}

// The console's loop: the key once a read's bytes complete it, or at a pause, or at the end.
ScannedKey read_key(std::span<const std::uint8_t> bytes, std::uint64_t read_ends,
                    std::uint64_t pauses) {
  for (std::size_t count = 1; count <= bytes.size(); ++count) {
    const std::uint64_t bit = std::uint64_t{1} << (count - 1);
    const bool last = count == bytes.size();
    if ((read_ends & bit) != 0 || last) {
      if (const auto scanned = scan_key(bytes.first(count), (pauses & bit) != 0 || last)) {
        return *scanned;
      }
    }
  }
  require(false);  // a pause ends every key
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size <= 16) {
    return 0;
  }
  const std::uint64_t read_ends = mask_from(data);
  const std::uint64_t pauses = mask_from(data + 8) & read_ends;
  const std::span<const std::uint8_t> bytes(data + 16, std::min<std::size_t>(size - 16, 64));

  const ScannedKey key = read_key(bytes, read_ends, pauses);
  require(key.length >= 1 && key.length <= bytes.size());
  require(key.length <= platform::console::longest_key);
  // Byte after byte, with the same pauses, the same key.
  require(same(key, read_key(bytes, ~std::uint64_t{0}, pauses)));
  // Its own bytes alone make the same key: nothing after them counted.
  const auto alone = scan_key(bytes.first(key.length), true);
  require(alone && same(key, *alone));
  // A character's bytes are the key's own; a code of 0 stands for a sequence or NUL.
  if (key.key.code != 0) {
    require(key.length == 1 + key.key.rest_size && bytes[0] == key.key.code);
    for (std::size_t index = 0; index < key.key.rest_size; ++index) {
      require(bytes[1 + index] == key.key.rest[index]);
    }
  } else {
    require(key.key.rest_size == 0 && (bytes[0] == 0 ? key.length == 1 : bytes[0] == 0x1B));
  }
  return 0;
}
