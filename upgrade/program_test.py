"""The built program as an operator meets it: on a pseudo-terminal of its own, in a fresh
directory, checking the bytes on the screen, the exit status and the files left behind."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import test_support
from test_support import (
    BREAK, COMPLETE, DATA_SIZE, ENDED, LEGACY_SIZE, NOT_HERE, PROMPT, ProgramTest, in_parallel,
    legacy_file, report, run_without_terminal, snapshot, start, upgraded,
)


# The control codes a terminal acts on harmlessly, which the echo may show as they are.
HARMLESS_CONTROLS = b"\0\a\b\t\n\r"
BREAK_KEYS = b"\x03\x1c"  # Ctrl-C and Ctrl-\\


def cat_v(data):
    return subprocess.run(["cat", "-v"], input=data, capture_output=True, check=True).stdout


def echo_of_one_byte(byte):
    """How a one-byte answer shows: upper-cased, and as cat -v shows it where the byte would
    change the terminal's state."""
    folded = bytes([byte]).upper()
    if (byte < 0x20 and folded not in HARMLESS_CONTROLS) or 0x7F <= byte <= 0x9F:
        return cat_v(folded)
    return folded


def reading_utf8(mode):
    """stty iutf8"""
    mode[0] |= 0o40000  # IUTF8, which Python's termios does not name
    return mode


def answered(legacy, options):
    """One run on a terminal in a fresh directory that holds the legacy data file: the run, and
    the files it left."""
    with tempfile.TemporaryDirectory(prefix="duradud-") as directory:
        test_support.write_files(directory, {"DURADUD.DAT": legacy})
        result = test_support.run_on_terminal(directory, **options)
        return result, snapshot(directory)


