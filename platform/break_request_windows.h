#pragma once

// The Windows console's break requests: its control events, which the system delivers on a
// thread of their own. (On Linux the console holds its signal handlers and wake-up pipe in one
// object of its own: console_linux.h.)

#include <windows.h>

namespace platform {

// Takes the console's control events for the whole run. Ctrl-C and Ctrl-Break are break
// requests, however the process was started; so is a closing console window, a logoff or a
// shutdown, after which the system ends the process within seconds.
void watch_for_break();

// True once a break was requested.
bool break_requested();

// Signalled when a break is requested, so that a wait for a key can end at once.
HANDLE break_wakeup();

// Signalled once the console is closing (its window closed, a logoff, a shutdown): Windows ends
// the process some seconds later, whatever it is doing, so nothing may wait that is not needed.
HANDLE console_closing();

}  // namespace platform
