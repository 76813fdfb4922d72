#include "platform/break_request_windows.h"

#include "platform/console_mode_windows.h"

namespace platform {
namespace {

volatile LONG requested = 0;
HANDLE wakeup = nullptr;
HANDLE closing = nullptr;

// Runs on a thread of its own, which the system starts for each console control event.
BOOL WINAPI note_break(DWORD event) {
  ::InterlockedExchange(&requested, 1);
  ::SetEvent(wakeup);
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
    return TRUE;
  }
  // A closing console window, a logoff or a shutdown ends the process as soon as this returns.
  // Waiting here lets the run go on, as after any break request: the file steps are not cut
  // short, and the run ends of its own accord at the next console write, within the seconds
  // the system allows before it ends the process anyway (about 5), without waiting for a quiet
  // keyboard.
  ::SetEvent(closing);
  ::Sleep(INFINITE);
  return TRUE;
}

LONG WINAPI end_by_exception(EXCEPTION_POINTERS* /*exception*/) {
  restore_console_mode();
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

void watch_for_break() {
  // A process started in a process group of its own (by "start /b", and by many launchers)
  // inherits Ctrl-C ignored, and key mode's processed input would then swallow it unseen.
  ::SetConsoleCtrlHandler(nullptr, FALSE);
  wakeup = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  closing = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ::SetConsoleCtrlHandler(note_break, TRUE);
  ::SetUnhandledExceptionFilter(end_by_exception);
}

bool break_requested() { return requested != 0; }

HANDLE break_wakeup() { return wakeup; }

HANDLE console_closing() { return closing; }

}  // namespace platform
