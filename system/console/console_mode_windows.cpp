#include "system/console/console_mode_windows.h"

#include <windows.h>

#include <array>

#include "system/console/break_request_windows.h"

namespace platform {
namespace {

// Keys typed in one go come less than this apart.
constexpr DWORD pause_between_keys_ms = 300;
constexpr ULONGLONG longest_discard_ms = 3000;

DWORD saved_mode = 0;
HANDLE changed_console = INVALID_HANDLE_VALUE;

}  // namespace

bool enter_key_mode(HANDLE console) {
  if (::GetConsoleMode(console, &saved_mode) == 0) {
    return false;
  }
  // Key events one at a time, unechoed, with no line editing, and as key codes rather than
  // escape sequences; no mouse or window events. Processed input stays on: to a reader of
  // input records it only makes Ctrl-C a control event, a break request at any moment.
  DWORD mode = (saved_mode | ENABLE_PROCESSED_INPUT) &
               ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_WINDOW_INPUT |
                                   ENABLE_MOUSE_INPUT | ENABLE_VIRTUAL_TERMINAL_INPUT);
  // Quick Edit off: a click would start a selection, which holds every write to the console
  // until a key ends it, and that key is swallowed. Its state is known, and put back, only
  // where the mode found carries the extended flags.
  if ((saved_mode & ENABLE_EXTENDED_FLAGS) != 0) {
    mode &= ~static_cast<DWORD>(ENABLE_QUICK_EDIT_MODE);
  }
  if (::SetConsoleMode(console, mode) == 0) {
    return false;
  }
  changed_console = console;
  return true;
}

void discard_keys_until_quiet() {
  if (changed_console == INVALID_HANDLE_VALUE) {
    return;
  }
  // The console's input is signalled while it holds any event, a key's release included. A
  // closing console ends the wait at once: the system ends the process soon after.
  const std::array<HANDLE, 2> waits{console_closing(), changed_console};
  const ULONGLONG give_up = ::GetTickCount64() + longest_discard_ms;
  while (::WaitForMultipleObjects(waits.size(), waits.data(), FALSE, pause_between_keys_ms) ==
             WAIT_OBJECT_0 + 1 &&
         ::GetTickCount64() < give_up) {
    ::FlushConsoleInputBuffer(changed_console);
  }
}

void restore_console_mode() {
  if (changed_console != INVALID_HANDLE_VALUE) {
    ::FlushConsoleInputBuffer(changed_console);
    ::SetConsoleMode(changed_console, saved_mode);
  }
}

}  // namespace platform