class Dialogue(ProgramTest):
    def check_runs(self, cases):
        """Runs every (run_on_terminal options, what shows after the prompt, status) at once,
        each in a directory of its own, and checks the screen, the status and the files, that
        no key is left for the shell, and that the terminal is put back as it was."""
        results = in_parallel(lambda case: answered(self.legacy, case[0]), cases)
        for (options, shown, status), (result, files) in zip(cases, results):
            with self.subTest(**options):
                self.assertEqual((result.screen, result.status), (PROMPT + shown, status))
                self.assertEqual(result.leftover_input, 0, "keys were left for the shell")
                self.assertEqual(result.mode_after, result.mode_before, "terminal settings not restored")
                if status == 0:
                    self.assert_upgraded(self.legacy, files)
                else:
                    self.assertEqual(files, {"DURADUD.DAT": self.legacy})

    def test_every_byte_as_the_answer(self):
        cases = []
        for byte in range(256):
            if byte in BREAK_KEYS:
                cases.append(({"keys": bytes([byte])}, BREAK, 255))
            elif bytes([byte]) in b"yY":
                cases.append(({"keys": bytes([byte])}, b"Y" + COMPLETE, 0))
            else:
                cases.append(({"keys": bytes([byte])}, echo_of_one_byte(byte) + ENDED, 1))
        self.check_runs(cases)

    def test_a_key_is_read_whole_and_what_follows_it_never_reaches_the_shell(self):
        cases = [
            (b"yes\r", b"Y" + COMPLETE, 0),  # "yes" typed by habit: the shell would run "es"
            ([b"y", b"e", b"s", b"\r"], b"Y" + COMPLETE, 0),  # ... as a person types it
            ([b"\x1b[A", b"\x1b[A", b"\r"], b"\0" + ENDED, 1),
            (b"\x13y", b"^S" + ENDED, 1),  # Ctrl-S is a key, not a pause with the "y" behind it
            (b"\x11", b"^Q" + ENDED, 1),
            (b"\x1a\r", b"^Z" + ENDED, 1),  # Ctrl-Z is a key, not a stop
            (b"n\rls\r", b"N" + ENDED, 1),
            # a lone Escape, and function and cursor keys, whole
            (b"\x1b", b"^[" + ENDED, 1),
            (b"\x1bOP", b"\0" + ENDED, 1),  # F1 on an xterm
            (b"\x1b[11~", b"\0" + ENDED, 1),  # F1 on a VT220
            (b"\x1b[[A", b"\0" + ENDED, 1),  # F1 on the Linux console
            (b"\x1b[1;5A", b"\0" + ENDED, 1),  # Ctrl-Up
            (b"\x1bx", b"\0" + ENDED, 1),  # Alt-x
            (b"\x1b\x1b[A", b"\0" + ENDED, 1),  # Alt-Up on some terminals
            (b"\x1b\xc3\xa9", b"\0" + ENDED, 1),  # Alt-é
            (b"\x1b[A\x1b[A\r", b"\0" + ENDED, 1),  # Up, Up, Enter: the shell would re-run a command
            (b"\x1b[200~y\x1b[201~", b"\0" + ENDED, 1),  # a bracketed paste of "y"
            # characters of several bytes, whole
            ("é".encode(), "é".encode() + ENDED, 1),
            ("€".encode(), "€".encode() + ENDED, 1),
            ("😀".encode(), "😀".encode() + ENDED, 1),
            ("éy".encode(), "é".encode() + ENDED, 1),
            ("\u009b".encode(), b"M-^[" + ENDED, 1),  # a C1 control as a UTF-8 character, as 0x9B
            (b"\xe0\x80\x9b", b"\xe0" + ENDED, 1),  # an overlong form is no character
            (b"\xc3y", b"\xc3" + ENDED, 1),  # a lead byte without the rest
            # a key whose bytes come slowly over a remote link, whole
            ([b"\x1b", b"[A"], b"\0" + ENDED, 1),
            ([b"\x1b[1;", b"5A"], b"\0" + ENDED, 1),
        ]
        self.check_runs([({"keys": keys}, shown, status) for keys, shown, status in cases])

    def test_the_rest_of_a_character_is_waited_for_where_the_terminal_reads_utf8(self):
        # stty iutf8: the bytes of a character may come slowly over a remote link. Elsewhere a
        # byte that came alone is a key at once (Latin-1 é, E9, or the first byte of a €).
        slowly = [b"\xe2", b"\x82", b"\xac"]
        self.check_runs([
            ({"keys": slowly, "settings": reading_utf8}, "€".encode() + ENDED, 1),
            ({"keys": slowly}, b"\xe2" + ENDED, 1),
            ({"keys": b"\xe9"}, b"\xe9" + ENDED, 1),
        ])

    def test_y_or_Y_upgrades_and_keeps_the_legacy_file_as_backup(self):
        for key in (b"y", b"Y"):
            with self.subTest(key=key):
                self.put("DURADUD.DAT", self.legacy)
                result = self.run_program(key)
                self.assertEqual(result.screen, PROMPT + b"Y" + COMPLETE)
                self.assertEqual(result.status, 0)
                self.assert_upgraded(self.legacy)
                os.remove(self.path("DURADUD.DAT"))
                os.remove(self.path("DURADUD.OLD"))

    def test_a_key_typed_ahead_is_taken(self):
        self.put("DURADUD.DAT", self.legacy)
        result = self.run_program(b"y", type_ahead=True)
        self.assertEqual(result.screen, PROMPT + b"Y" + COMPLETE)
        self.assertEqual(result.status, 0)
        self.assert_upgraded(self.legacy)

    def test_a_break_at_the_prompt_ends_the_wait_at_once(self):
        # Ctrl-C and Ctrl-\ typed, and the signals of a closing terminal or a kill.
        cases = [("Ctrl-C", b"\x03", None), ("Ctrl-\\", b"\x1c", None)] + [
            (how.name, None, how) for how in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)
        ]
        self.put("DURADUD.DAT", self.legacy)
        for name, key, how in cases:
            with self.subTest(name):
                result = self.run_program(key, signal_at_prompt=how)
                self.assertEqual(result.screen, PROMPT + BREAK)
                self.assertEqual(result.status, 255)
                self.assertEqual(snapshot(self.directory), {"DURADUD.DAT": self.legacy})

    def test_a_terminal_that_goes_away_ends_the_run_as_a_break(self):
        # As the session's leader the program gets SIGHUP at once. Under a leader that keeps
        # SIGHUP to itself (a shell that has gone), as a job of a terminal whose window closes,
        # it sees only the hang-up itself: the wait ends, and a read gives nothing.
        keeps_sighup = (sys.executable, "-c",
                        "import signal, subprocess, sys; signal.signal(signal.SIGHUP, signal.SIG_IGN); "
                        "sys.exit(subprocess.call(sys.argv[1:], restore_signals=True, preexec_fn="
                        "lambda: signal.signal(signal.SIGHUP, signal.SIG_DFL)) % 256)")
        cases = [{"hang_up_at_prompt": True}, {"hang_up_at_prompt": True, "prefix": keeps_sighup}] * 8
        for result, files in in_parallel(lambda options: answered(self.legacy, options), cases):
            self.assertEqual((result.screen, result.status), (PROMPT, 255))
            self.assertEqual(files, {"DURADUD.DAT": self.legacy})

    def test_every_signal_that_ends_the_program_puts_the_terminal_back_first(self):
        not_ending = {
            signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT,  # break requests
            signal.SIGPIPE, signal.SIGXFSZ,  # ignored: the failing write is reported
            signal.SIGIO,  # ignored: a broken lease is found by the claim's check
            signal.SIGCHLD, signal.SIGURG, signal.SIGWINCH,  # ignored by default
            signal.SIGTSTP, signal.SIGTTIN, signal.SIGTTOU, signal.SIGSTOP, signal.SIGCONT,
            signal.SIGKILL,  # cannot be caught
        }
        ending = sorted(set(signal.valid_signals()) - not_ending)
        # The line is ended, as by every other way out, before the shell notes the signal.
        self.check_runs([({"keys": None, "signal_at_prompt": number}, ENDED, -number) for number in ending])

    def test_a_file_size_limit_is_reported_with_the_terminal_put_back(self):
        self.put("DURADUD.DAT", self.legacy)
        limited = ("/bin/sh", "-c", 'ulimit -f 4 && exec "$@"', "sh")  # 4 blocks of 512 bytes
        result = self.run_program(prefix=limited)  # mode checked by run_program
        self.assertEqual(result.screen, PROMPT + b"Y" + report(101, "000A:0001"))
        self.assertEqual(result.status, 101)
        self.assertEqual(
            snapshot(self.directory),
            {"DURADUD.DAT": self.legacy, "DURADUD.NEW": upgraded(self.legacy)[:2048]},
        )

    def test_dialogue_stays_on_the_terminal_when_output_is_redirected(self):
        outside = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, outside)
        stdout_file = os.path.join(outside, "out")
        self.put("DURADUD.DAT", self.legacy)
        result = self.run_program(stdout_file=stdout_file)
        self.assertEqual((result.screen, result.stdout, result.status), (PROMPT + b"Y" + COMPLETE, b"", 0))

        self.put("DURADUD.DAT", upgraded(self.legacy))
        result = self.run_program(stdout_file=stdout_file)
        self.assertEqual(result.screen, PROMPT + b"Y" + ENDED)  # the report went elsewhere
        self.assertEqual(result.stdout, report(100, "0008:0001"))
        self.assertEqual(result.status, 100)


class DataFile(ProgramTest):
    def test_no_usable_data_file_gets_the_message_and_touches_nothing(self):
        cases = {
            "missing": lambda: None,
            "read-only": lambda: self.put("DURADUD.DAT", self.legacy, 0o444),
            "a directory": lambda: os.mkdir(self.path("DURADUD.DAT")),
        }
        for name, make in cases.items():
            with self.subTest(name):
                shutil.rmtree(self.directory)
                os.mkdir(self.directory)
                make()
                before = snapshot(self.directory)
                result = self.run_program()
                self.assertEqual(result.screen, PROMPT + b"Y" + NOT_HERE + self.final_line_end)
                self.assertEqual(result.status, 1)
                self.assertEqual(snapshot(self.directory), before)

    def test_a_file_shorter_than_a_record_fails_with_100_and_stays_as_it_was(self):
        for size in (0, DATA_SIZE, LEGACY_SIZE - 1):
            with self.subTest(size=size):
                self.put("DURADUD.DAT", self.legacy[:size])
                result = self.run_program()
                self.assertEqual(result.screen, PROMPT + b"Y" + report(100, "0008:0001"))
                self.assertEqual(result.status, 100)
                # The record is read before anything is made: no empty new file is left.
                self.assertEqual(snapshot(self.directory), {"DURADUD.DAT": self.legacy[:size]})

    def test_only_the_first_record_of_a_longer_file_is_upgraded(self):
        longer = self.legacy + legacy_file(seed=2)[:100]
        self.put("DURADUD.DAT", longer)
        result = self.run_program()
        self.assertEqual((result.screen, result.status), (PROMPT + b"Y" + COMPLETE, 0))
        self.assert_upgraded(longer)

    def test_an_existing_new_file_is_emptied_and_replaced(self):
        self.put("DURADUD.DAT", self.legacy)
        self.put("DURADUD.NEW", b"x" * 10000)
        result = self.run_program()
        self.assertEqual((result.screen, result.status), (PROMPT + b"Y" + COMPLETE, 0))
        self.assert_upgraded(self.legacy)


