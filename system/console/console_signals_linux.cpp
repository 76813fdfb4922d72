#include "system/console/console_linux.h"

// The terminal's settings and the signal handlers, over the one Console of the run. Everything
// here but install_break_handlers, install_terminal_handlers and
// take_key_mode_in_the_foreground runs in signal handlers too. Linux's own signals: SIGSTKFLT
// and SIGPWR.

#include <fcntl.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>

#include "system/calls/files_posix.h"

namespace platform::console {
namespace {

// The Console of the run, for the signal handlers.
Console* volatile signalled = nullptr;

// Every signal whose default action ends the process, but the break requests, SIGKILL and the
// signals ignored (install_break_handlers).
constexpr std::array ending_signals{SIGABRT, SIGALRM, SIGBUS,    SIGFPE,  SIGILL,
                                    SIGPROF, SIGPWR,  SIGSEGV,   SIGSYS,  SIGTRAP,
                                    SIGUSR1, SIGUSR2, SIGVTALRM, SIGXCPU, SIGSTKFLT};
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
  // No flow control, and every byte as it was typed. ISTRIP stays only on a line of fewer than
  // eight bits (cs7), where the eighth is parity; on an 8-bit line it would make a key that sends
  // 0xD9 or 0xF9 (ى, ù) a Y.
  mode.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR | PARMRK);
  if ((found.c_cflag & CSIZE) == CS8) {
    mode.c_iflag &= ~static_cast<tcflag_t>(ISTRIP);
  }
  // CR LF must reach the screen as it is, not as CR CR LF.
  mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  return mode;
}

void handle_stops();

// In the foreground, takes key mode: from the settings the terminal has now, unless key mode is
// held already (a stray continue, or one after SIGSTOP).
void take_key_mode(Console& console) {
  if (console.terminal < 0 || console.lost != 0 || !in_foreground(console)) {
    return;
  }
  if (console.holding == 0) {
    if (::tcgetattr(console.terminal, &console.found_mode) != 0) {
      return;
    }
    handle_stops();  // a stop from here on puts the terminal back
    console.key_mode = key_mode_from(console.found_mode, console.controlling);
    // Noted first: a signal from here on puts back the settings just read.
    console.holding = 1;
  }
  // TCSANOW: a key typed ahead stays in the queue for the key read.
  ::tcsetattr(console.terminal, TCSANOW, &console.key_mode);
}

// Whether the terminal still has the settings of key mode: nobody else set their own since.
bool still_in_key_mode(const Console& console) {
  struct termios now {};
  const struct termios& mode = console.key_mode;
  return ::tcgetattr(console.terminal, &now) == 0 && now.c_iflag == mode.c_iflag &&
         now.c_oflag == mode.c_oflag && now.c_cflag == mode.c_cflag &&
         now.c_lflag == mode.c_lflag && std::memcmp(now.c_cc, mode.c_cc, sizeof now.c_cc) == 0;
}

// Gives the settings found back, whoever has the terminal in the foreground, unless someone
// else set their own since. The keys pending are left alone: they may be the shell's already.
// Called with SIGTTOU held back (every caller holds back every signal), a process in the
// background sets them without a stop.
void give_back(Console& console) {
  if (console.holding != 0 && still_in_key_mode(console)) {
    ::tcsetattr(console.terminal, TCSANOW, &console.found_mode);
  }
  console.holding = 0;
}

// Puts the settings found back, from the foreground, after the keys pending; key mode is let
// go in any case, and taken again, from the settings of that moment, at the next continue in
// the foreground. A terminal taken from the program while it held key mode is given back.
void put_back(Console& console) {
  if (console.holding != 0 && in_foreground(console)) {
    ::tcflush(console.terminal, TCIFLUSH);
    ::tcsetattr(console.terminal, TCSANOW, &console.found_mode);
  }
  give_back(console);
}

// Handlers that touch the terminal run with every other signal held back, so that they never
// interleave. A signal the process was started with ignored stays so: the disposition found is
// put back at once (one call where there was none to put back, as for nearly every signal).
void set_action(int signal, struct sigaction action, bool hold_back_others) {
  action.sa_flags |= SA_ONSTACK;
  if (hold_back_others) {
    sigfillset(&action.sa_mask);
  } else {
    sigemptyset(&action.sa_mask);
  }
  struct sigaction found {};
  if (::sigaction(signal, &action, &found) == 0 && action.sa_handler != SIG_DFL &&
      found.sa_handler == SIG_IGN) {
    ::sigaction(signal, &found, nullptr);
  }
}

