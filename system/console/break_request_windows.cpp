#include "system/console/break_request_windows.h"

#include "system/console/console_mode_windows.h"

namespace platform {
namespace {

// Longer than the system gives a process once its console closes (5 seconds) or the machine
// shuts down (20 at the most), after which it ends the process whatever it is doing.
constexpr DWORD longest_hold_ms = 30000;

volatile LONG requested = 0;
// Made before main, so that even a program that takes no control events may pause on closing.
const HANDLE wakeup = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
const HANDLE closing = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);

void note_break() {
  ::InterlockedExchange(&requested, 1);
  ::SetEvent(wakeup);
}

LONG WINAPI end_by_exception(EXCEPTION_POINTERS* /*exception*/) {
  restore_console_mode();
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

BOOL WINAPI take_control_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      note_break();
      return TRUE;
    case CTRL_LOGOFF_EVENT:
      // Only a process without a console window of its own (a service, a scheduled task) is
      // told of a logoff, any user's, and a logoff does not end it: no break. Returning at once
      // keeps the default handler, which would end the process, from being called.
      return TRUE;
    default:
      break;
  }
  // A closing console window or a shutdown ends the process as soon as this returns, or once
  // the seconds the system allows have passed. Holding it here lets the run go on, as after any
  // break request: the waits for other programs are given up, the file steps are not cut short,
  // and the run ends of its own accord at the next console write, within milliseconds.
  note_break();
  ::SetEvent(closing);
  ::Sleep(longest_hold_ms);
  return TRUE;
}

void watch_for_break() {
  // A process started in a process group of its own (by "start /b", and by many launchers)
  // inherits Ctrl-C ignored, and key mode's processed input would then swallow it unseen.
  ::SetConsoleCtrlHandler(nullptr, FALSE);
  ::SetConsoleCtrlHandler(take_control_event, TRUE);
  ::SetUnhandledExceptionFilter(end_by_exception);
}

bool break_requested() { return requested != 0; }

HANDLE break_wakeup() { return wakeup; }

HANDLE console_closing() { return closing; }

bool pause_unless_closing(DWORD milliseconds) {
  return ::WaitForSingleObject(closing, milliseconds) != WAIT_OBJECT_0;
}

}  // namespace platform
