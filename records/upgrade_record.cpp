#include "records/upgrade_record.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>

namespace records {
namespace {

constexpr std::string_view added_text_1 = "DOZIZ";
constexpr std::string_view added_text_2 = "NEWUSER.ASW";

}  // namespace

DataRecord upgrade_record(const LegacyRecord& legacy) {
  DataRecord data;
  upgrade_record(legacy, data);
  return data;
}

void upgrade_record(const LegacyRecord& legacy, DataRecord& data) {
  namespace from = legacy_layout;
  namespace to = data_layout;

  // This must come before the assignments: the caller's image may hold old bytes, and a short text
  // does not reach the end of its field.
  std::ranges::fill(data.raw(), 0);
  assign(data[to::leading_text], legacy[from::leading_text]);
  data[to::fixed_byte_37] = 'A';
  data[to::carried_byte_1] = legacy[from::carried_byte_1];
  data[to::fixed_byte_39] = 'C';
  data[to::fixed_byte_40] = 0;
  data[to::carried_byte_2] = legacy[from::carried_byte_2];
  data[to::carried_byte_3] = legacy[from::carried_byte_3];
  data[to::carried_byte_4] = legacy[from::carried_byte_4];
  data[to::fixed_byte_44] = 0;
  data[to::fixed_byte_45] = 0;
  data[to::fixed_byte_46] = 1;
  data[to::carried_byte_5] = legacy[from::carried_byte_5];
  data[to::carried_byte_6] = legacy[from::carried_byte_6];
  assign(data[to::short_text], legacy[from::short_text]);
  // Entries count from 1, so the last one is count() itself.
  for (std::size_t entry = 1; entry <= to::text_table.count(); ++entry) {
    assign(data[to::text_table.entry(entry)], legacy[from::text_table.entry(entry)]);
  }
  assign(data[to::closing_text], legacy[from::closing_text]);
  assign(data[to::added_text_1], added_text_1);
  assign(data[to::added_text_2], added_text_2);
}

namespace {

// Whether bytes, an upgraded record's worth, carry the fixed bytes of one: read where they lie,
// so that the start of a file is told without a copy of it.
bool has_upgraded_marks(std::span<const std::uint8_t, DataRecord::size> bytes) {
  namespace to = data_layout;
  const auto at = [&](ByteField<DataRecord> field) { return bytes[field.offset]; };
  return at(to::fixed_byte_37) == 'A' && at(to::fixed_byte_39) == 'C' &&
         at(to::fixed_byte_40) == 0 && at(to::fixed_byte_44) == 0 && at(to::fixed_byte_45) == 0 &&
         at(to::fixed_byte_46) == 1;
}

}  // namespace

bool is_upgraded(const DataRecord& data) { return has_upgraded_marks(data.raw()); }

DataRecord data_record_at_start(const LegacyRecord& image) {
  DataRecord start;
  std::copy_n(image.raw().begin(), DataRecord::size, start.raw().begin());
  return start;
}

bool starts_with_upgraded_record(const LegacyRecord& image) {
  return has_upgraded_marks(image.raw().first<DataRecord::size>());
}

Classified classify_record(const LegacyRecord& start, std::size_t count) {
  if (count >= DataRecord::size && starts_with_upgraded_record(start)) {
    return {RecordKind::upgraded, std::nullopt};
  }
  if (count < LegacyRecord::size) {
    return {RecordKind::too_short, std::nullopt};
  }
  if (const auto overlong = first_overlong_text(start, legacy_layout::fields)) {
    return {RecordKind::overlong_text, overlong};
  }
  return {RecordKind::legacy, std::nullopt};
}

}  // namespace records