class Backup(ProgramTest):
    def test_a_readable_backup_is_replaced(self):
        self.put("DURADUD.DAT", self.legacy)
        self.put("DURADUD.OLD", b"an older backup")
        result = self.run_program()
        self.assertEqual((result.screen, result.status), (PROMPT + b"Y" + COMPLETE, 0))
        self.assert_upgraded(self.legacy)

    def test_a_backup_that_cannot_go_stops_the_run_before_anything_changes(self):
        # The run looks first: it stops where the delete or the backup would fail, at that
        # location, before it makes its new file.
        cases = {
            # read-only: it would open, but the delete is refused
            "read-only": (lambda: self.put("DURADUD.OLD", b"kept", 0o444), "000C:0002", b"kept"),
            # a directory does not open as a file, is not deleted, and takes the name
            "a directory": (lambda: os.mkdir(self.path("DURADUD.OLD")), "000D:0002", "directory"),
        }
        for name, (make, location, backup) in cases.items():
            with self.subTest(name):
                shutil.rmtree(self.directory)
                os.mkdir(self.directory)
                self.put("DURADUD.DAT", self.legacy)
                make()
                result = self.run_program()
                self.assertEqual(result.screen, PROMPT + b"Y" + report(5, location))
                self.assertEqual(result.status, 5)
                self.assertEqual(
                    snapshot(self.directory),
                    {"DURADUD.DAT": self.legacy, "DURADUD.OLD": backup},
                )


class InjectedFaults(ProgramTest):
    """Faults no file can stage, injected into the real program's system calls."""

    def test_device_and_disk_full_failures_are_reported_and_the_data_survives(self):
        cases = [
            ("DURADUD.DAT", "inject=read:error=EIO", 162, "0008:0001", {}),
            ("DURADUD.NEW", "inject=write:error=ENOSPC", 101, "000A:0001", {"DURADUD.NEW": b""}),
            ("DURADUD.NEW", "inject=openat:error=EROFS", 150, "0007:0001", {}),
            # A network file system gone away: no DOS number of its own, so a general failure.
            ("DURADUD.DAT", "inject=read:error=ENETDOWN", 162, "0008:0001", {}),
            # The system's not-the-same-device is DOS's 17, never its own number (18).
            ("DURADUD.OLD", "inject=linkat:error=EXDEV", 17, "000D:0002",
             {"DURADUD.NEW": upgraded(self.legacy)}),
        ]
        for path, rule, number, location, left in cases:
            with self.subTest(rule):
                shutil.rmtree(self.directory)
                os.mkdir(self.directory)
                self.put("DURADUD.DAT", self.legacy)
                result = self.run_program(prefix=self.strace(path, rule))
                self.assertEqual(result.screen, PROMPT + b"Y" + report(number, location))
                self.assertEqual(result.status, number)
                self.assertEqual(snapshot(self.directory), {"DURADUD.DAT": self.legacy, **left})


    def test_a_descriptor_the_system_will_not_link_is_linked_through_proc(self):
        # Before Linux 6.10 only a privileged user may link a descriptor itself: anyone else is
        # refused as if the file had no name (ENOENT), and the backup is made all the same.
        self.put("DURADUD.DAT", self.legacy)
        result = self.run_program(
            prefix=self.strace("DURADUD.OLD", "inject=linkat:error=ENOENT:when=1"))
        self.assertEqual((result.screen, result.status), (PROMPT + b"Y" + COMPLETE, 0))
        self.assert_upgraded(self.legacy)

    def test_a_broken_pipe_at_the_screen_is_a_write_fault(self):
        # EPIPE given to the first write of the dialogue on a terminal: 160, never EPIPE's own
        # number, 32, which says that another run holds the file.
        self.put("DURADUD.DAT", self.legacy)
        inject = ("/usr/bin/strace", "-qq", "-o", "/dev/null", "-e", "inject=writev:error=EPIPE:when=1")
        result = self.run_program(prefix=inject, prompt_end=b"never shown")
        self.assertEqual((result.screen, result.status), (report(160, "0001:0001"), 160))
        self.assertEqual(snapshot(self.directory), {"DURADUD.DAT": self.legacy})

    def test_an_interrupted_call_is_made_again(self):
        # A signal handler may interrupt any call on a network or FUSE file system (EINTR):
        # the call is made again and the upgrade finishes, as if nothing had happened.
        cases = [
            ("DURADUD.NEW", "inject=fsync:error=EINTR:when=1"),
            ("DURADUD.NEW", "inject=openat:error=EINTR:when=1"),
            ("DURADUD.NEW", "inject=write:error=EINTR:when=1"),
            ("DURADUD.NEW", "inject=close:error=EINTR:when=1"),
            ("DURADUD.NEW", "inject=rename,renameat2:error=EINTR:when=1"),
            ("DURADUD.DAT", "inject=read:error=EINTR:when=1"),
            ("DURADUD.DAT", "inject=flock:error=EINTR:when=1"),
            ("DURADUD.DAT", "inject=linkat:error=EINTR:when=1"),
        ]
        for path, rule in cases:
            with self.subTest(rule, path=path):
                shutil.rmtree(self.directory)
                os.mkdir(self.directory)
                self.put("DURADUD.DAT", self.legacy)
                result = self.run_program(prefix=self.strace(path, rule))
                self.assertEqual((result.screen, result.status), (PROMPT + b"Y" + COMPLETE, 0))
                self.assert_upgraded(self.legacy)

    def test_a_break_during_the_file_steps_is_acted_on_at_the_next_write(self):
        # The break arrives with the new file's exchange into place: the rotation finishes, and
        # the next write, the line end before "Updating Complete. ", shows ^C instead.
        for how in ("SIGINT", "SIGTERM"):
            with self.subTest(how):
                self.put("DURADUD.DAT", self.legacy)
                rule = "inject=renameat2:signal=" + how
                result = self.run_program(prefix=self.strace("DURADUD.NEW", rule))
                self.assertEqual((result.screen, result.status), (PROMPT + b"Y" + BREAK, 255))
                self.assert_upgraded(self.legacy)
                os.remove(self.path("DURADUD.OLD"))

        # With no data file, the line end before the message shows ^C; nothing is touched.
        os.remove(self.path("DURADUD.DAT"))
        result = self.run_program(prefix=self.strace("DURADUD.DAT", "inject=all:signal=SIGINT"))
        self.assertEqual((result.screen, result.status), (PROMPT + b"Y" + BREAK, 255))
        self.assertEqual(snapshot(self.directory), {})


