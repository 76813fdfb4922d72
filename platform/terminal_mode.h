#pragma once

namespace platform {

// Puts the terminal behind descriptor into the mode the key read needs: keys arrive one at a
// time, unechoed, untranslated, and nothing already typed is lost; output goes out byte for
// byte. Returns false, changing nothing, when descriptor is not a terminal.
bool enter_key_mode(int descriptor);

// Puts the terminal back exactly as it was found. Safe in a signal handler and when nothing
// was changed.
void restore_terminal_mode();

}  // namespace platform
