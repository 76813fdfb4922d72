#pragma once

// The Windows console's break requests. (On Linux the console holds its signal handlers and
// wake-up pipe in one object of its own: console_linux.h.)

namespace platform {

// Takes the signals for the whole run. Break requests (the interrupt and quit keys, SIGINT,
// SIGTERM, SIGHUP and SIGQUIT) are noted. Every other signal that ends a process puts the
// terminal back first, then ends it as before; a stop (SIGTSTP, SIGTTIN, SIGTTOU) puts the
// terminal back, stops, and takes key mode again once continued. A full file or a closed pipe
// fails its write and is reported rather than ending the process.
void watch_for_break();

// True once a break was requested.
bool break_requested();

// Becomes readable when a break is requested, so a wait for a key can end at once.
int break_wakeup_descriptor();

}  // namespace platform
