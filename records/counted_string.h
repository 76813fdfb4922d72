#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace records {

// A text of at most Capacity bytes kept in Capacity + 1 bytes: a length byte, the text, then
// filler that belongs to no text. Byte is std::uint8_t for a field that may be written and
// const std::uint8_t for one that is only read.
template <std::size_t Capacity, typename Byte = std::uint8_t>
class CountedString {
  static_assert(Capacity >= 1 && Capacity <= 255, "the length byte counts to 255");

 public:
  static constexpr std::size_t capacity = Capacity;
  static constexpr std::size_t size = Capacity + 1;

  explicit constexpr CountedString(std::span<Byte, size> bytes) : bytes_(bytes) {}

  // The length byte as stored; a damaged field may hold more than the capacity.
  constexpr std::uint8_t length() const { return bytes_[0]; }

  // The text, never longer than the field can hold whatever the length byte says.
  constexpr std::span<const std::uint8_t> text() const {
    return std::span<const std::uint8_t>(bytes_).subspan(1,
                                                         std::min<std::size_t>(length(), capacity));
  }

  constexpr std::span<Byte, size> bytes() const { return bytes_; }

 private:
  std::span<Byte, size> bytes_;
};

template <std::size_t Capacity>
using ConstCountedString = CountedString<Capacity, const std::uint8_t>;

namespace detail {
// Source is a span of bytes or a string_view.
template <std::size_t Capacity, typename Source>
constexpr void assign_text(CountedString<Capacity> destination, const Source& source) {
  const std::size_t length = std::min<std::size_t>(source.size(), Capacity);
  auto bytes = destination.bytes();
  bytes[0] = static_cast<std::uint8_t>(length);
  std::transform(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(length),
                 bytes.begin() + 1, [](auto c) { return static_cast<std::uint8_t>(c); });
}
}  // namespace detail

// Cuts the source to the destination's capacity and writes the length byte and the text bytes
// only: the destination's filler keeps what it held, and the source's filler never travels.
template <std::size_t Capacity, std::size_t SourceCapacity, typename SourceByte>
constexpr void assign(CountedString<Capacity> destination,
                      CountedString<SourceCapacity, SourceByte> source) {
  detail::assign_text(destination, source.text());
}

template <std::size_t Capacity>
constexpr void assign(CountedString<Capacity> destination, std::string_view literal) {
  detail::assign_text(destination, literal);
}

}  // namespace records
