#pragma once

#include "core/error_or.h"

namespace show {

// Exit statuses.
inline constexpr int done = 0;    // shown; with --verify, the data file is the exact upgrade
inline constexpr int failed = 1;  // a file cannot be read, or is not what was asked for
inline constexpr int bad_command_line = 2;

// With --json, the first failure is also written to standard output, as a JSON object that
// names the file and says what is wrong, so that a script reading the output learns of it.
void report_failures_as_json(bool json);

// Writes "duradud-show: NAME: what" to standard error, the name quoted as ls would; gives
// failed.
[[gnu::format(printf, 2, 3)]] int fail(const char* name, const char* format, ...);
// The same, in the system's own words for error.
int fail(const char* name, const platform::DosError& error);

// Makes sure all output reached standard output: status as it is, or failed with a message
// when it did not (a full disk, a closed pipe).
int finish_output(int status);

}  // namespace show
