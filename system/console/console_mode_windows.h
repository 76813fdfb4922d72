#pragma once

// The Windows console's input mode. (On Linux the console holds the terminal and its settings
// in one object of its own: console_linux.h.)

#include <windows.h>

namespace platform {

// Puts the console input behind console into key mode: every key arrives as a key event, one
// press at a time, unechoed, without line editing, Ctrl-S, Ctrl-Q and Ctrl-Z included; only
// Ctrl-C and Ctrl-Break still ask for a break. Nothing already typed is lost. Returns false,
// changing nothing, when console is no console input.
bool enter_key_mode(HANDLE console);

// For the end of a run at the console: a person who typed the answer by habit goes on typing
// for a moment (the "es" and Enter of a "yes"). Discards what comes until the keyboard has been
// quiet for a pause between keys, for a few seconds at most; a closing console ends it at once.
void discard_keys_until_quiet();

// For the end of the run: discards the keys still pending, so that none reaches the next
// program to read the console, and puts its input mode back exactly as it was found.
void restore_console_mode();

}  // namespace platform
