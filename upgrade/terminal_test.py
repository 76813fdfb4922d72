"""The program as a job of an interactive shell: stopped and continued at the prompt, and run
in tmux under dash and under bash, checking what a person sees and that the shell gets its
terminal back exactly as it was."""

import ctypes
import fcntl
import os
import platform
import resource
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest

import test_support
from test_support import (
    BREAK, COMPLETE, ENDED, PROMPT, ProgramTest, in_parallel, legacy_file, pending_input, snapshot,
    upgraded, write_files,
)

# The part of a shell with job control that matters here: it runs the program in a process group
# of its own, in the foreground of the terminal, and waits for it to end; SIGUSR1 takes the
# terminal's foreground for the shell, SIGUSR2 gives it back to the job. (A process group whose
# parent is outside its session would never stop: the kernel drops the stop signals.)
JOB_SHELL = r"""
import os, signal, sys
program, directory, report = sys.argv[1], sys.argv[2], int(sys.argv[3])
signal.signal(signal.SIGTTOU, signal.SIG_IGN)
pid = os.fork()
if pid == 0:
    os.close(report)
    os.setpgid(0, 0)
    os.tcsetpgrp(0, os.getpid())
    signal.signal(signal.SIGTTOU, signal.SIG_DFL)
    os.chdir(directory)
    os.execv(program, [program])
signal.signal(signal.SIGUSR1, lambda *_: os.tcsetpgrp(0, os.getpgrp()))
signal.signal(signal.SIGUSR2, lambda *_: os.tcsetpgrp(0, pid))
os.write(report, b"%d" % pid)
os.close(report)
status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
if status < 0:  # ended by a signal: so ends the shell
    signal.signal(-status, signal.SIG_DFL)
    os.kill(os.getpid(), -status)
os._exit(status)
"""


def in_call(pid, name):
    """Whether the process waits in the system call name (x86-64 numbers)."""
    numbers = {"writev": 20, "fsync": 74}
    try:
        with open(f"/proc/{pid}/syscall") as f:
            return f.read().split()[0] == str(numbers[name])
    except OSError:
        return False


def traced_by(pid):
    """The process that traces pid, or 0."""
    with open(f"/proc/{pid}/status") as f:
        return int(next(line.split()[1] for line in f if line.startswith("TracerPid:")))


def adopted_and_ended(name):
    """A child of this process, named name, that has ended (a zombie); None if there is none."""
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as f:
                before, after = f.read().rsplit(")", 1)
        except (OSError, ValueError):
            continue
        state, parent = after.split()[:2]
        if before.endswith("(" + name) and state == "Z" and int(parent) == os.getpid():
            return int(entry)
    return None


def wait_until(condition, what, timeout=30):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.01)


def lead_a_session_on(slave):
    """In a child just forked: a session of its own, whose controlling terminal is slave, with
    the standard streams on it."""
    os.setsid()
    fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
    for standard in (0, 1, 2):
        os.dup2(slave, standard)


