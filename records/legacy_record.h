#pragma once

#include "records/record_image.h"

namespace records {

// The record that versions 1.9 to 2.3 of the application keep at the start of their data file.
using LegacyRecord = RecordImage<6260, struct LegacyTag>;

namespace legacy_layout {

using Record = LegacyRecord;

// The leading text fills the whole 74-byte leading span; the upgrade keeps 36 of its characters.
inline constexpr TextField<Record, 73> leading_text{0};
inline constexpr ByteField<Record> carried_byte_1{74};
inline constexpr ByteField<Record> carried_byte_2{75};
inline constexpr ByteField<Record> carried_byte_3{76};
inline constexpr ByteField<Record> carried_byte_4{77};
inline constexpr UnreadBytes<Record> dropped_bytes{78, 2};
inline constexpr ByteField<Record> carried_byte_5{80};
inline constexpr ByteField<Record> carried_byte_6{81};
inline constexpr TextField<Record, 12> short_text{82};
inline constexpr TextTable<Record, 24, 255> text_table{95};
inline constexpr TextField<Record, 20> closing_text{6239};

static_assert(tiles({leading_text.extent(), carried_byte_1.extent(), carried_byte_2.extent(),
                     carried_byte_3.extent(), carried_byte_4.extent(), dropped_bytes.extent(),
                     carried_byte_5.extent(), carried_byte_6.extent(), short_text.extent(),
                     text_table.extent(), closing_text.extent()},
                    Record::size));

}  // namespace legacy_layout
}  // namespace records
