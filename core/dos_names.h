#pragma once

#include <cstddef>
#include <span>

#include "core/files.h"

namespace platform {

// DOS names ignore ASCII case: "duradud.dat" is DURADUD.DAT, "é" is not "É".
bool same_ignoring_case(const char* a, const char* b);

// Notes entry, a directory entry that matches the DOS name name ignoring case, as a spelling
// of it; found is what name stands for so far and matched whether anything has matched yet.
// The exact spelling wins, then the first in byte order; a second match is a twin.
void note_match(const char* entry, const char* name, bool& matched, DosName& found);

// The most names that find_entries looks up at once: a run's four.
inline constexpr std::size_t most_names_at_once = 4;

// Finds, in one pass over the current directory, the entry each of names stands for, by
// note_match. Each found starts as the name itself, which is what stays where the directory
// cannot be read: the service that uses a name then reports what is wrong. Each system lists
// its directories its own way (names_linux.cpp, names_windows.cpp).
void find_entries(std::span<const char* const> names, std::span<DosName* const> found);

}  // namespace platform
