#pragma once

// The Windows console's input modes. (On Linux the console holds the terminal and its settings
// in one object of its own: console_linux.h.)

namespace platform {

// Puts the terminal behind descriptor into key mode: every key arrives as its bytes, one press
// at a time, unechoed and untranslated, the flow-control keys (Ctrl-S, Ctrl-Q) and the suspend
// key (Ctrl-Z) included; only the interrupt and quit keys (Ctrl-C, Ctrl-\) still signal a break.
// Output goes out byte for byte. Nothing already typed is lost. Returns false, changing
// nothing, when descriptor is not a terminal.
bool enter_key_mode(int descriptor);

// A process in the background leaves the terminal alone: its settings and pending keys are
// the foreground's. The functions below are safe in a signal handler.

// For a stop of the process: discards the keys still pending and puts the terminal back as it
// was found, until resume_key_mode.
void suspend_key_mode();
// Once the process goes on after a stop: takes the terminal into key mode again, from the
// settings it has now. In the background it does nothing; the continue that brings the
// process to the foreground comes here again.
void resume_key_mode();

// For the end of a run at the terminal: a person who typed the answer by habit goes on typing
// for a moment (the "es" and Enter of a "yes"). Discards what comes until the keyboard has been
// quiet for a pause between keys, for a few seconds at most; any signal ends it at once.
void discard_keys_until_quiet();

// For the end of the run: discards the keys still pending, so that none reaches the next
// program to read the terminal, and puts the terminal back exactly as it was found, for good.
void restore_terminal_mode();

}  // namespace platform