class WithoutTerminal(ProgramTest):
    """From a script or cron: the key comes from standard input, the dialogue goes to
    standard error, and standard output still carries only the failure report."""

    def test_key_from_standard_input(self):
        self.put("DURADUD.DAT", self.legacy)
        untouched = {"DURADUD.DAT": self.legacy}
        cases = [
            (b"", b"", 1, untouched),  # end of input: declined, nothing echoed
            (b"n", b"N", 1, untouched),
            (b"\x1b[A", b"^[", 1, untouched),  # one byte, shown as on a terminal
            (b"y", b"Y" + COMPLETE, 0, {"DURADUD.DAT": upgraded(self.legacy), "DURADUD.OLD": self.legacy}),
        ]
        for stdin, after_prompt, status, files in cases:
            with self.subTest(stdin=stdin):
                result = run_without_terminal(self.directory, stdin)
                self.assertEqual(result.stderr, PROMPT + after_prompt)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(result.returncode, status)
                self.assertEqual(snapshot(self.directory), files)

    def test_a_dialogue_that_nobody_reads_is_a_write_fault(self):
        # The reader of standard error has gone: the first warning line fails as a write fault,
        # not as the sharing violation that another run's claim gives (32, EPIPE's own number).
        self.put("DURADUD.DAT", self.legacy)
        read_end, write_end = os.pipe()
        os.close(read_end)
        with start([test_support.PROGRAM], cwd=self.directory, stdin=subprocess.PIPE,
                   stdout=subprocess.PIPE, stderr=write_end, start_new_session=True) as process:
            os.close(write_end)
            stdout, _ = process.communicate(b"y", timeout=60)
        self.assertEqual((stdout, process.returncode), (report(160, "0001:0001"), 160))
        self.assertEqual(snapshot(self.directory), {"DURADUD.DAT": self.legacy})

    def test_a_dialogue_into_a_full_pipe_that_never_waits_is_a_write_fault(self):
        # Standard error is a pipe set not to wait, and full: the first warning line cannot
        # be written, which is no sharing violation (32) either.
        self.put("DURADUD.DAT", self.legacy)
        read_end, write_end = os.pipe()
        os.set_blocking(write_end, False)
        try:
            while True:
                os.write(write_end, b"x" * 4096)
        except BlockingIOError:
            pass
        with start([test_support.PROGRAM], cwd=self.directory, stdin=subprocess.PIPE,
                   stdout=subprocess.PIPE, stderr=write_end, start_new_session=True) as process:
            os.close(write_end)
            stdout, _ = process.communicate(b"y", timeout=60)
        os.close(read_end)
        self.assertEqual((stdout, process.returncode), (report(160, "0001:0001"), 160))
        self.assertEqual(snapshot(self.directory), {"DURADUD.DAT": self.legacy})

    def test_a_closed_standard_input_fails_the_key_read_at_once(self):
        self.put("DURADUD.DAT", self.legacy)
        closed = ("/bin/sh", "-c", 'exec "$@" <&-', "sh")
        result = run_without_terminal(self.directory, prefix=closed)
        self.assertEqual(result.stderr, PROMPT)
        self.assertEqual((result.stdout, result.returncode), (report(6, "0003:0001"), 6))
        self.assertEqual(snapshot(self.directory), {"DURADUD.DAT": self.legacy})


def project_version():
    """The version that CMakeLists.txt gives the project."""
    with open(os.path.join(os.path.dirname(__file__), "..", "CMakeLists.txt")) as f:
        return re.search(r"project\(duradud-upgrade VERSION ([0-9.]+)", f.read()).group(1).encode()


