#pragma once

// The Windows console's break requests: its control events, which the system delivers on a
// thread of their own. (On Linux the console holds its signal handlers and wake-up pipe in one
// object of its own: console_linux.h.)

#include <windows.h>

namespace platform {

// Takes the console's control events for the whole run. Ctrl-C and Ctrl-Break are break
// requests, however the process was started; so is a closing console window or a shutdown,
// after which the system ends the process within seconds. A logoff is none.
void watch_for_break();

// What the system calls, on a thread of its own, for each control event: notes a break request,
// and for a closing console or a shutdown signals console_closing and holds the process for the
// run to end (for longer than the system allows; the system ends the process first). Returns
// at once for any other event.
BOOL WINAPI take_control_event(DWORD event);

// True once a break was requested.
bool break_requested();

// Signalled when a break is requested, so that a wait for a key can end at once.
HANDLE break_wakeup();

// Signalled once the console is closing (its window closed, a logoff, a shutdown): Windows ends
// the process some seconds later, whatever it is doing, so nothing may wait that is not needed.
HANDLE console_closing();

// Pauses for milliseconds, or until the console is closing; false once it is. A wait that could
// outlast the seconds left (for another program to let go of a file) is then given up.
bool pause_unless_closing(DWORD milliseconds);

}  // namespace platform
