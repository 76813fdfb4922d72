"""The built program as an operator meets it: on a pseudo-terminal of its own, in a fresh
directory, checking the bytes on the screen, the exit status and the files left behind."""

import os
import shutil
import signal
import tempfile
import unittest

import test_support
from test_support import (
    BREAK, COMPLETE, DATA_SIZE, LEGACY_SIZE, NOT_HERE, PROMPT, ProgramTest, legacy_file,
    report, run_without_terminal, snapshot, upgraded,
)


class Dialogue(ProgramTest):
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

    def test_any_other_key_declines_and_touches_nothing(self):
        cases = [
            (b"n", b"N"),
            (b"N", b"N"),
            (b"\r", b"\r"),
            (b"\x1b", b"\x1b"),  # a lone Escape
            (b"\x1bOP", b"\0"),  # F1 on an xterm
            (b"\x1b[11~", b"\0"),  # F1 on a VT220
            (b"\x1b[[A", b"\0"),  # F1 on the Linux console
            (b"\x1b[A", b"\0"),  # cursor up
        ]
        self.put("DURADUD.DAT", self.legacy)
        for keys, echo in cases:
            with self.subTest(keys=keys):
                result = self.run_program(keys)
                self.assertEqual(result.screen, PROMPT + echo)
                self.assertEqual(result.status, 1)
                self.assertEqual(result.leftover_input, 0, "part of the key was left for the shell")
                self.assertEqual(snapshot(self.directory), {"DURADUD.DAT": self.legacy})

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
        self.put("DURADUD.DAT", self.legacy)
        result = test_support.run_on_terminal(self.directory, hang_up_at_prompt=True)
        self.assertEqual((result.screen, result.status), (PROMPT, 255))
        self.assertEqual(snapshot(self.directory), {"DURADUD.DAT": self.legacy})

    def test_a_fatal_signal_still_puts_the_terminal_back(self):
        self.put("DURADUD.DAT", self.legacy)
        result = self.run_program(signal_at_prompt=signal.SIGSEGV)  # mode checked by run_program
        self.assertEqual((result.screen, result.status), (PROMPT, -signal.SIGSEGV))
        self.assertEqual(snapshot(self.directory), {"DURADUD.DAT": self.legacy})

    def test_dialogue_stays_on_the_terminal_when_output_is_redirected(self):
        outside = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, outside)
        stdout_file = os.path.join(outside, "out")
        self.put("DURADUD.DAT", self.legacy)
        result = self.run_program(stdout_file=stdout_file)
        self.assertEqual((result.screen, result.stdout, result.status), (PROMPT + b"Y" + COMPLETE, b"", 0))

        self.put("DURADUD.DAT", upgraded(self.legacy))
        result = self.run_program(stdout_file=stdout_file)
        self.assertEqual(result.screen, PROMPT + b"Y")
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
                self.assertEqual(result.screen, PROMPT + b"Y" + NOT_HERE)
                self.assertEqual(result.status, 1)
                self.assertEqual(snapshot(self.directory), before)

    def test_a_file_shorter_than_a_record_fails_with_100_and_stays_as_it_was(self):
        for size in (0, DATA_SIZE, LEGACY_SIZE - 1):
            with self.subTest(size=size):
                self.put("DURADUD.DAT", self.legacy[:size])
                result = self.run_program()
                self.assertEqual(result.screen, PROMPT + b"Y" + report(100, "0008:0001"))
                self.assertEqual(result.status, 100)
                self.assertEqual(
                    snapshot(self.directory),
                    {"DURADUD.DAT": self.legacy[:size], "DURADUD.NEW": b""},
                )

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

    def test_a_backup_that_cannot_go_stops_the_run_before_any_rename(self):
        cases = {
            # read-only: it opens, but the delete is refused
            "read-only": (lambda: self.put("DURADUD.OLD", b"kept", 0o444), "000C:0002", b"kept"),
            # a directory does not open as a file, is not deleted, and takes the name
            "a directory": (lambda: os.mkdir(self.path("DURADUD.OLD")), "000D:0001", "directory"),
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
                    {
                        "DURADUD.DAT": self.legacy,
                        "DURADUD.NEW": upgraded(self.legacy),
                        "DURADUD.OLD": backup,
                    },
                )


class InjectedFaults(ProgramTest):
    """Faults no file can stage, injected into the real program's system calls."""

    def test_device_and_disk_full_failures_are_reported_and_the_data_survives(self):
        cases = [
            ("DURADUD.DAT", "inject=read:error=EIO", 162, "0008:0001", {"DURADUD.NEW": b""}),
            ("DURADUD.NEW", "inject=write:error=ENOSPC", 101, "000A:0001", {"DURADUD.NEW": b""}),
            ("DURADUD.NEW", "inject=openat:error=EROFS", 150, "0007:0001", {}),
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


    def test_a_break_during_the_file_steps_is_acted_on_at_the_next_write(self):
        # The break arrives with the last rename: the rotation finishes, and the next write,
        # the line end before "Updating Complete. ", shows ^C instead.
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


class WithoutTerminal(unittest.TestCase):
    """From a script or cron: the key comes from standard input, the dialogue goes to
    standard error, and standard output still carries only the failure report."""

    def test_key_from_standard_input(self):
        directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, directory)
        legacy = legacy_file()
        with open(os.path.join(directory, "DURADUD.DAT"), "wb") as f:
            f.write(legacy)
        cases = [
            (b"", b"", 1, {"DURADUD.DAT": legacy}),  # end of input: declined, nothing echoed
            (b"n", b"N", 1, {"DURADUD.DAT": legacy}),
            (b"y", b"Y" + COMPLETE, 0, {"DURADUD.DAT": upgraded(legacy), "DURADUD.OLD": legacy}),
        ]
        for stdin, after_prompt, status, files in cases:
            with self.subTest(stdin=stdin):
                result = run_without_terminal(directory, stdin)
                self.assertEqual(result.stderr, PROMPT + after_prompt)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(result.returncode, status)
                self.assertEqual(snapshot(directory), files)


if __name__ == "__main__":
    test_support.main()
