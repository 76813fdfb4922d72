#pragma once

#include "core/error_or.h"

namespace platform {

// Every DOS number the program reports. A failure of a device (the disk, the screen) counts as
// 150 plus the device's code, as DOS's critical errors do: 150 for DOS's 19, 162 for its 31.
inline constexpr DosError file_not_found{2};
inline constexpr DosError path_not_found{3};
inline constexpr DosError too_many_open_files{4};
inline constexpr DosError access_denied{5};
inline constexpr DosError invalid_handle{6};
inline constexpr DosError not_enough_memory{8};
inline constexpr DosError not_same_device{17};
inline constexpr DosError sharing_violation{32};
inline constexpr DosError lock_violation{33};
inline constexpr DosError read_ended_early{100};
inline constexpr DosError write_ended_early{101};
inline constexpr DosError write_protected{150};
inline constexpr DosError drive_not_ready{152};
inline constexpr DosError write_fault{160};
inline constexpr DosError read_fault{161};
inline constexpr DosError general_failure{162};

// Not DOS's: the status of a run that the operator broke off.
inline constexpr DosError break_request{255};

// The DOS number for one of the system's error codes (errno on POSIX, an error code on
// Windows), with that code beside it. Each code the program can meet has its DOS number on
// purpose; a code that DOS has no number for is a general failure, as the report's location
// already says which operation failed. An interrupted call never gets here: the wrapper of each
// call makes it again.
DosError dos_error_for(int system_code);

// The DOS number for the error the last failed system call left.
DosError last_dos_error();

// What the system says of the error's own code, in its own words.
const char* system_words(const DosError& error);

}  // namespace platform