void handle(int signal, void (*handler)(int), int flags, bool hold_back_others = false) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  set_action(signal, action, hold_back_others);
}

// For the break requests, which nohup and a script's background ignore: looked at before the
// handler is set, so that no break of that kind is ever noted.
void handle_unless_ignored(int signal, void (*handler)(int), int flags) {
  struct sigaction found {};
  if (::sigaction(signal, nullptr, &found) != 0 || found.sa_handler != SIG_IGN) {
    handle(signal, handler, flags);
  }
}

void set_blocked(int signal, int how) {
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::sigprocmask(how, &only, nullptr);
}

// Holds back every signal for one decision about the terminal, so that no continue, stop or end
// of the parent changes what it looks at halfway.
class SignalsHeldBack {
 public:
  SignalsHeldBack() {
    sigset_t every_signal;
    sigfillset(&every_signal);
    ::sigprocmask(SIG_BLOCK, &every_signal, &before_);
  }
  ~SignalsHeldBack() { ::sigprocmask(SIG_SETMASK, &before_, nullptr); }
  SignalsHeldBack(const SignalsHeldBack&) = delete;
  SignalsHeldBack& operator=(const SignalsHeldBack&) = delete;

 private:
  sigset_t before_{};
};

// A continue sent while SIGCONT was held back, whose handler has yet to run. The system drops
// a pending continue when it sends a stop, and a pending stop when it sends a continue, so one
// that is pending came after every stop sent so far.
bool continue_pending() {
  sigset_t pending;
  return ::sigpending(&pending) == 0 && sigismember(&pending, SIGCONT) == 1;
}

void note_break(int /*signal*/) {
  const int saved_errno = errno;
  request_break(*signalled);
  errno = saved_errno;
}

void end_by_signal(int signal) {
  end_the_open_line(*signalled);  // in key mode still: the line end goes out as it is
  put_terminal_back_for_good(*signalled);
  // The handler was reset on entry, so the signal ends the process once the handler returns.
  ::raise(signal);
}

// A stop that the terminal sends for a read or a write from the background (SIGTTIN, SIGTTOU)
// while key mode is not held leaves nothing to put back: the default action comes back, and the
// call, made again once the handler returns, stops the process then if it is still in the
// background. A fg meanwhile, which may send no continue (bash's, to a job it saw running),
// leaves it nothing to stop for. Any other stop puts the terminal back and stops; a continue
// that came meanwhile (a shell's fg right after a stop) has already ended it, and stopping then
// would wait for a continue that never comes.
void stop_with_terminal_put_back(int signal, siginfo_t* info, void* /*context*/) {
  const int saved_errno = errno;
  if (info->si_code == SI_KERNEL && signal != SIGTSTP && signalled->holding == 0) {
    handle(signal, SIG_DFL, 0);  // until key mode is taken again
    errno = saved_errno;
    return;
  }
  put_back(*signalled);
  handle(signal, SIG_DFL, 0);
  if (!continue_pending()) {
    set_blocked(signal, SIG_UNBLOCK);
    ::raise(signal);  // the process stops here until it is continued
    set_blocked(signal, SIG_BLOCK);
  }
  handle_stops();
  take_key_mode(*signalled);
  errno = saved_errno;
}

void handle_stops() {
  struct sigaction action {};
  action.sa_sigaction = stop_with_terminal_put_back;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  for (const int stop : stop_signals) {
    set_action(stop, action, true);
  }
}

// A continue in the background (bg, after a SIGSTOP that left key mode on) lets key mode go, as
// a stop would have; in the foreground it takes key mode.
void go_on_in_key_mode(int /*signal*/) {
  const int saved_errno = errno;
  if (in_foreground(*signalled)) {
    take_key_mode(*signalled);
  } else {
    put_back(*signalled);
  }
  errno = saved_errno;
}

