/*
 * Describes the upgraded record as typed constants, each pairing a field's offset with its name.
 * Indexing a DataRecord with one gives a byte or a counted text over the record's own storage, and
 * a field of the legacy layout does not compile there. The fields tuple lists them in record
 * order, which the tiling check relies on.
 */
#pragma once

#include "records/record_image.h"

namespace records {

// The record that version 2.4 of the application reads from the start of its data file.
using DataRecord = RecordImage<6247, struct DataTag>;

namespace data_layout {

using Record = DataRecord;

inline constexpr TextField<Record, 36> leading_text{0, "leading text"};
// The six fixed bytes hold 'A', 'C', 0, 0, 0 and 1 in record order; together they mark a record as
// already upgraded.
inline constexpr ByteField<Record> fixed_byte_37{37, "fixed byte 37"};
inline constexpr ByteField<Record> carried_byte_1{38, "carried byte 1"};
inline constexpr ByteField<Record> fixed_byte_39{39, "fixed byte 39"};
inline constexpr ByteField<Record> fixed_byte_40{40, "fixed byte 40"};
inline constexpr ByteField<Record> carried_byte_2{41, "carried byte 2"};
inline constexpr ByteField<Record> carried_byte_3{42, "carried byte 3"};
inline constexpr ByteField<Record> carried_byte_4{43, "carried byte 4"};
inline constexpr ByteField<Record> fixed_byte_44{44, "fixed byte 44"};
inline constexpr ByteField<Record> fixed_byte_45{45, "fixed byte 45"};
inline constexpr ByteField<Record> fixed_byte_46{46, "fixed byte 46"};
inline constexpr ByteField<Record> carried_byte_5{47, "carried byte 5"};
inline constexpr ByteField<Record> carried_byte_6{48, "carried byte 6"};
inline constexpr TextField<Record, 12> short_text{49, "short text"};
// Entry 24 starts at 62 + 23 * 256 = 5950, so the table ends where closing_text begins, at 6206.
inline constexpr TextTable<Record, 24, 255> text_table{62, "text table"};
inline constexpr TextField<Record, 20> closing_text{6206, "closing text"};
inline constexpr TextField<Record, 6> added_text_1{6227, "added text 1"};
inline constexpr TextField<Record, 12> added_text_2{6234, "added text 2"};

// The layout table: every field in the order of the record.
inline constexpr std::tuple fields{
    leading_text,   fixed_byte_37,  carried_byte_1, fixed_byte_39, fixed_byte_40, carried_byte_2,
    carried_byte_3, carried_byte_4, fixed_byte_44,  fixed_byte_45, fixed_byte_46, carried_byte_5,
    carried_byte_6, short_text,     text_table,     closing_text,  added_text_1,  added_text_2};

static_assert(tiles(fields, Record::size));

}  // namespace data_layout
}  // namespace records
