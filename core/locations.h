#pragma once

#include <cstdint>

namespace upgrade {

// Which checked operation failed: the step of the run, and which of its operations. The
// failure report gives it as "SSSS:OOOO", in hexadecimal.
struct Location {
  std::uint16_t step;
  std::uint16_t operation;
};

// Every location a run can report, one for each checked operation. Operators, their notes and
// the documentation rely on these numbers: a location keeps its number while its operation
// keeps its meaning, and a new or changed operation takes a number never given before. Step 9,
// the conversion of the record, cannot fail and has none.
namespace locations {

inline constexpr Location write_warning_line_1{0x0001, 0x0001};
inline constexpr Location write_warning_line_2{0x0001, 0x0002};
inline constexpr Location write_warning_line_3{0x0001, 0x0003};
inline constexpr Location write_warning_line_4{0x0001, 0x0004};
inline constexpr Location write_warning_line_5{0x0001, 0x0005};
inline constexpr Location write_warning_line_6{0x0001, 0x0006};
inline constexpr Location write_prompt{0x0002, 0x0001};
inline constexpr Location read_key{0x0003, 0x0001};
inline constexpr Location show_answer{0x0004, 0x0001};

inline constexpr Location lock_directory{0x0005, 0x0001};
// A stopped run's new file beside a data file that is another file since, with another record.
inline constexpr Location refuse_saved_since{0x0005, 0x0002};
// What a stopped run leaves, but of another user or open to more users than the data file.
inline constexpr Location refuse_foreign_files{0x0005, 0x0003};
inline constexpr Location write_not_here_line_end{0x0006, 0x0001};
inline constexpr Location write_not_here_message{0x0006, 0x0002};
inline constexpr Location claim_data_file{0x0006, 0x0003};
inline constexpr Location check_distinct{0x0006, 0x0004};
inline constexpr Location refuse_twin{0x0006, 0x0005};
inline constexpr Location check_rotatable{0x0006, 0x0006};
// The open of the data file itself, before the claim: another process keeps it to itself.
inline constexpr Location open_data_file{0x0006, 0x0007};
inline constexpr Location create_new_file{0x0007, 0x0001};

inline constexpr Location read_legacy_record{0x0008, 0x0001};
inline constexpr Location refuse_upgraded{0x0008, 0x0002};
inline constexpr Location write_new_record{0x000A, 0x0001};
inline constexpr Location sync_new_file{0x000B, 0x0001};
inline constexpr Location close_new_file{0x000B, 0x0002};
inline constexpr Location close_data_file{0x000B, 0x0003};

inline constexpr Location close_old_backup{0x000C, 0x0001};
inline constexpr Location remove_old_backup{0x000C, 0x0002};
inline constexpr Location check_claim_before_backup{0x000D, 0x0001};
inline constexpr Location keep_as_backup{0x000D, 0x0002};
inline constexpr Location put_in_place{0x000E, 0x0001};
inline constexpr Location sync_directory{0x000E, 0x0002};
inline constexpr Location check_claim_after_rename{0x000E, 0x0003};
// A save renamed over the data file while the names changed, put back in its place.
inline constexpr Location put_back_after_a_save{0x000E, 0x0004};
// The legacy file's second name, DURADUD.NEW once the names are exchanged, removed.
inline constexpr Location remove_second_name{0x000E, 0x0005};
// The new file, once in place, found saved over by the application.
inline constexpr Location check_new_file_after_rename{0x000E, 0x0006};

inline constexpr Location write_complete_line_end{0x000F, 0x0001};
inline constexpr Location write_complete{0x000F, 0x0002};
inline constexpr Location write_last_line_end{0x000F, 0x0003};

// Finishing what a stopped run left: the legacy file under the data file's name or, where its
// name is free, under the backup's.
inline constexpr Location finish_open_legacy_file{0x0010, 0x0001};
inline constexpr Location finish_claim_legacy_file{0x0010, 0x0002};
inline constexpr Location finish_check_backup{0x0010, 0x0003};
inline constexpr Location finish_read_legacy_record{0x0010, 0x0004};
inline constexpr Location finish_open_new_file{0x0010, 0x0005};
inline constexpr Location finish_check_new_file_entry{0x0010, 0x0006};
inline constexpr Location finish_check_new_record{0x0010, 0x0007};
inline constexpr Location finish_close_legacy_file{0x0010, 0x0008};
inline constexpr Location finish_put_in_place{0x0010, 0x0009};
inline constexpr Location finish_sync_directory{0x0010, 0x000A};
inline constexpr Location finish_check_claim{0x0010, 0x000B};
inline constexpr Location finish_read_new_file{0x0010, 0x000C};

}  // namespace locations

}  // namespace upgrade
