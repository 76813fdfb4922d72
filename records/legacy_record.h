#pragma once

#include "records/record_image.h"

namespace records {

// The record that versions 1.9 to 2.3 of the application keep at the start of their data file.
using LegacyRecord = RecordImage<6260, struct LegacyTag>;

namespace legacy_layout {

using Record = LegacyRecord;

// The leading text fills the whole 74-byte leading span; the upgrade keeps 36 of its characters.
inline constexpr TextField<Record, 73> leading_text{0, "leading text"};
inline constexpr ByteField<Record> carried_byte_1{74, "carried byte 1"};
inline constexpr ByteField<Record> carried_byte_2{75, "carried byte 2"};
inline constexpr ByteField<Record> carried_byte_3{76, "carried byte 3"};
inline constexpr ByteField<Record> carried_byte_4{77, "carried byte 4"};
inline constexpr UnreadBytes<Record> dropped_bytes{78, 2, "dropped bytes"};
inline constexpr ByteField<Record> carried_byte_5{80, "carried byte 5"};
inline constexpr ByteField<Record> carried_byte_6{81, "carried byte 6"};
inline constexpr TextField<Record, 12> short_text{82, "short text"};
inline constexpr TextTable<Record, 24, 255> text_table{95, "text table"};
inline constexpr TextField<Record, 20> closing_text{6239, "closing text"};

// The layout table: every field in the order of the record.
inline constexpr std::tuple fields{leading_text,   carried_byte_1, carried_byte_2, carried_byte_3,
                                   carried_byte_4, dropped_bytes,  carried_byte_5, carried_byte_6,
                                   short_text,     text_table,     closing_text};

static_assert(tiles(fields, Record::size));

}  // namespace legacy_layout
}  // namespace records
