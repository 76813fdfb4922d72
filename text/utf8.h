#pragma once

// What makes bytes one well-formed UTF-8 character: the key reader takes a typed character
// whole by it, and duradud-show writes a file name's characters as they are by it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::utf8 {

// How many bytes follow a lead byte, and which values the first of them may take so that the
// character is well formed (no overlong form, no surrogate, nothing past U+10FFFF).
struct Lead {
  std::size_t following = 0;
  std::uint8_t lowest_next = 0x80;
  std::uint8_t highest_next = 0xBF;

  // Whether byte may stand at index (0 for the byte right after the lead) of the bytes that
  // follow.
  constexpr bool allows(std::size_t index, std::uint8_t byte) const {
    return index == 0 ? byte >= lowest_next && byte <= highest_next : byte >= 0x80 && byte <= 0xBF;
  }
};

constexpr std::optional<Lead> lead(std::uint8_t byte) {
  if (byte >= 0xC2 && byte <= 0xDF) {
    return Lead{1};
  }
  if (byte >= 0xE0 && byte <= 0xEF) {
    return Lead{2, byte == 0xE0 ? std::uint8_t{0xA0} : std::uint8_t{0x80},
                byte == 0xED ? std::uint8_t{0x9F} : std::uint8_t{0xBF}};
  }
  if (byte >= 0xF0 && byte <= 0xF4) {
    return Lead{3, byte == 0xF0 ? std::uint8_t{0x90} : std::uint8_t{0x80},
                byte == 0xF4 ? std::uint8_t{0x8F} : std::uint8_t{0xBF}};
  }
  return {};
}

// How many bytes at the start of text form one well-formed character of more than one byte,
// or 0 when they do not.
constexpr std::size_t length(std::string_view text) {
  const auto first = text.empty() ? std::nullopt : lead(static_cast<std::uint8_t>(text[0]));
  if (!first || text.size() <= first->following) {
    return 0;
  }
  for (std::size_t index = 0; index < first->following; ++index) {
    if (!first->allows(index, static_cast<std::uint8_t>(text[index + 1]))) {
      return 0;
    }
  }
  return first->following + 1;
}

}  // namespace platform::utf8
