"""The Windows build under Wine, as an operator meets it: wine64 runs duradud-upgrade.exe in a
fresh directory, on a pseudo-terminal of its own, which Wine's console turns into key events,
or with standard input piped. The screen, the exit status and the files left behind are
checked as for the Linux build.

Wine draws its console on the terminal, hiding the cursor while it writes and putting a line's
trailing spaces as cursor moves, so the screen is compared as a terminal shows it.

Runs as: python3 windows_test.py PATH-TO-wine64 PATH-TO-duradud-upgrade.exe (with WINEPREFIX)
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import time

import test_support
from test_support import (
    BREAK, COMPLETE, LEGACY_SIZE, NOT_HERE, PROMPT, ProgramTest, report,
    run_without_terminal, snapshot, upgraded,
)

WINE = None
# How the prompt ends on the terminal once Wine's console has drawn it.
PROMPT_END = b"Continue? (Y/N) :\x1b[K\x1b[1C\x1b[?25h"


def shown(output):
    """The lines a terminal shows after output, each as far as the cursor went on it."""
    lines = [bytearray()]
    row = column = 0
    for token in re.finditer(rb"\x1b\[(\??[0-9]*)([A-Za-z])|[\r\n]|.", output, re.S):
        text = token.group(0)
        if text == b"\r":
            column = 0
        elif text == b"\n":
            row += 1
            lines.append(bytearray())
        elif token.group(2) == b"C":  # cursor forward
            column += int(token.group(1) or 1)
            lines[row] += b" " * max(0, column - len(lines[row]))
        elif token.group(2) == b"K":  # erase to the end of the line
            del lines[row][column:]
        elif token.group(1) in (b"?25",):  # cursor hidden or shown
            continue
        elif token.group(2):
            raise AssertionError("Wine wrote a control this test does not know: %r" % text)
        else:
            lines[row][column:column + 1] = text
            column += 1
    return [bytes(line) for line in lines]


class WindowsTest(ProgramTest):
    def run_program(self, keys=b"y", prefix=(), **options):
        result = test_support.run_on_terminal(
            self.directory, keys, prefix=(*prefix, WINE), prompt_end=PROMPT_END, **options)
        if result.mode_before is not None:
            self.assertEqual(result.mode_after, result.mode_before, "terminal settings not restored")
            self.assertEqual(result.leftover_input, 0, "keys were left for the shell")
        return result

    def assert_screen(self, result, expected, status):
        self.assertEqual((shown(result.screen), result.status), (shown(expected), status))

    def fresh_directory(self, files):
        shutil.rmtree(self.directory)
        os.mkdir(self.directory)
        for name, content in files.items():
            self.put(name, content)


class Dialogue(WindowsTest):
    def test_y_or_Y_upgrades_and_keeps_the_legacy_file_as_backup(self):
        for key in (b"y", b"Y", b"yes\r"):
            with self.subTest(key=key):
                self.fresh_directory({"DURADUD.DAT": self.legacy})
                self.assert_screen(self.run_program(key), PROMPT + b"Y" + COMPLETE, 0)
                self.assert_upgraded(self.legacy)

    def test_any_other_key_declines_and_touches_nothing(self):
        # Wine's console shows the NUL of a key without a character as "?".
        cases = [
            (b"n", b"N"),
            (b"\r", b"\r"),
            ("é".encode(), "é".encode()),
            (b"\x13", b"^S"),  # Ctrl-S, a key, not flow control
            (b"\x1bOP", b"?"),  # F1
            (b"\x1b[A", b"?"),  # cursor up
            (b"\x1b", b"?"),  # Escape, which Wine gives without its character
        ]
        self.put("DURADUD.DAT", self.legacy)
        for keys, echo in cases:
            with self.subTest(keys=keys):
                self.assert_screen(self.run_program(keys), PROMPT + echo, 1)
                self.assertEqual(snapshot(self.directory), {"DURADUD.DAT": self.legacy})

    def test_a_key_typed_ahead_is_taken(self):
        self.put("DURADUD.DAT", self.legacy)
        self.assert_screen(self.run_program(b"y", type_ahead=True), PROMPT + b"Y" + COMPLETE, 0)
        self.assert_upgraded(self.legacy)

    def test_ctrl_c_at_the_prompt_ends_the_wait_at_once(self):
        # Wine's console passes Ctrl-C, typed or as SIGINT, on as the console's control event.
        self.put("DURADUD.DAT", self.legacy)
        for name, key, how in [("Ctrl-C", b"\x03", None), ("SIGINT", None, signal.SIGINT)]:
            with self.subTest(name):
                self.assert_screen(self.run_program(key, signal_at_prompt=how), PROMPT + BREAK, 255)
                self.assertEqual(snapshot(self.directory), {"DURADUD.DAT": self.legacy})


class DataFile(WindowsTest):
    def test_no_usable_data_file_gets_the_message_and_touches_nothing(self):
        cases = {
            "missing": lambda: None,
            "read-only": lambda: self.put("DURADUD.DAT", self.legacy, 0o444),
            "a directory": lambda: os.mkdir(self.path("DURADUD.DAT")),
        }
        for name, make in cases.items():
            with self.subTest(name):
                self.fresh_directory({})
                make()
                before = snapshot(self.directory)
                self.assert_screen(self.run_program(), PROMPT + b"Y" + NOT_HERE, 1)
                self.assertEqual(snapshot(self.directory), before)

    def test_a_short_or_upgraded_file_fails_with_100_and_stays_as_it_was(self):
        grown = upgraded(self.legacy) + b"later saves of the application" * 10
        cases = [(b"", "0008:0001"), (upgraded(self.legacy), "0008:0001"),
                 (self.legacy[: LEGACY_SIZE - 1], "0008:0001"), (grown, "0008:0002")]
        for data, location in cases:
            with self.subTest(size=len(data)):
                self.fresh_directory({"DURADUD.DAT": data})
                self.assert_screen(self.run_program(), PROMPT + b"Y" + report(100, location), 100)
                self.assertEqual(snapshot(self.directory), {"DURADUD.DAT": data, "DURADUD.NEW": b""})

    def test_the_files_around_the_data_file(self):
        longer = self.legacy + b"bytes after the record"
        cases = {
            "a longer data file": ({"DURADUD.DAT": longer}, longer),
            "an existing new file": ({"DURADUD.DAT": self.legacy, "DURADUD.NEW": b"x" * 9000}, None),
            "a readable backup": ({"DURADUD.DAT": self.legacy, "DURADUD.OLD": b"older"}, None),
        }
        for name, (files, legacy) in cases.items():
            with self.subTest(name):
                self.fresh_directory(files)
                self.assert_screen(self.run_program(), PROMPT + b"Y" + COMPLETE, 0)
                self.assert_upgraded(legacy or self.legacy)

    def test_names_ignore_case_and_the_upgraded_file_keeps_the_spelling(self):
        self.put("duradud.dat", self.legacy)
        self.put("Duradud.Old", b"older")
        self.assert_screen(self.run_program(), PROMPT + b"Y" + COMPLETE, 0)
        self.assertEqual(snapshot(self.directory),
                         {"duradud.dat": upgraded(self.legacy), "DURADUD.OLD": self.legacy})

    def test_a_backup_that_cannot_go_stops_the_run_before_any_rename(self):
        cases = {
            "read-only": (lambda: self.put("DURADUD.OLD", b"kept", 0o444), "000C:0002", b"kept"),
            "a directory": (lambda: os.mkdir(self.path("DURADUD.OLD")), "000D:0001", "directory"),
        }
        for name, (make, location, backup) in cases.items():
            with self.subTest(name):
                self.fresh_directory({"DURADUD.DAT": self.legacy})
                make()
                self.assert_screen(self.run_program(), PROMPT + b"Y" + report(5, location), 5)
                self.assertEqual(snapshot(self.directory), {
                    "DURADUD.DAT": self.legacy, "DURADUD.NEW": upgraded(self.legacy),
                    "DURADUD.OLD": backup})

    def test_two_names_for_one_file_stop_the_run_before_anything_changes(self):
        for other in ("DURADUD.NEW", "duradud.old"):
            with self.subTest(other):
                self.fresh_directory({"DURADUD.DAT": self.legacy})
                os.link(self.path("DURADUD.DAT"), self.path(other))
                before = snapshot(self.directory)
                self.assert_screen(self.run_program(), PROMPT + b"Y" + report(5, "0006:0004"), 5)
                self.assertEqual(snapshot(self.directory), before)


def held_by_wine(path):
    """Whether a process of this Wine prefix, its server included, has path open."""
    environment = b"WINEPREFIX=" + os.environ["WINEPREFIX"].encode()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if environment not in f.read().split(b"\0"):
                    continue
            for descriptor in os.listdir(f"/proc/{pid}/fd"):
                if os.path.realpath(f"/proc/{pid}/fd/{descriptor}") == path:
                    return True
        except OSError:
            continue  # the process has ended meanwhile
    return False


class Sharing(WindowsTest):
    def holding(self, name):
        """Wine's command interpreter, holding name open for appending while it waits for a
        line on its standard input."""
        holder = subprocess.Popen([WINE, "cmd", "/c", "set /p line=>>" + name],
                                  cwd=self.directory, stdin=subprocess.PIPE,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.stdin.close)
        deadline = time.monotonic() + 20
        while not held_by_wine(os.path.realpath(self.path(name))):
            self.assertLess(time.monotonic(), deadline, "the command interpreter never opened " + name)
            time.sleep(0.05)

    def test_a_data_file_another_program_may_write_is_refused_with_32(self):
        self.put("DURADUD.DAT", self.legacy)
        self.holding("DURADUD.DAT")
        result = run_without_terminal(self.directory, b"y", prefix=(WINE,))
        self.assertEqual((result.stderr, result.stdout, result.returncode),
                         (PROMPT + b"Y", report(32, "0006:0003"), 32))
        self.assertEqual(snapshot(self.directory), {"DURADUD.DAT": self.legacy})


    def test_a_second_run_while_the_first_holds_the_data_file_is_refused_with_32(self):
        # The first run is held for two seconds at its write of the new record.
        self.put("DURADUD.DAT", self.legacy)
        first = subprocess.Popen(
            [*self.strace("DURADUD.NEW", "inject=pwrite64,write:delay_enter=2000000"), WINE,
             test_support.PROGRAM], cwd=self.directory, stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
        first.stdin.write(b"y")
        first.stdin.close()
        deadline = time.monotonic() + 20
        while not os.path.exists(self.path("DURADUD.NEW")):
            self.assertLess(time.monotonic(), deadline, "the first run never made its new file")
            time.sleep(0.05)
        second = run_without_terminal(self.directory, b"y", prefix=(WINE,))
        self.assertEqual((second.stdout, second.returncode), (report(32, "0006:0003"), 32))
        self.assertEqual((first.communicate()[0], first.returncode), (b"", 0))
        self.assert_upgraded(self.legacy)


class WithoutTerminal(WindowsTest):
    """No console: the key comes from standard input and the dialogue goes to standard
    error, byte for byte, as in the Linux build."""

    def test_key_from_standard_input(self):
        self.put("DURADUD.DAT", self.legacy)
        untouched = {"DURADUD.DAT": self.legacy}
        cases = [
            (b"", b"", 1, untouched),
            (b"n", b"N", 1, untouched),
            (b"\x1b[A", b"^[", 1, untouched),
            (b"y", b"Y" + COMPLETE, 0, {"DURADUD.DAT": upgraded(self.legacy), "DURADUD.OLD": self.legacy}),
        ]
        for stdin, after_prompt, status, files in cases:
            with self.subTest(stdin=stdin):
                result = run_without_terminal(self.directory, stdin, prefix=(WINE,))
                self.assertEqual((result.stderr, result.stdout, result.returncode),
                                 (PROMPT + after_prompt, b"", status))
                self.assertEqual(snapshot(self.directory), files)


class InjectedFaults(WindowsTest):
    """Faults no file can stage, injected into Wine's system calls: Wine turns them into
    Windows's error codes, which the program maps as for any disk."""

    def test_device_and_disk_full_failures_are_reported_and_the_data_survives(self):
        cases = [
            ("DURADUD.NEW", "inject=pwrite64,write:error=ENOSPC", 101, "000A:0001", {"DURADUD.NEW": b""}),
        ]
        for path, rule, number, location, left in cases:
            with self.subTest(rule):
                self.fresh_directory({"DURADUD.DAT": self.legacy})
                result = self.run_program(prefix=self.strace(path, rule))
                self.assert_screen(result, PROMPT + b"Y" + report(number, location), number)
                self.assertEqual(snapshot(self.directory), {"DURADUD.DAT": self.legacy, **left})


if __name__ == "__main__":
    WINE = sys.argv.pop(1)
    test_support.main()
