#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>

#include "records/counted_string.h"

namespace records {

// Where a field lies in a record: its first byte and how many bytes it takes.
struct Extent {
  std::size_t offset;
  std::size_t size;
};

// Fields are typed by the record they belong to, so a field of one layout can never address
// a record of the other. Each knows its name in the layout table.
template <typename Record>
struct ByteField {
  std::size_t offset;
  std::string_view name;
  constexpr Extent extent() const { return {offset, 1}; }
};

template <typename Record, std::size_t Capacity>
struct TextField {
  std::size_t offset;
  std::string_view name;
  constexpr Extent extent() const { return {offset, Capacity + 1}; }
};

// Bytes that the upgrade never reads.
template <typename Record>
struct UnreadBytes {
  std::size_t offset;
  std::size_t size;
  std::string_view name;
  constexpr Extent extent() const { return {offset, size}; }
};

// Count text fields of one capacity, back to back; entries are numbered from 1.
template <typename Record, std::size_t Count, std::size_t Capacity>
struct TextTable {
  constexpr std::size_t count() const { return Count; }
  std::size_t offset;
  std::string_view name;
  constexpr TextField<Record, Capacity> entry(std::size_t number) const {
    return {offset + (number - 1) * (Capacity + 1), name};
  }
  constexpr Extent extent() const { return {offset, Count * (Capacity + 1)}; }
};

// True when the fields, listed in order, cover the record from its first to its last byte
// with no gap and no overlap.
template <typename... Fields>
constexpr bool tiles(const std::tuple<Fields...>& fields, std::size_t record_size) {
  std::size_t next = 0;
  bool adjoining = true;
  std::apply(
      [&](const auto&... field) {
        ((adjoining = adjoining && field.extent().offset == next, next += field.extent().size),
         ...);
      },
      fields);
  return adjoining && next == record_size;
}

// A record as the file holds it: Size bytes, zero when fresh, read and written whole. Tag
// tells the layouts apart.
template <std::size_t Size, typename Tag>
class RecordImage {
 public:
  static constexpr std::size_t size = Size;

  constexpr std::uint8_t operator[](ByteField<RecordImage> field) const {
    return bytes_[field.offset];
  }
  constexpr std::uint8_t& operator[](ByteField<RecordImage> field) { return bytes_[field.offset]; }

  template <std::size_t Capacity>
  constexpr ConstCountedString<Capacity> operator[](TextField<RecordImage, Capacity> field) const {
    return ConstCountedString<Capacity>(
        std::span<const std::uint8_t, Capacity + 1>(bytes_.data() + field.offset, Capacity + 1));
  }
  template <std::size_t Capacity>
  constexpr CountedString<Capacity> operator[](TextField<RecordImage, Capacity> field) {
    return CountedString<Capacity>(
        std::span<std::uint8_t, Capacity + 1>(bytes_.data() + field.offset, Capacity + 1));
  }

  constexpr std::span<const std::uint8_t, Size> raw() const { return bytes_; }
  constexpr std::span<std::uint8_t, Size> raw() { return bytes_; }

  friend constexpr bool operator==(const RecordImage&, const RecordImage&) = default;

 private:
  std::array<std::uint8_t, Size> bytes_{};
};

// A text field whose length byte claims more than the field holds: the application never
// writes one, so a record that has one is damaged, or no record of that layout at all.
struct OverlongText {
  std::string_view name;
  std::uint8_t length;
  std::size_t capacity;
};

namespace detail {
template <typename Record, typename Field>
constexpr std::optional<OverlongText> overlong(const Record& /*record*/, const Field& /*field*/) {
  return std::nullopt;  // bytes hold no length
}
template <typename Record, std::size_t Capacity>
constexpr std::optional<OverlongText> overlong(const Record& record,
                                               TextField<Record, Capacity> field) {
  if constexpr (Capacity < 255) {
    if (record[field].length() > Capacity) {
      return OverlongText{field.name, record[field].length(), Capacity};
    }
  }
  return std::nullopt;
}
template <typename Record, std::size_t Count, std::size_t Capacity>
constexpr std::optional<OverlongText> overlong(
    const Record& /*record*/, const TextTable<Record, Count, Capacity>& /*table*/) {
  static_assert(Capacity == 255, "a table of shorter texts needs each entry checked");
  return std::nullopt;
}
}  // namespace detail

// The first text field of a layout table, in the record's order, whose length byte is more
// than its capacity.
template <typename Record, typename Fields>
constexpr std::optional<OverlongText> first_overlong_text(const Record& record,
                                                          const Fields& fields) {
  std::optional<OverlongText> found;
  std::apply(
      [&](const auto&... field) {
        ((found = found ? found : detail::overlong(record, field)), ...);
      },
      fields);
  return found;
}

}  // namespace records
