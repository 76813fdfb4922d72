#include "platform/terminal_mode.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <ctime>

namespace platform {
namespace {

// Keys typed in one go come less than this apart.
constexpr int pause_between_keys_ms = 300;
constexpr long long longest_discard_ms = 3000;

// The terminal in key mode (or suspended from it), or -1.
volatile std::sig_atomic_t terminal = -1;
// Set while a stop has the terminal back as it was found.
volatile std::sig_atomic_t suspended = 0;
struct termios found_mode {};
struct termios key_mode {};

struct termios key_mode_from(const struct termios& found) {
  struct termios mode = found;
  // ISIG stays on, so the interrupt and quit keys remain break requests even while the program
  // is busy with the files; the suspend key alone is made an ordinary key.
  mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | IEXTEN);
  mode.c_cc[VSUSP] = _POSIX_VDISABLE;
  // No flow control, and every byte as it was typed.
  mode.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR | ISTRIP | PARMRK);
  // CR LF must reach the screen as it is, not as CR CR LF.
  mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  return mode;
}

// Only the foreground changes the terminal: the settings of a job in the background are the
// shell's (or another program's), and so are the keys pending.
bool in_foreground() { return ::tcgetpgrp(terminal) == ::getpgrp(); }

// Gives whether the terminal was put back: not from the background.
bool put_back() {
  if (!in_foreground()) {
    return false;
  }
  ::tcflush(terminal, TCIFLUSH);
  ::tcsetattr(terminal, TCSANOW, &found_mode);
  return true;
}

// A clock that only goes forward; std::chrono would bring in the C++ runtime library, which the
// program otherwise does without.
long long monotonic_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

}  // namespace

bool enter_key_mode(int descriptor) {
  if (::tcgetattr(descriptor, &found_mode) != 0) {
    return false;
  }
  key_mode = key_mode_from(found_mode);
  // Noted first: a signal from here on puts back the settings just read.
  terminal = descriptor;
  // TCSANOW: a key typed ahead stays in the queue for the key read.
  if (::tcsetattr(descriptor, TCSANOW, &key_mode) != 0) {
    terminal = -1;
    return false;
  }
  return true;
}

void suspend_key_mode() {
  if (terminal >= 0 && put_back()) {
    suspended = 1;
  }
}

void resume_key_mode() {
  if (terminal < 0 || !in_foreground()) {
    return;
  }
  if (suspended != 0) {
    // The settings may have been changed while the program was stopped; these are the ones
    // to put back in the end.
    ::tcgetattr(terminal, &found_mode);
    key_mode = key_mode_from(found_mode);
    suspended = 0;
  }
  ::tcsetattr(terminal, TCSANOW, &key_mode);
}

void discard_keys_until_quiet() {
  if (terminal < 0 || !in_foreground()) {
    return;
  }
  const long long give_up = monotonic_ms() + longest_discard_ms;
  pollfd keys{terminal, POLLIN, 0};
  while (::poll(&keys, 1, pause_between_keys_ms) > 0 && keys.revents == POLLIN &&
         monotonic_ms() < give_up) {
    ::tcflush(terminal, TCIFLUSH);
  }
}

void restore_terminal_mode() {
  // The run is over: no stop or continue may take the terminal into key mode again.
  sigset_t every_signal;
  sigfillset(&every_signal);
  ::sigprocmask(SIG_BLOCK, &every_signal, nullptr);
  if (terminal >= 0) {
    put_back();
    terminal = -1;
  }
}

}  // namespace platform
