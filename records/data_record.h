#pragma once

#include "records/record_image.h"

namespace records {

// The record that version 2.4 of the application reads from the start of its data file.
using DataRecord = RecordImage<6247, struct DataTag>;

namespace data_layout {

using Record = DataRecord;

inline constexpr TextField<Record, 36> leading_text{0};
inline constexpr ByteField<Record> fixed_byte_37{37};
inline constexpr ByteField<Record> carried_byte_1{38};
inline constexpr ByteField<Record> fixed_byte_39{39};
inline constexpr ByteField<Record> fixed_byte_40{40};
inline constexpr ByteField<Record> carried_byte_2{41};
inline constexpr ByteField<Record> carried_byte_3{42};
inline constexpr ByteField<Record> carried_byte_4{43};
inline constexpr ByteField<Record> fixed_byte_44{44};
inline constexpr ByteField<Record> fixed_byte_45{45};
inline constexpr ByteField<Record> fixed_byte_46{46};
inline constexpr ByteField<Record> carried_byte_5{47};
inline constexpr ByteField<Record> carried_byte_6{48};
inline constexpr TextField<Record, 12> short_text{49};
inline constexpr TextTable<Record, 24, 255> text_table{62};
inline constexpr TextField<Record, 20> closing_text{6206};
inline constexpr TextField<Record, 6> added_text_1{6227};
inline constexpr TextField<Record, 12> added_text_2{6234};

static_assert(tiles({leading_text.extent(), fixed_byte_37.extent(), carried_byte_1.extent(),
                     fixed_byte_39.extent(), fixed_byte_40.extent(), carried_byte_2.extent(),
                     carried_byte_3.extent(), carried_byte_4.extent(), fixed_byte_44.extent(),
                     fixed_byte_45.extent(), fixed_byte_46.extent(), carried_byte_5.extent(),
                     carried_byte_6.extent(), short_text.extent(), text_table.extent(),
                     closing_text.extent(), added_text_1.extent(), added_text_2.extent()},
                    Record::size));

}  // namespace data_layout
}  // namespace records
