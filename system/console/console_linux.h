#pragma once

// What the console holds for a run on Linux, in one object, and what the signal handlers do to
// it. console_linux.cpp holds the one Console and does the dialogue; console_signals_linux.cpp
// holds the handlers, which reach the same Console through one pointer.

#include <sys/types.h>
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
  // The process group, which the program never changes, and the parent that started the run:
  // a shell that can bring a job in the background to the foreground is in the same session.
  pid_t group = 0;
  pid_t parent = 0;
  // Set while the terminal is in key mode, found_mode holding the settings to put back.
  volatile std::sig_atomic_t holding = 0;
  // Set once the terminal is no longer the run's: it hung up, or another process group (the
  // shell) has it in the foreground, or nobody is left who could give it back. Nothing more is
  // written to it, nor read from it, nor discarded from it.
  volatile std::sig_atomic_t lost = 0;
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

// Installs the handlers that every run needs. Break requests (SIGINT, SIGTERM, SIGHUP and
// SIGQUIT: the interrupt and quit keys, a closing terminal, a kill) are noted. A full file or a
// closed pipe fails its write and is reported rather than ending the process. A signal that
// the process was started with ignored (nohup) stays ignored.
void install_break_handlers(Console& console);

// Installs the handlers of a run with a terminal, whose settings must be put back however the
// run ends. Every other signal that ends a process puts the terminal back first, then ends it as
// before, even on a stack that has overflowed; a stop (SIGTSTP, SIGTTIN, SIGTTOU) puts the
// terminal back, stops, and takes key mode again once continued in the foreground (the
// terminal's own stop of a read or write in the background, with nothing to put back, is the
// system's default action). A parent that goes away (a script that started the run in the
// background, ended by Ctrl-C) leaves the terminal to the shell: it is given back at once.
// Without a terminal, the default actions do the same.
void install_terminal_handlers(Console& console);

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

// Whether the terminal is still the run's: in the foreground, or in the background as a job
// that a shell can bring to the foreground (fg). A terminal that the program held in key mode
// and finds in another's foreground was taken from it without a stop (by a shell that no longer
// waits for it); a process group that no shell can reach (its parent gone, or outside the
// session) never gets the terminal back.
bool still_ours(const Console& console);

// Gives the terminal up (lose_terminal) unless it is still the run's: the look and the act are
// one step, which no signal cuts in two.
void give_up_unless_ours(Console& console);

// For a terminal that is no longer the run's: gives its settings back, and ends the run as a
// break request, writing nothing more to it. In the foreground the pending keys are discarded
// as at any end; in another's foreground only settings that are still key mode are put back,
// since the shell may have set its own meanwhile. Safe in a signal handler.
void lose_terminal(Console& console);

// Notes a break request and wakes the wait for a key. Safe in a signal handler.
void request_break(Console& console);

// Ends the line on the screen where the cursor stands past its start, as the run's last write:
// the shell's prompt, or its note of the signal that ended the run, must not land on the question
// or the answer. Only from the foreground of a terminal that is still the run's. Safe in a
// signal handler.
void end_the_open_line(Console& console);

// Discards the keys pending at a terminal in key mode.
void discard_pending_keys(const Console& console);

// For the end of the run: discards the keys still pending, so that none reaches the next
// program to read the terminal, and puts the terminal back exactly as it was found, for good.
void put_terminal_back_for_good(Console& console);

}  // namespace platform::console
