#pragma once

// What the console holds for a run on Linux, in one object, and what the signal handlers do to
// it. console_linux.cpp holds the one Console and does the dialogue; console_signals_linux.cpp
// holds the handlers, which reach the same Console through one pointer.

#include <termios.h>
#include <unistd.h>

#include <array>
#include <csignal>

namespace platform::console {

struct Console {
  // The keys are read from a descriptor of the console's own, which never makes a read wait
  // (O_NONBLOCK): the wait is poll's, which a break request ends.
  int keyboard = STDIN_FILENO;
  int screen = STDERR_FILENO;
  // The terminal the keys come from, or -1 where they come from a file or a pipe.
  int terminal = -1;
  // The terminal is the process's controlling one: job control applies to it, and its
  // interrupt and quit keys come as signals. Any other terminal is the run's alone, and its
  // interrupt and quit keys come as bytes.
  bool controlling = false;
  // Set while the terminal is in key mode, found_mode holding the settings to put back.
  volatile std::sig_atomic_t holding = 0;
  struct termios found_mode {};
  struct termios key_mode {};
  volatile std::sig_atomic_t break_requested = 0;
  // Becomes readable when a break is requested, so that a wait for a key ends at once.
  std::array<int, 2> wakeup_pipe{-1, -1};
  // Whether the screen is a terminal, and standard output the same one (the failure report is
  // then on the screen too); the last two bytes shown on it, for where the cursor stands.
  bool screen_is_terminal = false;
  bool report_on_screen = false;
  std::array<char, 2> last_shown{'\r', '\n'};
};

// Installs the handlers of every signal for the run of console. Break requests (SIGINT,
// SIGTERM, SIGHUP and SIGQUIT: the interrupt and quit keys, a closing terminal, a kill) are
// noted. Every other signal that ends a process puts the terminal back first, then ends it as
// before, even on a stack that has overflowed; a stop (SIGTSTP, SIGTTIN, SIGTTOU) puts the
// terminal back, stops, and takes key mode again once continued in the foreground. A full file
// or a closed pipe fails its write and is reported rather than ending the process. A signal
// that the process was started with ignored (nohup) stays ignored.
void install_signal_handlers(Console& console);

// Takes the terminal into key mode if the process has it in the foreground and key mode is not
// held already (a process started in the background takes it once it has the terminal). Every key
// then arrives as its bytes, one press at a time, unechoed and untranslated, the flow-control keys
// (Ctrl-S, Ctrl-Q) and the suspend key (Ctrl-Z) included; only the interrupt and quit keys still
// ask for a break. The output goes out byte for byte, and nothing typed or shown is lost to a
// break.
void take_key_mode_in_the_foreground(Console& console);

// Only the foreground changes the terminal: the settings and pending keys of a job in the
// background are the shell's (or another program's).
bool in_foreground(const Console& console);

// Notes a break request and wakes the wait for a key. Safe in a signal handler.
void request_break(Console& console);

// Discards the keys pending at a terminal in key mode.
void discard_pending_keys(const Console& console);

// For the end of the run: discards the keys still pending, so that none reaches the next
// program to read the terminal, and puts the terminal back exactly as it was found, for good.
void put_terminal_back_for_good(Console& console);

}  // namespace platform::console