class Job:
    """The program as a job on a pseudo-terminal of its own."""

    def __init__(self, directory):
        self.master, self.slave = os.openpty()
        self.mode_before = termios.tcgetattr(self.slave)
        self.screen = bytearray()
        report_read, report_write = os.pipe()
        self.shell = os.fork()
        if self.shell == 0:
            try:
                lead_a_session_on(self.slave)
                os.set_inheritable(report_write, True)
                arguments = [test_support.PROGRAM, directory, str(report_write)]
                os.execv(sys.executable, [sys.executable, "-c", JOB_SHELL, *arguments])
            finally:
                os._exit(127)
        os.close(report_write)
        self.pid = int(os.read(report_read, 32))
        os.close(report_read)

    def read_screen(self):
        while select.select([self.master], [], [], 0)[0]:
            self.screen += os.read(self.master, 65536)
        return bytes(self.screen)

    def stat(self):
        with open(f"/proc/{self.pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()

    def state(self):
        return self.stat()[0]

    def in_foreground(self):
        return int(self.stat()[5]) == self.pid  # the terminal's foreground process group

    def in_key_mode(self):
        return not termios.tcgetattr(self.slave)[3] & termios.ECHO

    def wakeups(self):
        """How often the program has gone on after a wait."""
        with open(f"/proc/{self.pid}/status") as f:
            return int(next(line.split()[1] for line in f if line.startswith("voluntary_ctxt_switches:")))

    def stop_for_the_shell(self):
        """A stop from elsewhere, and the shell takes the terminal back."""
        os.kill(self.pid, signal.SIGTSTP)
        wait_until(lambda: self.state() == "T", "the stop")
        os.kill(self.shell, signal.SIGUSR1)
        wait_until(lambda: not self.in_foreground(), "the shell in the foreground")

    def finish(self):
        """Waits for the end; gives the exit status."""
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            self.read_screen()
            done, status = os.waitpid(self.shell, os.WNOHANG)
            if done:
                # Written to the terminal now, the mark reaches the screen after all that the
                # program wrote before it ended.
                mark = b"\0end of the run\0"
                os.write(self.slave, mark)
                wait_until(lambda: mark in self.read_screen(), "the screen written out")
                self.screen = self.screen.replace(mark, b"")
                return os.waitstatus_to_exitcode(status)
            time.sleep(0.01)
        os.kill(self.pid, signal.SIGKILL)
        raise AssertionError("the program did not end; the screen shows %r" % self.read_screen())

    def close(self):
        os.close(self.master)
        os.close(self.slave)


class JobControl(ProgramTest):
    def start(self):
        self.put("DURADUD.DAT", self.legacy)
        job = Job(self.directory)
        self.addCleanup(job.close)
        wait_until(lambda: job.read_screen() == PROMPT and job.in_key_mode(), "the prompt")
        return job

    def test_a_stop_puts_the_terminal_back_and_a_continue_goes_on_waiting_in_key_mode(self):
        for stop in (signal.SIGTSTP, signal.SIGTTIN, signal.SIGTTOU):
            with self.subTest(stop.name):
                job = self.start()
                os.kill(job.pid, stop)
                wait_until(lambda: job.state() == "T", "the stop")
                self.assertEqual(termios.tcgetattr(job.slave), job.mode_before)
                # The operator changes a setting while the program is stopped: that is the
                # setting found when it goes on, and the one put back at its end.
                changed = termios.tcgetattr(job.slave)
                changed[6][termios.VERASE] = b"\x08"
                termios.tcsetattr(job.slave, termios.TCSANOW, changed)
                os.kill(job.pid, signal.SIGCONT)
                wait_until(job.in_key_mode, "key mode again")
                os.write(job.master, b"y")
                self.assertEqual(job.finish(), 0)
                self.assertEqual(job.read_screen(), PROMPT + b"Y" + COMPLETE)
                self.assertEqual(termios.tcgetattr(job.slave), changed)
                self.assert_upgraded(self.legacy)
                os.remove(self.path("DURADUD.OLD"))

    def test_a_job_in_the_background_leaves_the_terminal_to_the_shell(self):
        job = self.start()
        # The shell takes the terminal, in settings of its own, and lets the job go on in the
        # background ("bg"), where it waits while the shell's key is typed, and reads nothing
        # (a read would stop it). It looks whether it has the terminal every 0.1 seconds:
        # woken twice after the key, it has looked at least once with the key there.
        job.stop_for_the_shell()
        shells = termios.tcgetattr(job.slave)
        shells[3] &= ~(termios.ICANON | termios.ECHO)
        termios.tcsetattr(job.slave, termios.TCSANOW, shells)
        shells = termios.tcgetattr(job.slave)
        os.kill(job.pid, signal.SIGCONT)
        wait_until(lambda: job.state() == "S", "the job waiting in the background")
        os.write(job.master, b"y")
        woken = job.wakeups()
        # Waiting, or awake for one of its looks ("R" on a loaded machine); stopped ("T") had it
        # read, and the key left unread below tells that it took nothing.
        waiting = ("S", "R")
        wait_until(lambda: job.wakeups() >= woken + 2 or job.state() not in waiting, "two looks")
        self.assertIn(job.state(), waiting, "the job read the shell's key")
        self.assertEqual(termios.tcgetattr(job.slave), shells, "the job changed the shell's terminal")
        self.assertEqual(pending_input(job.slave), 1, "the job took the shell's key")
        # "fg": the shell gives the terminal back as it found it, and the job takes the key.
        termios.tcsetattr(job.slave, termios.TCSANOW, job.mode_before)
        os.kill(job.shell, signal.SIGUSR2)
        wait_until(job.in_foreground, "the job in the foreground")
        os.kill(job.pid, signal.SIGCONT)
        self.assert_upgraded_at_the_end(job)

    def test_a_break_in_the_background_writes_nothing_onto_the_shells_screen(self):
        # The shell has the terminal, in settings of its own, while the job waits in the
        # background ("bg"): a kill of the job ends it as a break, and neither the ^C nor a
        # line end lands on the shell's line, nor does the job touch the settings or the keys.
        job = self.start()
        job.stop_for_the_shell()
        shells = termios.tcgetattr(job.slave)
        shells[3] &= ~termios.ECHO  # the line stays whole, so the job never wakes to read it
        termios.tcsetattr(job.slave, termios.TCSANOW, shells)
        shells = termios.tcgetattr(job.slave)
        os.kill(job.pid, signal.SIGCONT)
        wait_until(lambda: job.state() == "S", "the job waiting in the background")
        os.write(job.master, b"ls")  # the shell's, half a line typed at its prompt
        os.kill(job.pid, signal.SIGTERM)
        self.assertEqual(job.finish(), 255)
        self.assertEqual(job.read_screen(), PROMPT)
        self.assertEqual(termios.tcgetattr(job.slave), shells)
        self.assertEqual(pending_input(job.slave), 2, "the job took the shell's keys")
        self.assertEqual(snapshot(self.directory), {"DURADUD.DAT": self.legacy})

    def test_a_job_given_the_foreground_without_a_continue_takes_key_mode(self):
        # bash's fg gives the terminal to a job that runs in the background and sends it
        # nothing: the program must find out that it has the terminal by itself.
        job = self.start()
        job.stop_for_the_shell()
        os.kill(job.pid, signal.SIGCONT)  # "bg"
        wait_until(lambda: job.state() == "S", "the job waiting in the background")
        os.kill(job.shell, signal.SIGUSR2)  # "fg", without a signal
        wait_until(job.in_key_mode, "key mode")
        os.write(job.master, b"y")
        self.assert_upgraded_at_the_end(job)

    def assert_upgraded_at_the_end(self, job):
        self.assertEqual(job.finish(), 0)
        self.assertEqual(job.read_screen(), PROMPT + b"Y" + COMPLETE)
        self.assertEqual(termios.tcgetattr(job.slave), job.mode_before)
        self.assert_upgraded(self.legacy)

    def test_keys_pending_when_a_signal_ends_the_run_are_discarded(self):
        # Held by SIGSTOP, the program cannot read the keys; the signal is taken first once it
        # goes on.
        for number, shown, status in ((signal.SIGTERM, b"^C\r\n", 255),
                                      (signal.SIGUSR1, ENDED, -signal.SIGUSR1)):
            with self.subTest(number.name):
                job = self.start()
                os.kill(job.pid, signal.SIGSTOP)
                wait_until(lambda: job.state() == "T", "the stop")
                os.write(job.master, b"yes\r")
                os.kill(job.pid, number)
                os.kill(job.pid, signal.SIGCONT)
                self.assertEqual(job.finish(), status)
                self.assertEqual(job.read_screen(), PROMPT + shown)
                self.assertEqual(pending_input(job.slave), 0, "keys were left for the shell")
                self.assertEqual(termios.tcgetattr(job.slave), job.mode_before)
                self.assertEqual(snapshot(self.directory), {"DURADUD.DAT": self.legacy})

    def test_signals_that_end_nothing_leave_the_wait_as_it_was(self):
        # strace, which sees even the signals that the process ignores, tells when each has
        # reached the program.
        job = self.start()
        numbers = (signal.SIGWINCH, signal.SIGCHLD, signal.SIGURG, signal.SIGCONT,
                   signal.SIGPIPE, signal.SIGXFSZ)
        outside = tempfile.mkdtemp(prefix="duradud-signals-")
        self.addCleanup(shutil.rmtree, outside)
        log = os.path.join(outside, "signals")
        tracer = test_support.start(["/usr/bin/strace", "-qq", "-e", "trace=none", "-o", log,
                                     "-p", str(job.pid)], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: traced_by(job.pid) == tracer.pid, "strace on the program")
        for number in numbers:
            os.kill(job.pid, number)
        def delivered():
            with open(log) as f:
                shown = f.read()
            return all(f"--- {number.name} " in shown for number in numbers)
        wait_until(delivered, "the signals at the program")
        tracer.terminate()
        tracer.wait()
        wait_until(lambda: traced_by(job.pid) == 0, "strace gone")
        self.assertTrue(job.in_key_mode())
        os.write(job.master, b"y")
        self.assertEqual(job.finish(), 0)
        self.assertEqual(job.read_screen(), PROMPT + b"Y" + COMPLETE)
        self.assertEqual(termios.tcgetattr(job.slave), job.mode_before)
        self.assert_upgraded(self.legacy)


class ShellOnTerminal:
    """An interactive shell on a pseudo-terminal of its own, as its session's leader, typed at
    through the terminal's other side."""

    def __init__(self, shell, directory):
        self.master, self.slave = os.openpty()
        # Wide enough that a line editor shows a long command whole, rather than scrolled.
        fcntl.ioctl(self.slave, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 1000, 0, 0))
        self.screen = bytearray()
        environment = {"PATH": "/usr/bin:/bin", "PS1": "$ ", "TERM": "dumb", "HOME": directory,
                       "HISTFILE": "", "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "")}
        with test_support.FILES_OR_START:
            self.pid = os.fork()
            if self.pid == 0:
                try:
                    lead_a_session_on(self.slave)
                    os.chdir(directory)
                    os.execve(shell[0], shell, environment)
                finally:
                    os._exit(127)

    def read_screen(self):
        while select.select([self.master], [], [], 0)[0]:
            self.screen += os.read(self.master, 65536)
        return bytes(self.screen)

    def wait_until(self, condition, what):
        """wait_until, reading the screen meanwhile; gives what condition gave."""
        found = []
        def met():
            self.read_screen()
            found[:] = [condition()]
            return found[0]
        wait_until(met, f"{what}\nthe screen shows {bytes(self.screen[-400:])!r}", timeout=20)
        return found[0]

    def stat(self, pid):
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()

    def reading(self):
        """Whether the shell waits for a command with the terminal in the foreground."""
        shell = self.stat(self.pid)
        return shell[0] == "S" and int(shell[5]) == self.pid

    def program(self):
        """The program's process in the session, however deep below the shell, or None."""
        for entry in os.listdir("/proc"):
            try:
                if (entry.isdigit() and os.getsid(int(entry)) == self.pid and
                        os.readlink(f"/proc/{entry}/exe") == os.path.realpath(test_support.PROGRAM)):
                    return int(entry)
            except OSError:
                pass  # gone meanwhile
        return None

    def type_whole(self, command):
        """Types command, and Enter once the screen shows all of it: busybox's line editor drops
        the keys that come while it waits for its question to the terminal to be answered."""
        for attempt in range(30):
            start = len(self.read_screen())
            os.write(self.master, command)
            deadline = time.monotonic() + 1
            while time.monotonic() < deadline:
                if self.read_screen()[start:].endswith(command):
                    os.write(self.master, b"\n")
                    return
                time.sleep(0.005)
            os.write(self.master, b"\x15")  # Ctrl-U: what was taken of it goes
        raise AssertionError("the shell takes no command: %r" % bytes(self.screen[-400:]))

    def close(self):
        try:
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        os.waitpid(self.pid, 0)
        os.close(self.master)
        os.close(self.slave)


def brought_to_the_foreground(shell, wrapper=(), stopped_writing=False):
    """`PROGRAM &` typed at shell, then `fg` once the program waits at its prompt in the
    background (or, stopped_writing, once it is stopped at its first write there, by stty
    tostop), then y once it waits in key mode: what came of it ("upgraded", "stopped again"
    once the shell had given it the terminal, "ended" before its key), and the screen."""
    with tempfile.TemporaryDirectory(prefix="duradud-") as directory:
        legacy = legacy_file()
        write_files(directory, {"DURADUD.DAT": legacy})
        terminal = ShellOnTerminal(shell, directory)
        try:
            terminal.wait_until(lambda: b"$ " in terminal.screen and terminal.reading(), "the shell")
            if stopped_writing:
                terminal.type_whole(b"stty tostop")
                terminal.wait_until(lambda: terminal.screen.count(b"$ ") == 2 and terminal.reading(),
                                    "stty")
            terminal.type_whole(" ".join([*wrapper, test_support.PROGRAM, "&"]).encode())
            def waiting_beside_the_shell():
                program = terminal.program()
                if not program or not terminal.reading():
                    return None
                if stopped_writing:
                    return terminal.stat(program)[0] in "Tt" and program
                return (terminal.stat(program)[0] == "S" and
                        b"Continue? (Y/N) : " in terminal.screen and program)
            program = terminal.wait_until(waiting_beside_the_shell, "the program in the background")
            after_fg = len(terminal.screen)
            terminal.type_whole(b"fg")
            def in_key_mode_or_lost():
                try:
                    state, _, group, _, _, foreground = terminal.stat(program)[:6]
                except OSError:
                    return "ended"
                if state in "Tt" and b"Stopped" in terminal.screen[after_fg:] and terminal.reading():
                    return "stopped again"
                in_key_mode = not termios.tcgetattr(terminal.slave)[3] & termios.ECHO
                return (state == "S" and group == foreground and in_key_mode and
                        b"Continue? (Y/N) : " in terminal.screen and "in key mode")
            outcome = terminal.wait_until(in_key_mode_or_lost, "key mode after fg")
            if outcome != "in key mode":
                return outcome, bytes(terminal.screen)
            os.write(terminal.master, b"y")
            terminal.wait_until(lambda: terminal.program() is None and terminal.reading(), "the end")
            if (b"Y" + COMPLETE in terminal.screen[after_fg:] and
                    snapshot(directory) == {"DURADUD.DAT": upgraded(legacy), "DURADUD.OLD": legacy}):
                return "upgraded", bytes(terminal.screen)
            return "ended", bytes(terminal.screen)
        finally:
            terminal.close()


# Traces only what it delays, from outside the job's process group (-DD) or session (-DDD): a
# tracer there would be stopped with the job, and hold it.
def delayed(call, microseconds, detached="-DD"):
    return ("/usr/bin/strace", detached, "-qq", "-o", "/dev/null", "-e", "trace=" + call,
            "-e", f"inject={call}:delay_enter={microseconds}")


SHELLS_AT_FULL_PATH = [("/usr/bin/dash", "-i"), ("/usr/bin/bash", "--norc", "--noprofile", "-i"),
                      ("/usr/bin/busybox", "ash", "-i")]


class BroughtToTheForeground(ProgramTest):
    def test_fg_gives_the_program_the_terminal_however_its_calls_are_delayed(self):
        # A program in the background waits there, reading nothing; the shell's fg gives it the
        # terminal, and continues it (bash's does not), at any moment of its looks at whether
        # the terminal is its own and of its stops: each call it makes while it waits is made
        # slow in turn, under each shell, and dash's handing over of the terminal too.
        calls = ("getsid", "getppid", "getpid", "ioctl", "rt_sigprocmask", "rt_sigpending",
                 "rt_sigaction", "poll", "read", "tgkill")
        dash = SHELLS_AT_FULL_PATH[0]
        cases = [(shell, delayed(call, microseconds)) for shell in SHELLS_AT_FULL_PATH
                 for call in calls for microseconds in (20000, 60000)]
        cases += [(delayed("ioctl", 30000, "-DDD") + dash, delayed("rt_sigaction", 60000))] * 4
        # stty tostop: the program is stopped at its first write in the background.
        cases = [(*case, False) for case in cases] + [
            (shell, delayed(call, microseconds), True) for shell in SHELLS_AT_FULL_PATH
            for call in ("getsid", "getppid", "tgkill") for microseconds in (20000, 60000)]
        results = in_parallel(lambda case: brought_to_the_foreground(*case), cases)
        for (shell, wrapper, stopped_writing), (outcome, screen) in zip(cases, results):
            with self.subTest(shell=" ".join(shell), wrapper=" ".join(wrapper),
                              stopped_writing=stopped_writing):
                self.assertEqual(outcome, "upgraded", screen)


def answered(legacy, keys, **options):
    """One run on a terminal in a fresh directory that holds the legacy data file: the run, and
    the files it left."""
    with tempfile.TemporaryDirectory(prefix="duradud-") as directory:
        write_files(directory, {"DURADUD.DAT": legacy})
        result = test_support.run_on_terminal(directory, keys, **options)
        return result, snapshot(directory)


class KeyAndBreak(ProgramTest):
    def test_a_key_and_a_break_together_never_hang_and_the_screen_tells_what_was_done(self):
        # "y", then Ctrl-C 0 to 60 microseconds later: the break may come as the key is read,
        # or as it is echoed. The run ends at once all the same, and the screen shows the "Y"
        # exactly when the file was upgraded.
        gaps = [(run % 61) * 1e-6 for run in range(300)]
        def one(gap):
            try:
                return answered(self.legacy, [b"y", b"\x03"], key_gap=gap, timeout=8)
            except AssertionError as hung:
                return str(hung), None
        results = in_parallel(one, gaps)
        self.assertEqual([result for result, files in results if files is None], [], "runs hung")
        done = {"DURADUD.DAT": upgraded(self.legacy), "DURADUD.OLD": self.legacy}
        # After the file steps, the break is acted on at the next of the last three writes, or
        # not at all once they are made.
        last_writes = [b"\r\n", b"Updating Complete. \r\n", b"\r\n"]
        outcomes = [
            (PROMPT + BREAK, 255, False),
            (PROMPT + b"Y" + COMPLETE, 0, True),
            # on a machine so loaded that the Ctrl-C comes after the run: the terminal, its own
            # settings back, echoes it
            (PROMPT + b"Y" + COMPLETE + b"^C", 0, True),
        ] + [
            (PROMPT + b"Y" + b"".join(last_writes[:made]) + BREAK, 255, True) for made in range(3)
        ]
        for result, files in results:
            self.assertIn((result.screen, result.status, files == done), outcomes)
            self.assertTrue(files == (done if result.screen.startswith(PROMPT + b"Y") else
                                      {"DURADUD.DAT": self.legacy}), "the files are not as shown")
            self.assertEqual(result.leftover_input, 0)
            self.assertEqual(result.mode_after, result.mode_before)


# A pseudo-terminal is always 8-bit: the kernel turns cs7 into cs8. A serial line's answer, set
# cs7, is staged by answering tcgetattr so, in the C library the program calls.
SEVEN_BIT_LINE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <termios.h>
int tcgetattr(int descriptor, struct termios* mode) {
  int (*real)(int, struct termios*) = (int (*)(int, struct termios*))dlsym(RTLD_NEXT, "tcgetattr");
  int result = real(descriptor, mode);
  if (result == 0) mode->c_cflag = (mode->c_cflag & ~CSIZE) | CS7;
  return result;
}
"""


def seven_bit_line(directory):
    """A prefix that runs the program as on a serial line set cs7."""
    source = os.path.join(directory, "seven_bits.c")
    library = os.path.join(directory, "seven_bits.so")
    with open(source, "w") as f:
        f.write(SEVEN_BIT_LINE)
    subprocess.run(["cc", "-shared", "-fPIC", "-o", library, source, "-ldl"], check=True)
    return ("/usr/bin/env", "LD_PRELOAD=" + library)


def stripped(mode):
    """stty istrip"""
    mode[0] |= termios.ISTRIP
    return mode


def eight_bits_stripped(mode):
    """stty cs8 istrip, as `stty raw; stty -raw` leaves a terminal"""
    mode[0] |= termios.ISTRIP
    mode[2] = mode[2] & ~termios.CSIZE | termios.CS8
    return mode


def without_signals(mode):
    """stty -isig"""
    mode[3] &= ~termios.ISIG
    return mode


def without_break_keys(mode):
    """stty intr undef quit undef"""
    mode[6][termios.VINTR] = mode[6][termios.VQUIT] = b"\0"
    return mode


def interrupt_on_ctrl_x_without_signals(mode):
    """stty intr ^X -isig"""
    mode[6][termios.VINTR] = b"\x18"
    return without_signals(mode)


class LineSettings(ProgramTest):
    def check_answers(self, cases, prefix=()):
        """Runs every (settings, keys, what shows after the prompt, status) at once."""
        results = in_parallel(
            lambda case: answered(self.legacy, case[1], settings=case[0], prefix=prefix), cases)
        for (settings, keys, shown, status), (result, files) in zip(cases, results):
            with self.subTest(settings=settings.__name__, keys=keys, prefix=prefix):
                self.assertEqual((result.screen, result.status), (PROMPT + shown, status))
                self.assertEqual(result.leftover_input, 0, "keys were left for the shell")
                self.assertEqual(result.mode_after, result.mode_before)
                if status == 0:
                    self.assert_upgraded(self.legacy, files)
                else:
                    self.assertEqual(files, {"DURADUD.DAT": self.legacy})

    def test_the_key_is_the_one_sent_on_a_seven_or_an_eight_bit_line(self):
        # On a 7-bit line the eighth bit the line delivers is parity, which the terminal strips
        # as it was set to, in key mode too. On an 8-bit line every bit is the key's, istrip or
        # not: ى (U+0649, D9 89, in N's place on an Arabic layout), ي (D9 8A) and Latin-1 ù (F9)
        # would be Y and y with the eighth bit stripped.
        outside = tempfile.mkdtemp(prefix="duradud-line-")
        self.addCleanup(shutil.rmtree, outside)
        self.check_answers([
            (stripped, b"\xf9", b"Y" + COMPLETE, 0),
            (stripped, b"\xee", b"N" + ENDED, 1),
            (stripped, b"\xd9", b"Y" + COMPLETE, 0),
        ], prefix=seven_bit_line(outside))
        self.check_answers([
            (eight_bits_stripped, "ى".encode(), "ى".encode() + ENDED, 1),
            (eight_bits_stripped, "ي".encode(), "ي".encode() + ENDED, 1),
            (eight_bits_stripped, b"\xf9", b"\xf9" + ENDED, 1),
            (eight_bits_stripped, b"y", b"Y" + COMPLETE, 0),
        ])

    def test_ctrl_c_is_a_break_in_any_settings(self):
        # The ^C on the screen always means a break (255): the interrupt and quit keys are
        # breaks where they send no signal, and Ctrl-C is one where it is neither key. A quit
        # key set to none makes Ctrl-\ an ordinary key.
        self.check_answers([
            (without_signals, b"\x03", BREAK, 255),
            (without_signals, b"\x1c", BREAK, 255),
            (without_break_keys, b"\x03", BREAK, 255),
            (without_break_keys, b"\x1c", b"^\\" + ENDED, 1),
            (interrupt_on_ctrl_x_without_signals, b"\x18", BREAK, 255),
            (interrupt_on_ctrl_x_without_signals, b"\x03", BREAK, 255),
        ])
        self.check_answers([(without_signals, b"\x03", BREAK, 255)], prefix=("/usr/bin/setsid", "--wait"))


class WithoutControllingTerminal(ProgramTest):
    def test_a_terminal_on_standard_input_is_read_in_key_mode(self):
        # Under setsid the process has no controlling terminal, yet standard input and error
        # are one: the key is read from it as from /dev/tty, and its interrupt key, which no
        # longer sends a signal here, is still a break.
        setsid = ("/usr/bin/setsid", "--wait")
        cases = [
            (b"yes\r", b"Y" + COMPLETE, 0, True),
            (b"\x1b[A", b"\0" + ENDED, 1, False),
            (b"\x03", BREAK, 255, False),
            (b"\x1c", BREAK, 255, False),
        ]
        results = in_parallel(lambda case: answered(self.legacy, case[0], prefix=setsid), cases)
        for (keys, shown, status, upgrades), (result, files) in zip(cases, results):
            with self.subTest(keys=keys):
                self.assertEqual((result.screen, result.status), (PROMPT + shown, status))
                self.assertEqual(result.leftover_input, 0, "keys were left for the shell")
                self.assertEqual(result.mode_after, result.mode_before)
                if upgrades:
                    self.assert_upgraded(self.legacy, files)
                else:
                    self.assertEqual(files, {"DURADUD.DAT": self.legacy})

    def test_break_signals_started_ignored_stay_ignored(self):
        # As under nohup, or for a command in the background of a script: the break requests
        # go by, typed or sent, and the answer is still taken.
        ignoring = ("/bin/sh", "-c", 'trap "" INT QUIT TERM HUP && exec "$@"', "sh")
        self.put("DURADUD.DAT", self.legacy)
        every_break = (signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGHUP)
        result = self.run_program([b"\x03", b"\x1c", b"y"], prefix=ignoring, signal_at_prompt=every_break)
        self.assertEqual((result.screen, result.status), (PROMPT + b"Y" + COMPLETE, 0))
        self.assert_upgraded(self.legacy)


class Stack(ProgramTest):
    def test_a_run_on_a_small_stack_puts_the_terminal_back(self):
        for kib in (16, 32, 64, 100, 140):
            with self.subTest(stack=f"{kib} KiB"):
                for entry in os.listdir(self.directory):
                    os.remove(self.path(entry))
                self.put("DURADUD.DAT", self.legacy)
                # A fault on the stack ends the program by its signal: AddressSanitizer, where
                # the build has it, reports it as an error of its own (status 1) unless told not to.
                limited = ("/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0:handle_segv=0",
                           "/usr/bin/prlimit", f"--stack={kib * 1024}")
                result = self.run_program(prefix=limited)  # the settings checked by run_program
                self.assertIn(result.status, (0, -signal.SIGSEGV))
                self.assertIn(snapshot(self.directory)["DURADUD.DAT"],
                              (self.legacy, upgraded(self.legacy)))

    @unittest.skipUnless(platform.machine() == "x86_64", "moves an x86-64 stack pointer")
    def test_a_fault_on_an_exhausted_stack_still_puts_the_terminal_back(self):
        # At the prompt, the program's stack is made to end where its stack pointer now
        # points, and may grow no more: SIGSEGV then finds no room there for its handler.
        self.put("DURADUD.DAT", self.legacy)
        job = Job(self.directory)
        self.addCleanup(job.close)
        wait_until(lambda: job.read_screen() == PROMPT and job.in_key_mode(), "the prompt")
        fault_on_an_exhausted_stack(job.pid)
        self.assertEqual(job.finish(), -signal.SIGSEGV)
        self.assertEqual(job.read_screen(), PROMPT + ENDED)
        self.assertEqual(termios.tcgetattr(job.slave), job.mode_before)
        self.assertEqual(snapshot(self.directory), {"DURADUD.DAT": self.legacy})


def fault_on_an_exhausted_stack(pid):
    """Stops the process, moves its stack pointer to the bottom of its stack, forbids the stack
    to grow, and lets it go on with SIGSEGV."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
    libc.ptrace.restype = ctypes.c_long
    ptrace_getregs, ptrace_setregs, ptrace_attach, ptrace_detach = 12, 13, 16, 17
    stack_pointer = 19  # in struct user_regs_struct
    registers = (ctypes.c_ulonglong * 27)()

    def ptrace(request, data=None):
        if libc.ptrace(request, pid, None, data) < 0:
            raise OSError(ctypes.get_errno(), "ptrace %d" % request)

    ptrace(ptrace_attach)
    os.waitpid(pid, 0x40000000)  # __WALL: the process is not this one's child
    ptrace(ptrace_getregs, ctypes.byref(registers))
    with open(f"/proc/{pid}/maps") as f:
        bottom = next(int(line.split("-")[0], 16) for line in f if line.rstrip().endswith("[stack]"))
    resource.prlimit(pid, resource.RLIMIT_STACK, (4096, resource.prlimit(pid, resource.RLIMIT_STACK)[1]))
    registers[stack_pointer] = bottom + 64
    ptrace(ptrace_setregs, ctypes.byref(registers))
    ptrace(ptrace_detach, ctypes.c_void_p(signal.SIGSEGV))


class Shells(ProgramTest):
    """What a person sees at a real terminal: tmux, with dash and with bash."""

    def setUp(self):
        super().setUp()
        self.outside = tempfile.mkdtemp(prefix="duradud-shell-")
        self.addCleanup(shutil.rmtree, self.outside)
        self.socket = os.path.join(self.outside, "tmux")

    def tmux(self, *arguments):
        return subprocess.run(["tmux", "-S", self.socket, *arguments], check=True,
                              capture_output=True, text=True).stdout

    def lines(self):
        return self.tmux("capture-pane", "-p", "-t", "run").rstrip("\n").split("\n")

    def wait_for_line(self, text, after=0):
        """Waits for a line to read text, after the first after lines; gives its number."""
        def found():
            lines = self.lines()
            return next((i for i in range(after, len(lines)) if lines[i] == text), None)
        wait_until(lambda: found() is not None, repr(text) + " on the screen\n" + "\n".join(self.lines()))
        return found()

    def type(self, text, enter=True):
        self.tmux("send-keys", "-t", "run", "-l", text, *([";", "send-keys", "-t", "run", "Enter"] if enter else []))


    def start_shell(self, *shell):
        self.shell_name = shell[0]
        # No history file: bash would write one as tmux goes away, while the cleanup runs.
        # The sanitizers' options reach the program too: LeakSanitizer, which ptraces the
        # program at its end, can hang a run whose terminal has hung up.
        environment = ["env", "-i", "PATH=/usr/bin:/bin", "HOME=" + self.outside, "TERM=screen",
                       "LANG=C.UTF-8", "PS1=$ ", "HISTFILE=",
                       "ASAN_OPTIONS=" + os.environ.get("ASAN_OPTIONS", "")]
        self.tmux("-f", "/dev/null", "new-session", "-d", "-s", "run", "-x", "120", "-y", "40",
                  "-c", self.directory, *environment, *shell)
        self.addCleanup(lambda: subprocess.run(["tmux", "-S", self.socket, "kill-server"], capture_output=True))
        # and by its process, should the socket have gone first (a test that starts several
        # shells on one socket, or one that failed half-way): no server outlives its test.
        server = int(self.tmux("display", "-p", "#{pid}"))
        self.addCleanup(lambda: subprocess.run(["kill", "-KILL", str(server)], capture_output=True))
        self.wait_for_line("$")
        self.pane_tty = self.tmux("display", "-p", "-t", "run", "#{pane_tty}").strip()
        self.shell_pid = int(self.tmux("display", "-p", "-t", "run", "#{pane_pid}"))
        self.children = f"/proc/{self.shell_pid}/task/{self.shell_pid}/children"

    def terminal_mode(self):
        terminal = os.open(self.pane_tty, os.O_RDWR | os.O_NOCTTY)
        try:
            return termios.tcgetattr(terminal)
        finally:
            os.close(terminal)

    def run_and_wait_for_the_prompt(self, after):
        self.type(test_support.PROGRAM)
        line = self.wait_for_line("Continue? (Y/N) :", after)
        wait_until(lambda: not self.terminal_mode()[3] & termios.ECHO, "key mode")
        with open(self.children) as f:
            return line, int(f.read().split()[0])

    def check_shell(self, *shell):
        self.put("DURADUD.DAT", self.legacy)
        self.start_shell(*shell)
        found = self.terminal_mode()

        # Stopped from elsewhere at the prompt, the shell gets its terminal as it was; brought
        # back, the program waits for its key as before. "yes" typed by habit upgrades, and "es"
        # never reaches the shell.
        prompt, pid = self.run_and_wait_for_the_prompt(0)
        self.assertEqual(self.lines()[prompt - 6 : prompt], [
            "WARNING: Only run this program with DURADUD.DAT's from the 1.9 - 2.3 versions.",
            "Running this with a current 2.4+ version will do weird things to your",
            "DURADUD.DAT file.", "", "Your old DURADUD.DAT will be backed up as DURADUD.OLD.", "",
        ])
        os.kill(pid, signal.SIGTSTP)
        stopped = self.wait_for_line("$", prompt + 1)
        self.assertEqual(self.terminal_mode(), found, "the shell got a changed terminal")
        self.type("fg")
        wait_until(lambda: not self.terminal_mode()[3] & termios.ECHO, "key mode again")
        for key in ("y", "e", "s", "Enter"):  # typed by habit, as a person types
            self.tmux("send-keys", "-t", "run", key)
            time.sleep(0.08)
        complete = self.wait_for_line("Updating Complete.", stopped + 1)
        self.assertEqual(self.lines()[complete - 1], "Y")
        self.wait_for_line("$", complete + 1)
        self.assertEqual(self.lines()[complete + 1 :], ["", "$"])
        self.assertEqual(self.terminal_mode(), found)
        self.assert_upgraded(self.legacy)

        # An Escape shows as ^[ and takes nothing of what the shell writes next.
        question, _ = self.run_and_wait_for_the_prompt(complete + 2)
        self.tmux("send-keys", "-t", "run", "Escape")
        self.wait_for_line("$", question + 1)
        self.assertEqual(self.lines()[question:], ["Continue? (Y/N) : ^[", "$"])
        self.assertEqual(self.terminal_mode(), found)

    def command_mode(self):
        """The terminal's settings as the shell gives them to a command it runs."""
        self.type("cat")
        def cat_runs():
            with open(self.children) as f:
                children = f.read().split()
            if not children:
                return None
            with open(f"/proc/{children[0]}/stat") as f:
                fields = f.read().rsplit(")", 1)
            return int(children[0]) if fields[0].endswith("(cat") and fields[1].split()[0] == "S" else None
        wait_until(lambda: cat_runs() is not None, "cat waiting for its input")
        pid = cat_runs()
        mode = self.terminal_mode()
        os.kill(pid, signal.SIGKILL)
        self.wait_for_the_shell()
        return mode

    def program(self, waiting_in_the_foreground=False):
        """The program's process number, once the shell runs it (and it waits for a key with
        the terminal in the foreground)."""
        with open(self.children) as f:
            for child in f.read().split():
                with open(f"/proc/{child}/stat") as g:
                    name, fields = g.read().rsplit(")", 1)
                state, _, group, _, _, foreground = fields.split()[:6]
                if name.endswith("(duradud-upgrade") and (
                        not waiting_in_the_foreground or (state == "S" and group == foreground)):
                    return int(child)
        return None

    def clear_screen(self):
        """Clears the screen and waits for the shell's prompt alone on it: the prompt that the
        last command left would let a command typed before the clear ran be echoed, then wiped."""
        self.type("clear")
        wait_until(lambda: self.lines() == ["$"], "a cleared screen\n" + "\n".join(self.lines()))
        self.wait_for_the_shell()

    def wait_for_the_shell(self, ending=None):
        """Waits for the shell at its prompt, on a line of its own or, given ending, on a line
        that ends so."""
        def idle():
            with open(self.children) as f:
                last = self.lines()[-1]
                return not f.read().split() and (last == "$" if ending is None else last.endswith(ending))
        wait_until(idle, "the shell's prompt\n" + "\n".join(self.lines()))
        if self.shell_name == "busybox":
            self.wait_for_busybox_to_take_keys()

    def type_whole(self, command):
        """Types command, and Enter once the shell shows all of it: busybox's line editor drops
        the keys that come right after its question to tmux, which a job's stop in the
        background brings with a prompt of its own."""
        for attempt in range(30):
            self.type(command, enter=False)
            try:
                wait_until(lambda: self.lines()[-1].endswith(command), "the command shown", timeout=1)
                break
            except AssertionError:
                if attempt == 29:
                    raise
                self.tmux("send-keys", "-t", "run", "C-u")  # what was taken of it goes
        self.tmux("send-keys", "-t", "run", "Enter")

    def wait_for_busybox_to_take_keys(self):
        """busybox's line editor asks tmux where the cursor is with each prompt, and drops the
        keys that come within 50 ms of the answer: types an x until the editor shows one, then
        erases what it shows."""
        prompt = self.lines()[-1]
        def shown():
            line = self.lines()[-1]
            return len(line) - len(prompt) - 1 if line.startswith(prompt + " x") else 0
        deadline = time.monotonic() + 30
        while not shown():
            if time.monotonic() > deadline:
                raise AssertionError("busybox's line editor takes no keys\n" + "\n".join(self.lines()))
            self.tmux("send-keys", "-t", "run", "-l", "x")
            try:
                wait_until(shown, "the x", timeout=0.3)
            except AssertionError:
                pass  # dropped
        self.tmux("send-keys", "-t", "run", *["BSpace"] * shown())
        wait_until(lambda: self.lines()[-1] == prompt, "busybox's line editor")

    def check_started_in_the_background(self, *shell):
        # The settings to put back are those the program finds once it has the terminal in the
        # foreground: in the background they are the shell's own, a line editor's raw mode.
        self.put("DURADUD.DAT", self.legacy)
        self.start_shell(*shell)
        self.wait_for_the_shell()
        for_commands = self.command_mode()
        self.type(test_support.PROGRAM + " &")
        wait_until(lambda: self.program() is not None, "the program in the background")
        wait_until(self.shell_reads_beside_a_job, "the shell reading, the program in the background")
        self.type_whole("fg")
        # In the foreground the program takes key mode (no echo), where the shell has put back
        # the settings of commands (echo) before its fg.
        wait_until(lambda: self.program(waiting_in_the_foreground=True) and
                   not self.terminal_mode()[3] & termios.ECHO, "the program in the foreground, in key mode")
        self.tmux("send-keys", "-t", "run", "y")
        self.wait_for_line("Updating Complete.")
        self.wait_for_the_shell()
        self.assert_upgraded(self.legacy)
        self.assertEqual(self.command_mode(), for_commands)

    def check_the_prompt_after_each_ending(self, *shell):
        # The shell's prompt never lands on the question or the answer: the run ends the line
        # where it left the cursor past its start, and writes nothing else.
        self.start_shell(*shell)
        self.wait_for_the_shell()
        warning = [
            "WARNING: Only run this program with DURADUD.DAT's from the 1.9 - 2.3 versions.",
            "Running this with a current 2.4+ version will do weird things to your",
            "DURADUD.DAT file.", "", "Your old DURADUD.DAT will be backed up as DURADUD.OLD.", "",
        ]
        # A failure's note follows the run's last line end, as the pane of 120 columns wraps it.
        def wrapped(text):
            return [text[start:start + 120] for start in range(0, len(text), 120)]

        note = ("duradud-upgrade: cannot read the legacy record from DURADUD.DAT: it holds fewer than "
                "6260 bytes; duradud-show --status tells what to do")
        note_lines = wrapped(note)
        cases = [
            ("declined", {"DURADUD.DAT": self.legacy}, "n", "", ["Continue? (Y/N) : N"]),
            ("Enter", {"DURADUD.DAT": self.legacy}, "Enter", "", ["Continue? (Y/N) :"]),
            ("no data file", {}, "y", "",
             ["Continue? (Y/N) : Y", "Run this in the same dir as DURADUD.DAT", *wrapped(
                 "duradud-upgrade: there is no DURADUD.DAT in the current directory, "
                 f"{self.directory}; duradud-show --status tells what to do")]),
            ("failure report", {"DURADUD.DAT": b"short"}, "y", "",
             ["Continue? (Y/N) : YRuntime error 100 at 0008:0001.", *note_lines]),
            ("report elsewhere", {"DURADUD.DAT": b"short"}, "y", " >/dev/null",
             ["Continue? (Y/N) : Y", *note_lines]),
            ("upgraded", {"DURADUD.DAT": self.legacy}, "y", "",
             ["Continue? (Y/N) : Y", "Updating Complete.", ""]),
            ("ended by a signal", {"DURADUD.DAT": self.legacy}, signal.SIGUSR1, "",
             ["Continue? (Y/N) :", "User defined signal 1"]),
        ]
        for name, files, key, redirection, ending in cases:
            with self.subTest(name):
                for entry in os.listdir(self.directory):
                    os.remove(self.path(entry))
                write_files(self.directory, files)
                self.clear_screen()
                self.type(test_support.PROGRAM + redirection)
                self.wait_for_line("Continue? (Y/N) :")  # the program writes it in key mode
                if isinstance(key, signal.Signals):
                    os.kill(self.program(), key)
                else:
                    self.tmux("send-keys", "-t", "run", key)
                self.wait_for_the_shell()
                self.assertEqual(self.lines(), ["$ " + test_support.PROGRAM + redirection,
                                                *warning, *ending, "$"])

    def check_hang_up_at_the_prompt(self, *shell):
        # tmux goes away with the pane's terminal while the program waits for its key: a break.
        # A keeper outside the terminal's reach notes how the program ended.
        self.put("DURADUD.DAT", self.legacy)
        status_file = os.path.join(self.outside, "status")
        self.start_shell(*shell)
        self.type(f"{sys.executable} -c '{KEEP_STATUS}' {test_support.PROGRAM} {status_file}")
        self.wait_for_line("Continue? (Y/N) :")
        wait_until(lambda: not self.terminal_mode()[3] & termios.ECHO, "key mode")
        subprocess.run(["tmux", "-S", self.socket, "kill-server"], capture_output=True)
        wait_until(lambda: os.path.exists(status_file) and os.path.getsize(status_file), "the end")
        with open(status_file) as f:
            self.assertEqual(f.read(), "255")
        self.assertEqual(snapshot(self.directory), {"DURADUD.DAT": self.legacy})

    @staticmethod
    def stat(pid):
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()

    def shell_reads_beside_a_job(self):
        """Whether the shell has the terminal and waits for a line (its line editor's mode on),
        while the program waits in the background (or has stopped there, reading a key the
        shell's was meant for)."""
        shell = self.stat(self.shell_pid)
        program = self.program()
        # dash has no line editor: it reads in the settings of commands.
        editing = self.shell_name != "dash"
        return (int(shell[5]) == self.shell_pid and shell[0] == "S" and program is not None and
                self.stat(program)[0] in "ST" and
                (not editing or not self.terminal_mode()[3] & termios.ECHO))

    def programs_in_the_session(self):
        """The program's processes on the pane's terminal, however deep below the shell."""
        found = []
        for entry in os.listdir("/proc"):
            try:
                if (entry.isdigit() and os.getsid(int(entry)) == self.shell_pid and
                        os.readlink(f"/proc/{entry}/exe") == os.path.realpath(test_support.PROGRAM)):
                    found.append(int(entry))
            except OSError:
                pass  # gone meanwhile
        return found

    def check_keys_after_a_break(self, *shell):
        # Ctrl-C, and the operator goes on typing: nothing of it reaches the shell, which then
        # runs what is typed once the run has ended as it should.
        self.start_shell(*shell)
        self.wait_for_the_shell()
        for gap, typed, enter in ((0.005, "n", False), (0.02, "n", False), (0.03, "echo LEAK", True)):
            with self.subTest(shell=shell[0], gap=gap, typed=typed):
                self.put("DURADUD.DAT", self.legacy)
                self.clear_screen()
                self.type(test_support.PROGRAM)
                self.wait_for_line("Continue? (Y/N) :")
                wait_until(lambda: not self.terminal_mode()[3] & termios.ECHO, "key mode")
                self.tmux("send-keys", "-t", "run", "C-c")
                time.sleep(gap)  # the operator's own pace, which is what this test is about
                self.type(typed, enter=enter)
                self.wait_for_the_shell()
                self.type("echo status=$?")
                self.wait_for_line("status=255")
                self.assertEqual(self.lines(), ["$ " + test_support.PROGRAM, *WARNING_LINES,
                                                "Continue? (Y/N) : ^C", "$ echo status=$?",
                                                "status=255", "$"])
                self.assertEqual(snapshot(self.directory), {"DURADUD.DAT": self.legacy})

    def check_hang_up_during_the_run(self, held_call, after_the_answer):
        # Under nohup no SIGHUP comes: the terminal that goes away while the run is held in a
        # call (strace delays it) shows itself only as EIO at the next screen write or read.
        # The run ends as a break all the same, with the files as far as it got.
        self.put("DURADUD.DAT", self.legacy)
        status_file = os.path.join(self.outside, "status")
        delayed = ("nohup", "/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + held_call,
                   "-e", f"inject={held_call}:delay_enter=2000000:when=1", test_support.PROGRAM)
        wrapper = os.path.join(self.outside, "run")
        with test_support.FILES_OR_START, open(wrapper, "w") as f:  # no exec while it is open
            f.write("#!/bin/sh\nexec " + " ".join(delayed) + "\n")
        os.chmod(wrapper, 0o755)
        self.start_shell("bash", "--norc", "--noprofile", "-i")
        self.type(f"{sys.executable} -c '{KEEP_STATUS}' {wrapper} {status_file}")
        if after_the_answer:
            self.wait_for_line("Continue? (Y/N) :")
            wait_until(lambda: not self.terminal_mode()[3] & termios.ECHO, "key mode")
            self.tmux("send-keys", "-t", "run", "y")
        wait_until(lambda: any(in_call(pid, held_call) for pid in self.programs_in_the_session()),
                   "the program held in " + held_call)
        subprocess.run(["tmux", "-S", self.socket, "kill-server"], capture_output=True)
        wait_until(lambda: os.path.exists(status_file) and os.path.getsize(status_file), "the end")
        with open(status_file) as f:
            self.assertEqual(f.read(), "255")
        files = snapshot(self.directory)
        self.assertEqual(files.pop("nohup.out"), b"", "a failure was reported")
        if after_the_answer:
            self.assert_upgraded(self.legacy, files)
        else:
            self.assertEqual(files, {"DURADUD.DAT": self.legacy})

    @unittest.skipUnless(platform.machine() == "x86_64", "reads x86-64 system call numbers")
    def test_a_terminal_that_hangs_up_while_the_run_writes_or_works_is_a_break(self):
        for held_call, after_the_answer in (("writev", False), ("fsync", True)):
            with self.subTest(held_call):
                self.setUp()
                self.check_hang_up_during_the_run(held_call, after_the_answer)

    def check_taken_back(self, shell, command, break_key):
        # The shell takes its terminal back while the program waits at the prompt, without
        # stopping it: the program gives the settings back as the shell had them, writes
        # nothing more, and ends as a break; the shell reads what is typed next. This process
        # adopts the program once the one that started it has gone, and so learns its status.
        self.put("DURADUD.DAT", self.legacy)
        self.start_shell(*shell)
        self.wait_for_the_shell()
        found = self.terminal_mode()
        self.type(command)
        if break_key:
            self.wait_for_line("Continue? (Y/N) :")
            wait_until(lambda: not self.terminal_mode()[3] & termios.ECHO, "key mode")
            self.tmux("send-keys", "-t", "run", "C-c")
        wait_until(lambda: adopted_and_ended("duradud-upgrade"), "the end of the run")
        _, status = os.waitpid(adopted_and_ended("duradud-upgrade"), 0)
        self.assertEqual(os.waitstatus_to_exitcode(status), 255)
        self.wait_for_the_shell(ending="$")
        self.assertEqual(self.terminal_mode(), found)
        self.type("echo typed")
        self.wait_for_line("typed")
        self.assertNotIn("Runtime error", "\n".join(self.lines()))
        self.assertEqual(snapshot(self.directory), {"DURADUD.DAT": self.legacy})

    def test_a_terminal_the_shell_takes_back_is_given_back(self):
        libc = ctypes.CDLL(None, use_errno=True)
        pr_set_child_subreaper = 36
        self.assertEqual(libc.prctl(pr_set_child_subreaper, 1, 0, 0, 0), 0)
        try:
            self.check_each_shell_taking_back()
        finally:
            libc.prctl(pr_set_child_subreaper, 0, 0, 0, 0)

    def check_each_shell_taking_back(self):
        # A script that runs the program in the background and waits, ended by Ctrl-C (the
        # program, started by a shell without job control, ignores it); a subshell that ends at
        # once, after which no shell can give the program the terminal. The end of the script
        # or the subshell tells the program and the shell at the same moment. dash never reads
        # the settings as its own, and bash puts its own back after a job that a signal ended;
        # but bash after a job that ended well, and busybox's line editor at once, read them as
        # their own, and win that race with the program now and then (most often on a loaded
        # machine), so those cases are left out.
        script = ("by a script", f"sh -c '{test_support.PROGRAM} & wait'", True)
        subshell = ("by a subshell", f"({test_support.PROGRAM} &)", False)
        dash, bash = SHELLS[2], SHELLS[1]
        for shell, (started, command, break_key) in ((dash, script), (dash, subshell), (bash, script)):
            with self.subTest(shell[0], started=started):
                self.setUp()
                self.check_taken_back(shell, command, break_key)

    def test_keys_typed_after_a_break_never_reach_the_shell(self):
        for shell in SHELLS:
            with self.subTest(shell[0]):
                self.setUp()
                self.check_keys_after_a_break(*shell)

    def test_dash(self):
        self.check_shell("dash", "-i")

    def test_bash(self):
        self.check_shell("bash", "--norc", "--noprofile", "-i")

    def test_started_in_the_background(self):
        for shell in SHELLS:
            with self.subTest(shell[0]):
                self.setUp()
                self.check_started_in_the_background(*shell)

    def test_the_prompt_after_each_ending(self):
        for shell in SHELLS:
            with self.subTest(shell[0]):
                self.setUp()
                self.check_the_prompt_after_each_ending(*shell)

    def test_a_hang_up_at_the_prompt(self):
        for attempt in range(6):  # the hang-up and SIGHUP race each other
            with self.subTest(attempt=attempt):
                self.setUp()
                self.check_hang_up_at_the_prompt("bash", "--norc", "--noprofile", "-i")


WARNING_LINES = [
    "WARNING: Only run this program with DURADUD.DAT's from the 1.9 - 2.3 versions.",
    "Running this with a current 2.4+ version will do weird things to your",
    "DURADUD.DAT file.", "", "Your old DURADUD.DAT will be backed up as DURADUD.OLD.", "",
]

SHELLS = [("busybox", "ash", "-i"), ("bash", "--norc", "--noprofile", "-i"), ("dash", "-i")]

# Runs the program and writes its exit status down, outliving the terminal it runs on.
KEEP_STATUS = (
    "import signal, subprocess, sys; signal.signal(signal.SIGHUP, signal.SIG_IGN); "
    "status = subprocess.call(sys.argv[1:2], restore_signals=True, "
    "preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_DFL)); "
    "open(sys.argv[2], \"w\").write(str(status))"
)


if __name__ == "__main__":
    test_support.main()
