#pragma once

#include "show/input.h"

namespace show {

// Exit statuses.
inline constexpr int done = 0;    // shown; with --verify, the data file is the exact upgrade
inline constexpr int failed = 1;  // a file cannot be read, or is not what was asked for
inline constexpr int bad_command_line = 2;

// Writes "duradud-show: NAME: what" to standard error, the name quoted as ls would; gives
// failed.
[[gnu::format(printf, 2, 3)]] int fail(const char* name, const char* format, ...);
int fail(const char* name, SystemError error);

// Makes sure all output reached standard output: status as it is, or failed with a message
// when it did not (a full disk, a closed pipe).
int finish_output(int status);

}  // namespace show