class CommandLine(ProgramTest):
    """The program takes no options, but --help and --version, which every Unix user tries
    first, print their text and end: the dialogue never starts, so a "y" typed by habit
    upgrades nothing."""

    def run_with(self, arguments, **options):
        self.put("DURADUD.DAT", self.legacy)
        return test_support.run_on_terminal(self.directory, arguments=arguments, **options)

    def test_help_and_version_print_their_text_and_touch_nothing(self):
        version = b"duradud-upgrade " + project_version() + b"\r\n"
        cases = [
            (["--help"], b"help"),
            (["-h"], b"help"),
            (["-?"], b"help"),
            (["--version"], version),
            (["file", "--help"], b"help"),  # wherever it stands
            (["--version", "--help"], version),  # the first asked for
            (["--help", "--version"], b"help"),
        ]
        for arguments, expected in cases:
            with self.subTest(arguments=arguments):
                # The "y" is typed before the program starts: it stays for the shell.
                result = self.run_with(arguments, keys=b"y", type_ahead=True)
                self.assertEqual(result.status, 0)
                if expected == b"help":
                    lines = result.screen.split(b"\r\n")
                    self.assertEqual(lines[0], b"Usage: duradud-upgrade")
                    self.assertEqual(lines[-1], b"", "the help ends without a line end")
                    self.assertLessEqual(max(map(len, lines)), 79)
                    self.assertIn(b"--version", result.screen)
                else:
                    self.assertEqual(result.screen, expected)
                self.assertEqual(result.leftover_input, 1, "the key typed ahead was taken")
                self.assertEqual(result.mode_after, result.mode_before)
                self.assertEqual(snapshot(self.directory), {"DURADUD.DAT": self.legacy})

    def test_help_looks_at_no_file_and_never_takes_the_terminal(self):
        self.put("DURADUD.DAT", self.legacy)
        for option in ("--help", "--version"):
            with self.subTest(option=option), tempfile.TemporaryDirectory() as log_directory:
                log = os.path.join(log_directory, "calls")
                subprocess.run(["strace", "-f", "-o", log, test_support.PROGRAM, option],
                               cwd=self.directory, stdout=subprocess.DEVNULL, check=True)
                with open(log) as f:
                    calls = f.read()
                for sign in ("DURADUD", "getdents", "/dev/tty", "TCSETS", "flock", "F_SETLEASE"):
                    self.assertNotIn(sign, calls)

    def test_a_help_that_cannot_be_written_gives_the_error_number(self):
        # A full disk (/dev/full) is 101, as for any write; a closed output is 6. Standard
        # error says which, as duradud-show says it.
        for redirection, status, words in ((">/dev/full", 101, b"No space left on device"),
                                           (">&-", 6, b"Bad file descriptor")):
            with self.subTest(redirection=redirection):
                redirected = ("/bin/sh", "-c", f'exec "$@" {redirection}', "sh")
                result = test_support.run_on_terminal(
                    self.directory, arguments=["--help"], prefix=redirected)
                self.assertEqual((result.screen, result.status),
                                 (b"duradud-upgrade: write error: " + words + b"\r\n", status))

    def test_every_other_argument_is_ignored_and_said_to_be(self):
        # Before the dialogue, one line on standard error (the terminal here) names what was
        # ignored and where the run works, quoted as ls quotes names: a directory whose name
        # holds an escape sequence never colours the terminal.
        cases = [
            # arguments, a name for the directory, how the note shows the arguments
            (["--HELP"], "", b"--HELP"),
            (["--hel", "-V", "help"], "", b"--hel -V help"),
            (["--help=all"], "", b"'--help=all'"),
            (["/?"], "", b"'/?'"),
            (["--", "x"], "", b"-- x"),
            ([""], "", b"''"),
            (["/srv/app/data"], "data \x1b[31mred", b"/srv/app/data"),
        ]

        def run(case):
            arguments, name, _ = case
            with tempfile.TemporaryDirectory(prefix="duradud-") as parent:
                directory = os.path.join(parent, name) if name else parent
                os.makedirs(directory, exist_ok=True)
                test_support.write_files(directory, {"DURADUD.DAT": self.legacy})
                result = test_support.run_on_terminal(directory, b"n", arguments=arguments)
                return directory, result, snapshot(directory)

        for (arguments, name, shown), (directory, result, files) in zip(cases, in_parallel(run, cases)):
            with self.subTest(arguments=arguments):
                where = directory.encode()
                if name:
                    where = b"'" + os.path.dirname(directory).encode() + b"/data '$'\\033''[31mred'"
                note = b"duradud-upgrade: ignored " + shown + b" (it takes no arguments but --undo); it works in the current directory, " + where + b"\r\n"
                self.assertEqual((result.screen, result.status), (note + PROMPT + b"N" + ENDED, 1))
                self.assertEqual(files, {"DURADUD.DAT": self.legacy})

    def test_the_note_comes_before_the_dialogue_and_only_for_an_argument(self):
        # Without a terminal the dialogue goes to standard error: the note comes first, and
        # without arguments there is none.
        self.put("DURADUD.DAT", self.legacy)
        for arguments, note in (((), b""), (("x",), b"duradud-upgrade: ignored x (it takes no arguments but --undo); "
                                                     b"it works in the current directory, " + self.directory.encode() + b"\n")):
            with self.subTest(arguments=arguments):
                result = test_support.run_without_terminal(self.directory, b"n", arguments=arguments)
                self.assertEqual((result.returncode, result.stdout), (1, b""))
                self.assertTrue(result.stderr.startswith(note + b"WARNING: "), result.stderr[:200])


