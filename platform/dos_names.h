#pragma once

#include "platform/files.h"

namespace platform {

// DOS names ignore ASCII case: "duradud.dat" is DURADUD.DAT, "é" is not "É".
bool same_ignoring_case(const char* a, const char* b);

// Notes entry, a directory entry that matches the DOS name name ignoring case, as a spelling
// of it; found is what name stands for so far and matched whether anything has matched yet.
// The exact spelling wins, then the first in byte order; a second match is a twin.
void note_match(const char* entry, const char* name, bool& matched, DosName& found);

}  // namespace platform
