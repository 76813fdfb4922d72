"""The program as a job of an interactive shell: stopped and continued at the prompt, and run
in tmux under dash and under bash, checking what a person sees and that the shell gets its
terminal back exactly as it was."""

import fcntl
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time
import unittest

import test_support
from test_support import COMPLETE, PROMPT, ProgramTest, pending_input, snapshot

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


def wait_until(condition, what, timeout=10):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.01)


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
                os.setsid()
                fcntl.ioctl(self.slave, termios.TIOCSCTTY, 0)
                for standard in (0, 1, 2):
                    os.dup2(self.slave, standard)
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

    def finish(self):
        """Waits for the end; gives the exit status."""
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            self.read_screen()
            done, status = os.waitpid(self.shell, os.WNOHANG)
            if done:
                time.sleep(0.05)
                self.read_screen()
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
        os.kill(job.pid, signal.SIGTSTP)
        wait_until(lambda: job.state() == "T", "the stop")
        # The shell takes the terminal, in settings of its own, and lets the job go on in the
        # background ("bg"), where it waits for a key the shell owns and is stopped reading it.
        os.kill(job.shell, signal.SIGUSR1)
        wait_until(lambda: not job.in_foreground(), "the shell in the foreground")
        shells = termios.tcgetattr(job.slave)
        shells[3] &= ~(termios.ICANON | termios.ECHO)
        termios.tcsetattr(job.slave, termios.TCSANOW, shells)
        shells = termios.tcgetattr(job.slave)
        os.kill(job.pid, signal.SIGCONT)
        os.write(job.master, b"y")
        wait_until(lambda: job.state() == "T", "the stop at the read")
        self.assertEqual(termios.tcgetattr(job.slave), shells, "the job changed the shell's terminal")
        self.assertEqual(pending_input(job.slave), 1, "the job took the shell's key")
        # "fg": the shell gives the terminal back as it found it, and the job takes the key.
        termios.tcsetattr(job.slave, termios.TCSANOW, job.mode_before)
        os.kill(job.shell, signal.SIGUSR2)
        wait_until(job.in_foreground, "the job in the foreground")
        os.kill(job.pid, signal.SIGCONT)
        self.assertEqual(job.finish(), 0)
        self.assertEqual(job.read_screen(), PROMPT + b"Y" + COMPLETE)
        self.assertEqual(termios.tcgetattr(job.slave), job.mode_before)
        self.assert_upgraded(self.legacy)

    def test_keys_pending_when_a_signal_ends_the_run_are_discarded(self):
        # Held by SIGSTOP, the program cannot read the keys; the signal is taken first once it
        # goes on.
        for number, shown, status in ((signal.SIGTERM, b"^C\r\n", 255),
                                      (signal.SIGUSR1, b"", -signal.SIGUSR1)):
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
        job = self.start()
        for number in (signal.SIGWINCH, signal.SIGCHLD, signal.SIGURG, signal.SIGCONT,
                       signal.SIGPIPE, signal.SIGXFSZ):
            os.kill(job.pid, number)
        time.sleep(0.1)
        self.assertTrue(job.in_key_mode())
        os.write(job.master, b"y")
        self.assertEqual(job.finish(), 0)
        self.assertEqual(job.read_screen(), PROMPT + b"Y" + COMPLETE)
        self.assertEqual(termios.tcgetattr(job.slave), job.mode_before)
        self.assert_upgraded(self.legacy)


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
        # No history file: bash would write one as tmux goes away, while the cleanup runs.
        environment = ["env", "-i", "PATH=/usr/bin:/bin", "HOME=" + self.outside, "TERM=screen",
                       "LANG=C.UTF-8", "PS1=$ ", "HISTFILE="]
        self.tmux("-f", "/dev/null", "new-session", "-d", "-s", "run", "-x", "120", "-y", "40",
                  "-c", self.directory, *environment, *shell)
        self.addCleanup(lambda: subprocess.run(["tmux", "-S", self.socket, "kill-server"], capture_output=True))
        self.wait_for_line("$")
        self.pane_tty = self.tmux("display", "-p", "-t", "run", "#{pane_tty}").strip()
        shell_pid = int(self.tmux("display", "-p", "-t", "run", "#{pane_pid}"))
        self.children = f"/proc/{shell_pid}/task/{shell_pid}/children"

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
        self.run_and_wait_for_the_prompt(complete + 2)
        self.tmux("send-keys", "-t", "run", "Escape")
        self.wait_for_line("Continue? (Y/N) : ^[$", complete + 2)
        self.assertEqual(self.terminal_mode(), found)

    def test_dash(self):
        self.check_shell("dash", "-i")

    def test_bash(self):
        self.check_shell("bash", "--norc", "--noprofile", "-i")


if __name__ == "__main__":
    test_support.main()
