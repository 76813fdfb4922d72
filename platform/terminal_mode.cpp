#include "platform/terminal_mode.h"

#include <termios.h>

#include <csignal>

namespace platform {
namespace {

struct termios saved_mode {};
volatile std::sig_atomic_t changed_descriptor = -1;

}  // namespace

bool enter_key_mode(int descriptor) {
  if (::tcgetattr(descriptor, &saved_mode) != 0) {
    return false;
  }
  struct termios mode = saved_mode;
  mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | IEXTEN);
  mode.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR);
  // CR LF must reach the screen as it is, not as CR CR LF.
  mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  // TCSANOW: a key typed ahead stays in the queue for the key read.
  if (::tcsetattr(descriptor, TCSANOW, &mode) != 0) {
    return false;
  }
  changed_descriptor = descriptor;
  return true;
}

void restore_terminal_mode() {
  if (changed_descriptor >= 0) {
    ::tcsetattr(changed_descriptor, TCSANOW, &saved_mode);
  }
}

}  // namespace platform
