#pragma once

#include "platform/error_or.h"

namespace platform {

inline constexpr DosError file_not_found{2};
inline constexpr DosError access_denied{5};
inline constexpr DosError sharing_violation{32};
inline constexpr DosError read_ended_early{100};
inline constexpr DosError write_ended_early{101};

// The DOS number for a failed system call's errno. Device failures count as 150 plus the
// device's code; numbers with no DOS meaning pass on unchanged.
DosError dos_error_from_errno(int errno_value);

// The DOS number for the errno the last failed system call left.
DosError last_dos_error();

// What the number means, in a few words.
const char* describe(DosError error);

}  // namespace platform
