#include "platform/break_request.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>

#include "platform/files.h"
#include "platform/terminal_mode.h"

namespace platform {
namespace {

volatile std::sig_atomic_t requested = 0;
std::array<int, 2> wakeup_pipe{-1, -1};

// Every signal whose default action ends the process, but the break requests and SIGKILL.
constexpr std::array ending_signals{SIGABRT, SIGALRM,   SIGBUS,  SIGFPE,   SIGILL,  SIGIO,
                                    SIGPROF, SIGPWR,    SIGSEGV, SIGSYS,   SIGTRAP, SIGUSR1,
                                    SIGUSR2, SIGVTALRM, SIGXCPU, SIGSTKFLT};
constexpr std::array stop_signals{SIGTSTP, SIGTTIN, SIGTTOU};

// Handlers that touch the terminal run with every other signal held back, so that they never
// interleave.
void handle(int signal, void (*handler)(int), int flags, bool hold_back_others = false) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  if (hold_back_others) {
    sigfillset(&action.sa_mask);
  } else {
    sigemptyset(&action.sa_mask);
  }
  ::sigaction(signal, &action, nullptr);
}

void set_blocked(int signal, int how) {
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::sigprocmask(how, &only, nullptr);
}

void note_break(int /*signal*/) {
  const int saved_errno = errno;
  requested = 1;
  const char byte = 0;
  [[maybe_unused]] const auto ignored = ::write(wakeup_pipe[1], &byte, 1);
  errno = saved_errno;
}

void end_by_signal(int signal) {
  restore_terminal_mode();
  // The handler was reset on entry, so the signal ends the process once the handler returns.
  ::raise(signal);
}

void stop_with_terminal_put_back(int signal) {
  const int saved_errno = errno;
  suspend_key_mode();
  handle(signal, SIG_DFL, 0);
  set_blocked(signal, SIG_UNBLOCK);
  ::raise(signal);  // the process stops here until it is continued
  set_blocked(signal, SIG_BLOCK);
  handle(signal, stop_with_terminal_put_back, SA_RESTART, true);
  resume_key_mode();
  errno = saved_errno;
}

void go_on_in_key_mode(int /*signal*/) {
  const int saved_errno = errno;
  resume_key_mode();
  errno = saved_errno;
}

}  // namespace

void watch_for_break() {
  if (::pipe2(wakeup_pipe.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
    wakeup_pipe = {-1, -1};
  }
  for (int& end : wakeup_pipe) {
    end = File::adopt(end).release();
  }
  // A closing terminal or a service manager's kill must not cut the file steps short between
  // two renames: those count as break requests too, acted on at the next console write.
  for (const int request : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    handle(request, note_break, SA_RESTART);
  }
  for (const int ending : ending_signals) {
    handle(ending, end_by_signal, SA_RESETHAND, true);
  }
  for (int realtime = SIGRTMIN; realtime <= SIGRTMAX; ++realtime) {
    handle(realtime, end_by_signal, SA_RESETHAND, true);
  }
  for (const int stop : stop_signals) {
    handle(stop, stop_with_terminal_put_back, SA_RESTART, true);
  }
  handle(SIGCONT, go_on_in_key_mode, SA_RESTART, true);
  // A console or output that has gone away, or a file that may grow no more, must fail its
  // write and be reported, not kill us.
  handle(SIGPIPE, SIG_IGN, 0);
  handle(SIGXFSZ, SIG_IGN, 0);
}

bool break_requested() { return requested != 0; }

int break_wakeup_descriptor() { return wakeup_pipe[0]; }

}  // namespace platform
