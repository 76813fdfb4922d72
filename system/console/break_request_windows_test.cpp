// The console's control events as the system delivers them, each on a thread of its own: what
// Wine's console never sends (a logoff, a closing window) is delivered here by hand.

#include "system/console/break_request_windows.h"

#include <gtest/gtest.h>
#include <windows.h>

namespace platform {
namespace {

DWORD WINAPI deliver(void* event) { return take_control_event(*static_cast<DWORD*>(event)); }

// take_control_event(event) on a thread of its own, as the system calls it.
HANDLE delivered(DWORD& event) { return ::CreateThread(nullptr, 0, deliver, &event, 0, nullptr); }

bool returned_true_within(HANDLE thread, DWORD milliseconds) {
  DWORD returned = FALSE;
  return ::WaitForSingleObject(thread, milliseconds) == WAIT_OBJECT_0 &&
         ::GetExitCodeThread(thread, &returned) != 0 && returned == TRUE;
}

bool is_signalled(HANDLE event) { return ::WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

// The order matters: a break request, once noted, stays noted for the run.
TEST(ControlEvents, LogoffIsNoBreakCtrlCIsAndAClosingConsoleCutsWaitsShort) {
  // Any user's logoff reaches a process without a console window: no break, and no handler
  // left waiting.
  DWORD logoff = CTRL_LOGOFF_EVENT;
  EXPECT_TRUE(returned_true_within(delivered(logoff), 1000));
  EXPECT_FALSE(break_requested());
  EXPECT_FALSE(is_signalled(break_wakeup()));
  const ULONGLONG before_pause = ::GetTickCount64();
  EXPECT_TRUE(pause_unless_closing(100));
  EXPECT_GE(::GetTickCount64() - before_pause, 90U);

  DWORD ctrl_c = CTRL_C_EVENT;
  EXPECT_TRUE(returned_true_within(delivered(ctrl_c), 1000));
  EXPECT_TRUE(break_requested());
  EXPECT_TRUE(is_signalled(break_wakeup()));
  EXPECT_FALSE(is_signalled(console_closing()));

  // A closing console: the handler holds the process, which the system would end as soon as it
  // returns, and every pause is cut short.
  DWORD close = CTRL_CLOSE_EVENT;
  const HANDLE closing = delivered(close);
  EXPECT_EQ(::WaitForSingleObject(closing, 300), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_TRUE(is_signalled(console_closing()));
  const ULONGLONG before_cut = ::GetTickCount64();
  EXPECT_FALSE(pause_unless_closing(5000));
  EXPECT_LT(::GetTickCount64() - before_cut, 1000U);
}

}  // namespace
}  // namespace platform
