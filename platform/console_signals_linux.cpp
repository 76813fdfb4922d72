// The terminal's settings and the signal handlers, over the one Console of the run (see
// console_linux.h). Everything here but install_signal_handlers and take_key_mode_in_the_foreground
// runs in signal handlers too. Linux's own signals: SIGSTKFLT and SIGPWR.

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>

#include "platform/console_linux.h"
#include "platform/files_posix.h"

namespace platform::console {
namespace {

// The Console of the run, for the signal handlers.
Console* volatile signalled = nullptr;

// Every signal whose default action ends the process, but the break requests and SIGKILL.
constexpr std::array ending_signals{SIGABRT, SIGALRM,   SIGBUS,  SIGFPE,   SIGILL,  SIGIO,
                                    SIGPROF, SIGPWR,    SIGSEGV, SIGSYS,   SIGTRAP, SIGUSR1,
                                    SIGUSR2, SIGVTALRM, SIGXCPU, SIGSTKFLT};
constexpr std::array stop_signals{SIGTSTP, SIGTTIN, SIGTTOU};

// The handlers run on a stack of their own, so that a stack overflow (SIGSEGV) can still put the
// terminal back. Static: the program uses no heap.
alignas(16) std::array<std::byte, std::size_t{64} * 1024> signal_stack;

struct termios key_mode_from(const struct termios& found, bool controlling) {
  struct termios mode = found;
  // ISIG stays on for the controlling terminal, so the interrupt and quit keys remain break
  // requests even while the program is busy with the files; the suspend key alone is made an
  // ordinary key. NOFLSH: the program discards the pending keys itself, and neither the key
  // just typed nor its echo may be lost to a Ctrl-C.
  mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | IEXTEN);
  mode.c_lflag |= NOFLSH;
  if (!controlling) {
    mode.c_lflag &= ~static_cast<tcflag_t>(ISIG);  // no signal would reach this process
  }
  mode.c_cc[VSUSP] = _POSIX_VDISABLE;
  // No flow control, and every byte as it was typed. ISTRIP stays as found: on a 7-bit line the
  // eighth bit is parity, not part of the key.
  mode.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR | PARMRK);
  // CR LF must reach the screen as it is, not as CR CR LF.
  mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  return mode;
}

// In the foreground, takes key mode: from the settings the terminal has now, unless key mode is
// held already (a stray continue, or one after SIGSTOP).
void take_key_mode(Console& console) {
  if (console.terminal < 0 || !in_foreground(console)) {
    return;
  }
  if (console.holding == 0) {
    if (::tcgetattr(console.terminal, &console.found_mode) != 0) {
      return;
    }
    console.key_mode = key_mode_from(console.found_mode, console.controlling);
    // Noted first: a signal from here on puts back the settings just read.
    console.holding = 1;
  }
  // TCSANOW: a key typed ahead stays in the queue for the key read.
  ::tcsetattr(console.terminal, TCSANOW, &console.key_mode);
}

// Puts the settings found back, from the foreground; key mode is let go in any case, and taken
// again, from the settings of that moment, at the next continue in the foreground.
void put_back(Console& console) {
  if (console.holding != 0 && in_foreground(console)) {
    ::tcflush(console.terminal, TCIFLUSH);
    ::tcsetattr(console.terminal, TCSANOW, &console.found_mode);
  }
  console.holding = 0;
}

// Handlers that touch the terminal run with every other signal held back, so that they never
// interleave. A signal the process was started with ignored stays so.
void handle(int signal, void (*handler)(int), int flags, bool hold_back_others = false) {
  struct sigaction action {};
  if (handler != SIG_DFL && ::sigaction(signal, nullptr, &action) == 0 &&
      action.sa_handler == SIG_IGN) {
    return;
  }
  action.sa_handler = handler;
  action.sa_flags = flags | SA_ONSTACK;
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
  request_break(*signalled);
  errno = saved_errno;
}

void end_by_signal(int signal) {
  put_terminal_back_for_good(*signalled);
  // The handler was reset on entry, so the signal ends the process once the handler returns.
  ::raise(signal);
}

void stop_with_terminal_put_back(int signal) {
  const int saved_errno = errno;
  put_back(*signalled);
  handle(signal, SIG_DFL, 0);
  set_blocked(signal, SIG_UNBLOCK);
  ::raise(signal);  // the process stops here until it is continued
  set_blocked(signal, SIG_BLOCK);
  handle(signal, stop_with_terminal_put_back, SA_RESTART, true);
  take_key_mode(*signalled);
  errno = saved_errno;
}

void go_on_in_key_mode(int /*signal*/) {
  const int saved_errno = errno;
  take_key_mode(*signalled);
  errno = saved_errno;
}

}  // namespace

void install_signal_handlers(Console& console) {
  signalled = &console;
  const stack_t stack{signal_stack.data(), 0, signal_stack.size()};
  ::sigaltstack(&stack, nullptr);
  if (::pipe2(console.wakeup_pipe.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
    console.wakeup_pipe = {-1, -1};
  }
  for (int& end : console.wakeup_pipe) {
    end = clear_of_standard_streams(end);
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
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
}

void take_key_mode_in_the_foreground(Console& console) {
  // A continue in the foreground meanwhile would take key mode too, from the same settings.
  set_blocked(SIGCONT, SIG_BLOCK);
  take_key_mode(console);
  set_blocked(SIGCONT, SIG_UNBLOCK);
}

bool in_foreground(const Console& console) {
  return !console.controlling || ::tcgetpgrp(console.terminal) == ::getpgrp();
}

void request_break(Console& console) {
  console.break_requested = 1;
  const char byte = 0;
  [[maybe_unused]] const auto ignored = ::write(console.wakeup_pipe[1], &byte, 1);
}

void discard_pending_keys(const Console& console) {
  if (console.holding != 0 && in_foreground(console)) {
    ::tcflush(console.terminal, TCIFLUSH);
  }
}

void put_terminal_back_for_good(Console& console) {
  // The run is over: no stop or continue may take the terminal into key mode again.
  sigset_t every_signal;
  sigfillset(&every_signal);
  ::sigprocmask(SIG_BLOCK, &every_signal, nullptr);
  put_back(console);
}

}  // namespace platform::console
