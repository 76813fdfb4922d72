#pragma once

#include "platform/error_or.h"

namespace platform {

inline constexpr DosError file_not_found{2};
inline constexpr DosError access_denied{5};
inline constexpr DosError sharing_violation{32};
inline constexpr DosError read_ended_early{100};
inline constexpr DosError write_ended_early{101};

// The DOS number for the error the last failed system call left (errno on POSIX, the thread's
// last error on Windows). Device failures count as 150 plus the device's code; numbers with no
// DOS meaning pass on unchanged.
DosError last_dos_error();

// What the number means, in a few words: DOS's numbers in the same words on every system, any
// other number in the system's own.
const char* describe(DosError error);
// What the system says of one of its error numbers.
const char* describe_system_error(int number);

}  // namespace platform