// The parent's end is told by SIGCHLD (PR_SET_PDEATHSIG); any other SIGCHLD leaves all as it
// was. The shell takes the terminal the moment it sees the parent end, and may read its
// settings as its own next: they are given back first.
void see_whether_the_parent_went(int /*signal*/) {
  const int saved_errno = errno;
  if (::getppid() != signalled->parent) {
    give_back(*signalled);  // first: the shell may be about to read the settings
    lose_terminal(*signalled);
  }
  errno = saved_errno;
}

}  // namespace

void install_break_handlers(Console& console) {
  signalled = &console;
  if (::pipe2(console.wakeup_pipe.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
    console.wakeup_pipe = {-1, -1};
  }
  for (int& end : console.wakeup_pipe) {
    end = clear_of_standard_streams(end);
  }
  // A closing terminal or a service manager's kill must not cut the file steps short between
  // two renames: those count as break requests too, acted on at the next console write.
  for (const int request : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    handle_unless_ignored(request, note_break, SA_RESTART);
  }
  // A console or output that has gone away, or a file that may grow no more, must fail its
  // write and be reported, not kill us.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  // The system tells the holder of a lease that another process opens its file with SIGIO,
  // whose default ends the process: the file services find a broken lease themselves. Every
  // disposition is the console's: the file services set none.
  ::signal(SIGIO, SIG_IGN);
}

void install_terminal_handlers(Console& console) {
  const stack_t stack{signal_stack.data(), 0, signal_stack.size()};
  ::sigaltstack(&stack, nullptr);
  for (const int ending : ending_signals) {
    handle(ending, end_by_signal, SA_RESETHAND, true);
  }
  for (int realtime = SIGRTMIN; realtime <= SIGRTMAX; ++realtime) {
    handle(realtime, end_by_signal, SA_RESETHAND, true);
  }
  handle_stops();
  handle(SIGCONT, go_on_in_key_mode, SA_RESTART, true);
  if (console.controlling) {
    handle(SIGCHLD, see_whether_the_parent_went, SA_RESTART, true);
    ::prctl(PR_SET_PDEATHSIG, SIGCHLD);
  }
}

void take_key_mode_in_the_foreground(Console& console) {
  if (console.terminal < 0) {
    return;
  }
  // A continue, a stop or the parent's end meanwhile would take key mode or give it back,
  // between the look at the settings and the change. SIGTTOU alone may come: it stops a
  // change that the shell took the terminal before.
  sigset_t others;
  sigset_t before;
  sigemptyset(&others);
  for (const int signal : {SIGCONT, SIGCHLD, SIGTSTP, SIGTTIN}) {
    sigaddset(&others, signal);
  }
  ::sigprocmask(SIG_BLOCK, &others, &before);
  take_key_mode(console);
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
}

bool in_foreground(const Console& console) {
  return !console.controlling || ::tcgetpgrp(console.terminal) == console.group;
}

bool still_ours(const Console& console) {
  if (console.lost != 0) {
    return false;
  }
  if (in_foreground(console)) {
    return true;
  }
  // In the background: a job waits there for its shell's fg, which only a parent in the same
  // session can give (the parent of a leader is outside it, but then the terminal is its own).
  const pid_t session = ::getsid(0);
  const bool reachable = ::getppid() == console.parent &&
                         (session == ::getpid() || ::getsid(console.parent) == session);
  return console.holding == 0 && reachable;
}

void give_up_unless_ours(Console& console) {
  const SignalsHeldBack held;
  // A continue on its way (fg) takes key mode once it is let through: the look is taken again
  // after it.
  if (!continue_pending() && !still_ours(console)) {
    lose_terminal(console);
  }
}

void lose_terminal(Console& console) {
  sigset_t every_signal;
  sigset_t before;
  sigfillset(&every_signal);
  ::sigprocmask(SIG_BLOCK, &every_signal, &before);
  console.lost = 1;
  give_back(console);
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
  request_break(console);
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
  if (console.terminal < 0) {
    return;
  }
  // The run is over: no stop or continue may take the terminal into key mode again.
  sigset_t every_signal;
  sigfillset(&every_signal);
  ::sigprocmask(SIG_BLOCK, &every_signal, nullptr);
  put_back(console);
}

}  // namespace platform::console
