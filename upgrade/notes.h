#pragma once

#include <span>

#include "upgrade/run_upgrade.h"

namespace upgrade {

// Plain lines on standard error that tell the operator, in words, what the dialogue and the
// failure report do not: each starts "duradud-upgrade: ", names are quoted as ls quotes them,
// so no byte of a name can control the terminal, and each line is written at once, whole. A
// line that cannot be written is left out: standard output and the exit status still tell.

// Before the dialogue: the arguments given are ignored, and the directory the run works in.
void note_ignored_arguments(std::span<char* const> arguments);

// Instead of the dialogue: the console is one that no one can see, and nothing was changed.
void note_unseen_console();

// Instead of the dialogue: the data file has a copy in folder, the user's VirtualStore, which
// is the one the application uses, and nothing was changed.
void note_virtual_store_copy(const char* folder);

// Where the run said "Run this in the same dir as DURADUD.DAT": keeps what the open of the data
// file gave, for note_kept to tell why once the terminal is as it was.
void keep_no_usable_data_file(const platform::DosError& error);
// Writes the note kept during the run, if any.
void note_kept();

// Once the run is over and the terminal is as it was: which file and which operation the
// failed step was, the system's reason, and where to look next. A break request, which is no
// failure, has none.
void note_failure(const Failure& failure);

}  // namespace upgrade