class FailureNotes(ProgramTest):
    """After a failure report, one plain line on standard error says which file, which operation
    and the system's reason, once the terminal is as it was; standard output keeps the report
    alone. The causes are real: a directory the user may not write, a disk that is full, a data
    file that another program holds open."""

    def note(self, words):
        return b"duradud-upgrade: " + words + b"; duradud-show --status tells what to do\r\n"

    @unittest.skipUnless(os.geteuid() == 0, "running as another user needs root")
    def test_a_directory_the_user_may_not_write(self):
        self.put("DURADUD.DAT", self.legacy)
        os.chown(self.path("DURADUD.DAT"), 65534, 65534)
        os.chmod(self.directory, 0o755)  # root's: the user may read and search it, not write it
        as_nobody = ("/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups")
        stdout = os.path.join(tempfile.mkdtemp(), "stdout")
        self.addCleanup(shutil.rmtree, os.path.dirname(stdout))
        result = self.run_program(prefix=as_nobody, stdout_file=stdout)
        # The report went elsewhere: the run ends the answer's line, and the note follows.
        self.assertEqual((result.screen, result.status), (PROMPT + b"Y" + ENDED, 5))
        self.assertEqual(result.note, self.note(
            b"cannot create DURADUD.NEW: Permission denied (the directory is not writable for this user)"))
        with open(stdout, "rb") as f:
            self.assertEqual(f.read(), report(5, "0007:0001"))
        self.assertEqual(snapshot(self.directory), {"DURADUD.DAT": self.legacy})

    @unittest.skipUnless(os.geteuid() == 0, "mounting a small disk needs root")
    def test_a_full_disk(self):
        # A tmpfs of three pages: the data file takes two, and the new record finds one.
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=12k", "tmpfs", self.directory], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", self.directory])
        self.put("DURADUD.DAT", self.legacy)
        result = self.run_program()
        self.assertEqual((result.screen, result.status), (PROMPT + b"Y" + report(101, "000A:0001"), 101))
        self.assertEqual(result.note, self.note(
            b"cannot write the new record to DURADUD.NEW: No space left on device "
            b"(the disk, or the user's quota, is full)"))
        self.assertEqual(snapshot(self.directory)["DURADUD.DAT"], self.legacy)

    def test_a_data_file_another_program_holds_open(self):
        self.put("DURADUD.DAT", self.legacy)
        with open(self.path("DURADUD.DAT"), "r+b"):
            result = self.run_program()
            without_terminal = run_without_terminal(self.directory)
        self.assertEqual((result.screen, result.status), (PROMPT + b"Y" + report(32, "0006:0003"), 32))
        words = (b"cannot claim DURADUD.DAT for the run: another run holds it, or another program "
                 b"has it open to write")
        self.assertEqual(result.note, self.note(words))
        # Without a terminal the dialogue leaves its line open on standard error: the note
        # starts a line of its own, and standard output is the report alone.
        self.assertEqual((without_terminal.stdout, without_terminal.stderr, without_terminal.note),
                         (report(32, "0006:0003"), PROMPT + b"Y", b"\r\n" + self.note(words)[:-2] + b"\n"))
        self.assertEqual(snapshot(self.directory), {"DURADUD.DAT": self.legacy})

    def test_where_there_is_no_usable_data_file_the_note_says_why(self):
        cases = [
            ("missing", lambda: None,
             b"there is no DURADUD.DAT in the current directory, " + self.directory.encode()),
            # In its own directory, and writable by its owner's group: read-only all the same.
            ("read-only", lambda: self.put("DURADUD.DAT", self.legacy, 0o464),
             b"DURADUD.DAT is read-only here: its owner-write permission bit is clear, and the "
             b"upgrade never writes, replaces or deletes a read-only file"),
            ("a directory", lambda: os.mkdir(self.path("DURADUD.DAT")),
             b"DURADUD.DAT is not a regular file (a directory, a FIFO, a device or a broken link)"),
            ("a broken link", lambda: os.symlink("nowhere", self.path("DURADUD.DAT")),
             b"DURADUD.DAT is not a regular file (a directory, a FIFO, a device or a broken link)"),
        ]
        for name, make, words in cases:
            with self.subTest(name):
                shutil.rmtree(self.directory)
                os.mkdir(self.directory)
                make()
                before = snapshot(self.directory) if name != "a broken link" else None
                result = self.run_program()
                self.assertEqual((result.screen, result.status), (PROMPT + b"Y" + NOT_HERE + ENDED, 1))
                self.assertEqual(result.note, self.note(words))
                if before is not None:
                    self.assertEqual(snapshot(self.directory), before)

    def test_a_refusal_says_why(self):
        # No call failed: the run's own rules refused, and the note names the rule.
        cases = [
            ("an upgraded data file", {"DURADUD.DAT": upgraded(self.legacy)}, {}, 100, "0008:0001",
             b"cannot read the legacy record from DURADUD.DAT: it is already upgraded (it holds an "
             b"upgraded record, which a run never upgrades again)"),
            ("a file shorter than a record", {"DURADUD.DAT": self.legacy[:100]}, {}, 100, "0008:0001",
             b"cannot read the legacy record from DURADUD.DAT: it holds fewer than 6260 bytes"),
            ("a read-only older backup", {"DURADUD.DAT": self.legacy, "DURADUD.OLD": b"kept"},
             {"DURADUD.OLD": 0o444}, 5, "000C:0002",
             b"cannot delete the old DURADUD.OLD: it is read-only: its owner-write permission bit "
             b"is clear, and the upgrade never deletes a read-only file"),
            ("a read-only DURADUD.NEW", {"DURADUD.DAT": self.legacy, "DURADUD.NEW": b"left"},
             {"DURADUD.NEW": 0o444}, 5, "0007:0001",
             b"cannot create DURADUD.NEW: the DURADUD.NEW there is read-only, or no regular file "
             b"(a directory, a FIFO, a device or a symbolic link), which the run never replaces"),
            # A stopped run's backup made (DURADUD.DAT its second name), then made read-only.
            ("a stopped run's legacy file made read-only",
             {"DURADUD.OLD": self.legacy, "DURADUD.NEW": upgraded(self.legacy)},
             {"DURADUD.OLD": 0o444}, 5, "0010:0001",
             b"cannot open the legacy file to finish the stopped run: it is read-only, or no "
             b"regular file, which the upgrade never takes on"),
        ]
        for name, files, modes, number, location, words in cases:
            with self.subTest(name):
                shutil.rmtree(self.directory)
                os.mkdir(self.directory)
                test_support.write_files(self.directory, files)
                for file, mode in modes.items():
                    os.chmod(self.path(file), mode)
                if location == "0010:0001":
                    os.link(self.path("DURADUD.OLD"), self.path("DURADUD.DAT"))
                    files = {**files, "DURADUD.DAT": self.legacy}
                result = self.run_program()
                self.assertEqual((result.screen, result.status), (PROMPT + b"Y" + report(number, location), number))
                self.assertEqual(result.note, self.note(words))
                # The run looked first, and stopped before it changed anything.
                self.assertEqual(snapshot(self.directory), files)

    def test_a_save_renamed_over_the_data_file_before_the_backup_is_named_as_such(self):
        # The link that makes the backup waits a second, and the application renames its save
        # over DURADUD.DAT meanwhile: the claimed legacy file has no name left to link. No
        # DURADUD.OLD is there to be "taken".
        self.put("DURADUD.DAT", self.legacy)
        save = legacy_file(seed=3)
        new = upgraded(self.legacy)

        def save_once_the_new_file_is_written():
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline:
                try:
                    with open(self.path("DURADUD.NEW"), "rb") as f:
                        if f.read() == new:
                            break
                except FileNotFoundError:
                    pass
                time.sleep(0.001)
            with open(self.path("SAVE.TMP"), "wb") as f:
                f.write(save)
            os.rename(self.path("SAVE.TMP"), self.path("DURADUD.DAT"))

        application = threading.Thread(target=save_once_the_new_file_is_written)
        application.start()
        # strace itself writes nothing on the terminal, where the note goes.
        delayed = ("/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-P", "DURADUD.OLD",
                   "-P", self.path("DURADUD.OLD"), "-einject=linkat:delay_enter=1000000")
        result = self.run_program(prefix=delayed)
        application.join()
        self.assertEqual((result.screen, result.status), (PROMPT + b"Y" + report(5, "000D:0002"), 5))
        self.assertEqual(result.note, self.note(
            b"cannot make DURADUD.OLD the backup of DURADUD.DAT: another program put a file of its "
            b"own in DURADUD.DAT's place meanwhile (an application's save, renamed over it): that "
            b"file stays DURADUD.DAT, as it left it"))
        self.assertEqual(snapshot(self.directory), {"DURADUD.DAT": save})

    def test_an_older_backup_replaced_before_its_delete_is_named_as_such(self):
        # Each open of DURADUD.OLD returns a second late; meanwhile a neighbour puts a file of
        # its own in the older backup's place, once the run has opened that to delete it. The
        # run deletes nothing it did not open, and says so: not "read-only".
        self.put("DURADUD.DAT", self.legacy)
        self.put("DURADUD.OLD", b"the older backup")
        new = upgraded(self.legacy)

        def replace_once_the_new_file_is_written():
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline:
                with open(self.path("DURADUD.NEW") if os.path.exists(self.path("DURADUD.NEW")) else os.devnull, "rb") as f:
                    if f.read() == new:
                        break
                time.sleep(0.001)
            time.sleep(0.3)  # the run's open of the older backup has been made, and waits
            with open(self.path("THEIRS.TMP"), "wb") as f:
                f.write(b"a neighbour's file")
            os.rename(self.path("THEIRS.TMP"), self.path("DURADUD.OLD"))

        neighbour = threading.Thread(target=replace_once_the_new_file_is_written)
        neighbour.start()
        delayed = ("/usr/bin/strace", "-f", "--quiet=attach,personality,exit,path-resolution", "-o", "/dev/null",
                   "-P", "DURADUD.OLD", "-P", self.path("DURADUD.OLD"),
                   "-einject=openat:delay_exit=1000000")
        result = self.run_program(prefix=delayed)
        neighbour.join()
        self.assertEqual((result.screen, result.status), (PROMPT + b"Y" + report(5, "000C:0002"), 5))
        self.assertEqual(result.note, self.note(
            b"cannot delete the old DURADUD.OLD: DURADUD.OLD is another file than the one opened "
            b"to be deleted: a program renamed or put a file there meanwhile, which stays"))
        self.assertEqual(snapshot(self.directory),
                         {"DURADUD.DAT": self.legacy, "DURADUD.NEW": new, "DURADUD.OLD": b"a neighbour's file"})

    @unittest.skipUnless(os.geteuid() == 0, "running as another user needs root")
    def test_a_data_file_the_application_is_writing_is_in_use_not_short(self):
        # Another user's data file, which the group may write: a member's run gets no lease, and
        # meets the application's save half-written. What stays short is short (above).
        self.put("DURADUD.DAT", self.legacy[:200], 0o660)
        os.chown(self.path("DURADUD.DAT"), 2001, 65534)
        os.chmod(self.directory, 0o777)
        as_group_member = ("/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups")

        def write_the_rest_slowly():
            with open(self.path("DURADUD.DAT"), "r+b", buffering=0) as f:
                f.seek(200)
                for start in range(200, LEGACY_SIZE, 20):
                    f.write(self.legacy[start:start + 20])
                    time.sleep(0.01)

        application = threading.Thread(target=write_the_rest_slowly)
        application.start()
        result = self.run_program(prefix=as_group_member)
        application.join()
        self.assertEqual((result.screen, result.status), (PROMPT + b"Y" + report(32, "0008:0001"), 32))
        self.assertEqual(result.note, self.note(
            b"cannot read the legacy record from DURADUD.DAT: another program is writing it: it "
            b"opened it to write, or changed it, while the run read it (let the program finish, "
            b"then run again)"))
        self.assertEqual(snapshot(self.directory), {"DURADUD.DAT": self.legacy})

    @unittest.skipUnless(os.geteuid() == 0, "setting a file's flags needs root")
    def test_a_file_the_file_system_keeps_as_it_is_is_named_not_a_sticky_directory(self):
        # chattr's flags refuse a link or a delete with EPERM, as a sticky directory does; the
        # note says which it is. The run looked first, and stopped before it changed anything.
        cases = [
            ("an append-only data file", "DURADUD.DAT", "+a", {"DURADUD.DAT": self.legacy},
             "000D:0002", b"cannot make DURADUD.OLD the backup of DURADUD.DAT", {}),
            ("an immutable older backup", "DURADUD.OLD", "+i",
             {"DURADUD.DAT": self.legacy, "DURADUD.OLD": b"kept"},
             "000C:0002", b"cannot delete the old DURADUD.OLD", {}),
        ]
        for name, flagged, flag, files, location, operation, made in cases:
            with self.subTest(name):
                shutil.rmtree(self.directory)
                os.mkdir(self.directory)
                test_support.write_files(self.directory, files)
                if subprocess.run(["chattr", flag, self.path(flagged)], capture_output=True).returncode != 0:
                    self.skipTest("this file system has no such flags")
                try:
                    result = self.run_program()
                finally:
                    subprocess.run(["chattr", "-i", "-a", self.path(flagged)], check=True)
                self.assertEqual((result.screen, result.status), (PROMPT + b"Y" + report(5, location), 5))
                self.assertEqual(result.note, self.note(
                    operation + b": Operation not permitted (" + flagged.encode() + b" is immutable or "
                    b"append-only, as lsattr shows: no user may rename, link or delete it until root "
                    b"lifts that with chattr -i -a)"))
                self.assertEqual(snapshot(self.directory), {**files, **made})

    def test_too_many_open_files_is_a_failure_not_a_missing_data_file(self):
        # Whichever open the limit stops, the run reports error 4: never "Run this in the same
        # dir as DURADUD.DAT", which sends the operator looking for a file that is there.
        self.put("DURADUD.DAT", self.legacy)
        for limit in (4, 5, 6):
            with self.subTest(limit=limit):
                # Descriptors the test inherited are closed, so that the limit counts from 3.
                limited = ("/bin/sh", "-c", "for d in 3 4 5 6 7 8 9; do eval \"exec $d>&-\"; done; "
                           f'ulimit -n {limit} && exec "$@"', "sh")
                result = self.run_program(prefix=limited)
                self.assertEqual(result.status, 4)
                self.assertRegex(result.screen, re.escape(PROMPT + b"Y") + rb"Runtime error 004 at [0-9A-F]{4}:[0-9A-F]{4}\.\r\n$")
                self.assertRegex(result.note, rb": Too many open files; duradud-show --status tells what to do\r\n$")
                self.assertEqual(snapshot(self.directory), {"DURADUD.DAT": self.legacy})

    def test_no_note_where_nothing_failed(self):
        self.put("DURADUD.DAT", self.legacy)
        for keys, ending in ((b"n", b"N" + ENDED), (b"y", b"Y" + COMPLETE)):
            with self.subTest(keys=keys):
                result = self.run_program(keys)
                self.assertEqual((result.screen[len(PROMPT):], result.note), (ending, b""))


