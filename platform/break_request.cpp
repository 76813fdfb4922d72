#include "platform/break_request.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <csignal>

#include "platform/terminal_mode.h"

namespace platform {
namespace {

volatile std::sig_atomic_t requested = 0;
std::array<int, 2> wakeup_pipe{-1, -1};

void note_break(int /*signal*/) {
  requested = 1;
  const char byte = 0;
  [[maybe_unused]] const auto ignored = ::write(wakeup_pipe[1], &byte, 1);
}

void end_by_signal(int signal) {
  restore_terminal_mode();
  // The handler was reset on entry, so the signal ends the process once the handler returns.
  ::raise(signal);
}

void handle(int signal, void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
}

}  // namespace

void watch_for_break() {
  if (::pipe2(wakeup_pipe.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
    wakeup_pipe = {-1, -1};
  }
  // A closing terminal or a service manager's kill must not cut the file steps short between
  // two renames: those count as break requests too, acted on at the next console write.
  for (const int request : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    handle(request, note_break, SA_RESTART);
  }
  for (const int fatal : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
    handle(fatal, end_by_signal, SA_RESETHAND);
  }
  // A console or output that has gone away must fail its write and be reported, not kill us.
  handle(SIGPIPE, SIG_IGN, 0);
  // A write cut short by a file-size limit must be reported as a short write.
  handle(SIGXFSZ, SIG_IGN, 0);
}

bool break_requested() { return requested != 0; }

int break_wakeup_descriptor() { return wakeup_pipe[0]; }

}  // namespace platform