class Documentation(unittest.TestCase):
    def test_the_manual_lists_every_number_a_run_can_end_with_and_no_other(self):
        # The numbers the code names (core/dos_error.h) are the numbers of the manual's
        # failure report table, and with 0, 1 and 255 the statuses of its exit status table.
        source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
        with open(os.path.join(source, "core", "dos_error.h")) as f:
            named = {int(n) for n in re.findall(r"^inline constexpr DosError \w+\{(\d+)\};", f.read(), re.M)}
        with open(os.path.join(source, "docs", "manual.md")) as f:
            manual = f.read()
        exit_table = manual[manual.index("## Exit status\n"):manual.index("\n## Failure report")]
        report_table = manual[manual.index("## Failure report\n"):manual.index("The location `SSSS:OOOO`")]
        statuses = {int(n) for row in re.findall(r"^\| ([\d, ]+) \|", exit_table, re.M) for n in row.split(",")}
        reported = {int(n) for n in re.findall(r"^\| (\d+) \|", report_table, re.M)}
        self.assertEqual(reported, named - {255})
        self.assertEqual(statuses, reported | {0, 1, 255})

    def test_the_windows_texts_speak_to_a_windows_user(self):
        # The zip's texts are for a user of the Windows build alone: a step it does not take is
        # "not on Windows", never another build's.
        for name in ("README.txt", "duradud-upgrade.txt", "duradud-show.txt"):
            with self.subTest(text=name), open(os.path.join(SOURCE, "docs", "windows", name)) as f:
                self.assertEqual(re.findall(r".*\bLinux\s+build\b.*", f.read()), [])

    def test_every_location_table_lists_each_location_of_the_code_once(self):
        # The table of steps (core/steps.h) gives each step one location, and every step is
        # reported by the code, or is where another step reports when it finishes a stopped
        # run's rotation; the README's (or docs/'), the man page's and README.txt's tables list
        # each location once, and no other.
        rows = step_rows()
        code = sorted(location for _, location, _ in rows)
        self.assertEqual(len(set(code)), len(code), "two steps for one location")
        uses = ""
        for folder in ("core", "system", "upgrade"):
            for directory, _, files in os.walk(os.path.join(SOURCE, folder)):
                for name in sorted(files):
                    if name.endswith((".cpp", ".h")) and name != "steps.h":
                        with open(os.path.join(directory, name)) as f:
                            uses += f.read()
        resumed = {when_resumed for _, _, when_resumed in rows}
        for name, _, _ in rows:
            with self.subTest(step=name):
                self.assertTrue(name in resumed or re.search(rf"\bStep::{name}\b", uses),
                                "a step that nothing reports")

        tables = {}
        markdown = [os.path.join(SOURCE, "README.md")]
        for directory, _, files in os.walk(os.path.join(SOURCE, "docs")):
            markdown += [os.path.join(directory, name) for name in files if name.endswith(".md")]
        for path in markdown:
            with open(path, encoding="utf-8") as f:
                for table in re.findall(r"^\| Location \| Operation \|\n((?:\|.*\n)+)", f.read(), re.M):
                    tables[os.path.relpath(path, SOURCE)] = [
                        row.split("|")[1] for row in table.splitlines() if not row.startswith("|--")]
        self.assertEqual(len(tables), 1, f"one Markdown location table, not {sorted(tables)}")
        with open(os.path.join(SOURCE, "man", "duradud-upgrade.1"), encoding="utf-8") as f:
            tables["the man page"] = re.findall(r"^([0-9A-F]{4}:[0-9A-F]{4}\S*)\t", f.read(), re.M)
        with open(os.path.join(SOURCE, "docs", "windows", "README.txt"), encoding="utf-8") as f:
            section = f.read().split("\nLocations: how far the run got\n", 1)[1]
        tables["README.txt"] = re.findall(
            r"^  ([0-9A-F]{4}:[0-9A-F]{4}(?:(?: to |, )[0-9A-F]{4}:[0-9A-F]{4})?)  ", section, re.M)
        for document, cells in tables.items():
            with self.subTest(document=document):
                listed = sorted(location for cell in cells for location in locations_in(cell))
                self.assertEqual(listed, code)


SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")


def step_rows():
    """The rows of the table of steps (core/steps.h), as (step, (step, operation), the step it
    reports as when resumed, or None)."""
    with open(os.path.join(SOURCE, "core", "steps.h")) as f:
        text = f.read()
    # Strings hold no part of a row's identity, and may hold anything.
    text = re.sub(r'"(?:[^"\\]|\\.)*"', '""', text)
    start = text.index("inline constexpr std::array rows{")
    table = text[start:text.index("\n};\n", start)]
    chunks = table.split("StepRow{")[1:]
    rows = []
    for chunk in chunks:
        match = re.match(r"(\w+), at\(0x([0-9A-F]{4}), 0x([0-9A-F]{4})\)", chunk)
        last = re.search(r"(\w+)\},\s*(?://.*\s*)*$", chunk)
        rows.append((match[1], (int(match[2], 16), int(match[3], 16)), last[1] if last else None))
    names = {name for name, _, _ in rows}
    rows = [(name, location, last if last in names else None) for name, location, last in rows]
    if not rows:
        raise AssertionError("no table of steps")
    return rows


def locations_in(cell):
    """The locations a table's cell names: "SSSS:OOOO", a range ("`0001:0001` to `0001:0006`",
    "0001:0001\\(en0006") or a list ("`0006:0001`, `0006:0002`"), as (step, operation)."""
    found = []
    for part in cell.replace("`", "").replace("\\(en", " to ").split(","):
        match = re.fullmatch(r"\s*([0-9A-F]{4}):([0-9A-F]{4})(?: to (?:([0-9A-F]{4}):)?([0-9A-F]{4}))?\s*", part)
        if not match or match[3] not in (None, match[1]):
            raise AssertionError(f"not a location: {cell!r}")
        step, first, last = int(match[1], 16), int(match[2], 16), int(match[4] or match[2], 16)
        found += [(step, operation) for operation in range(first, last + 1)]
    return found


if __name__ == "__main__":
    test_support.main()
