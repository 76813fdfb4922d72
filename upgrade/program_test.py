"""The built program as an operator meets it: on a pseudo-terminal of its own, in a fresh
directory, checking the bytes on the screen, the exit status and the files left behind.

Usage: program_test.py PATH-TO-duradud-upgrade [unittest arguments]
"""

import fcntl
import os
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

PROGRAM = os.path.abspath(sys.argv.pop(1)) if __name__ == "__main__" else None

# ----------------------------------------------------------------------------------------
# Data files, written from the record tables.

LEGACY_SIZE = 6260
DATA_SIZE = 6247


def counted(text, capacity, filler=b"\0"):
    """A counted string field: the length byte, the text, then filler up to the capacity."""
    return bytes([len(text)]) + text + (filler * capacity)[: capacity - len(text)]


def legacy_file(seed=1):
    """A legacy record with every field in use, and stale filler behind each text."""
    leading = bytes(b"Leading text %d that runs past thirty-six characters" % seed)[:60]
    record = counted(leading, 73, b"#")
    record += bytes([0x11 * seed % 256, 0x22, 0x33, 0x44, 0xE7, 0xE8, 0x55, 0x66])  # 74..81
    record += counted(b"SHORT TEXT", 12, b"~")
    for k in range(1, 25):
        record += counted(((b"entry %d " % k) * 40)[: k * 10 if k < 24 else 255], 255, b"@")
    record += counted(b"CLOSING TEXT", 20, b"!")
    assert len(record) == LEGACY_SIZE
    return record


def upgraded(legacy):
    """The version 2.4 record the upgrade must make of legacy, field by field from the table."""

    def text(offset, capacity):
        length = min(legacy[offset], capacity)
        return bytes([length]) + legacy[offset + 1 : offset + 1 + length] + bytes(capacity - length)

    record = text(0, 36)
    record += bytes([0x41, legacy[74], 0x43, 0, legacy[75], legacy[76], legacy[77], 0, 0, 1])
    record += bytes([legacy[80], legacy[81]])
    record += text(82, 12)
    for k in range(1, 25):
        record += text(95 + 256 * (k - 1), 255)
    record += text(6239, 20)
    record += b"\x05DOZIZ\x00" + b"\x0bNEWUSER.ASW\x00"
    assert len(record) == DATA_SIZE
    return record


# ----------------------------------------------------------------------------------------
# What the screen shows.

WARNING = (
    b"WARNING: Only run this program with DURADUD.DAT's from the 1.9 - 2.3 versions.\r\n"
    b"Running this with a current 2.4+ version will do weird things to your   \r\n"
    b"DURADUD.DAT file. \r\n"
    b"\r\n"
    b"Your old DURADUD.DAT will be backed up as DURADUD.OLD.\r\n"
    b"\r\n"
)
PROMPT = WARNING + b"Continue? (Y/N) : "
COMPLETE = b"\r\nUpdating Complete. \r\n\r\n"
NOT_HERE = b"\r\nRun this in the same dir as DURADUD.DAT"
BREAK = b"^C\r\n"


def report(number, location):
    return b"Runtime error %03d at %s.\r\n" % (number, location.encode())


# ----------------------------------------------------------------------------------------
# Running the program.


class Run:
    def __init__(self, screen, status, stdout, leftover_input, mode_before, mode_after):
        self.screen = screen
        self.status = status
        self.stdout = stdout
        self.leftover_input = leftover_input
        self.mode_before = mode_before
        self.mode_after = mode_after


def pending_input(slave):
    """Bytes typed at the terminal that nobody has read."""
    mode = termios.tcgetattr(slave)
    raw = list(mode)
    raw[3] &= ~termios.ICANON  # a half line counts too
    termios.tcsetattr(slave, termios.TCSANOW, raw)
    count = struct.unpack("i", fcntl.ioctl(slave, termios.FIONREAD, b"\0\0\0\0"))[0]
    termios.tcsetattr(slave, termios.TCSANOW, mode)
    return count


def run_on_terminal(
    directory, keys=b"y", *, type_ahead=False, stdout_file=None, prefix=(), signal_at_prompt=None
):
    """Runs the program on a new pseudo-terminal, its controlling terminal, and types keys
    once the prompt shows (or at once, with type_ahead)."""
    master, slave = os.openpty()
    if type_ahead:
        # So that a key typed before the program takes the terminal is not echoed by it.
        mode = termios.tcgetattr(slave)
        mode[3] &= ~termios.ECHO
        termios.tcsetattr(slave, termios.TCSANOW, mode)
    mode_before = termios.tcgetattr(slave)
    if type_ahead:
        os.write(master, keys)
    pid = os.fork()
    if pid == 0:
        try:
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
            os.dup2(slave, 0)
            os.dup2(slave, 1)
            os.dup2(slave, 2)
            if stdout_file:
                os.dup2(os.open(stdout_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644), 1)
            os.chdir(directory)
            os.execv(prefix[0] if prefix else PROGRAM, [*prefix, PROGRAM])
        finally:
            os._exit(127)

    screen = bytearray()
    typed = type_ahead
    deadline = time.monotonic() + 20
    status = None
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.02)
        if ready:
            screen += os.read(master, 65536)
            continue
        if status is not None:
            break  # the program has ended and its output is drained
        done, raw_status = os.waitpid(pid, os.WNOHANG)
        if done:
            status = os.waitstatus_to_exitcode(raw_status)
        elif not typed and screen.endswith(b"Continue? (Y/N) : "):
            typed = True
            if signal_at_prompt:
                os.kill(pid, signal_at_prompt)
            else:
                os.write(master, keys)
    if status is None:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        raise AssertionError("the program did not end; the screen shows %r" % bytes(screen))
    leftover = pending_input(slave)
    mode_after = termios.tcgetattr(slave)
    os.close(master)
    os.close(slave)
    stdout = None
    if stdout_file:
        with open(stdout_file, "rb") as f:
            stdout = f.read()
    return Run(bytes(screen), status, stdout, leftover, mode_before, mode_after)


def snapshot(directory):
    """Every entry of directory: file contents, or the kind of anything else."""
    entries = {}
    for name in sorted(os.listdir(directory)):
        path = os.path.join(directory, name)
        if os.path.isdir(path):
            entries[name] = "directory"
        else:
            with open(path, "rb") as f:
                entries[name] = f.read()
    return entries


class ProgramTest(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="duradud-")
        self.addCleanup(shutil.rmtree, self.directory)
        self.legacy = legacy_file()

    def path(self, name):
        return os.path.join(self.directory, name)

    def put(self, name, content, mode=0o644):
        with open(self.path(name), "wb") as f:
            f.write(content)
        os.chmod(self.path(name), mode)

    def run_program(self, keys=b"y", **options):
        result = run_on_terminal(self.directory, keys, **options)
        self.assertEqual(result.mode_after, result.mode_before, "terminal settings not restored")
        return result

    def assert_upgraded(self, legacy, files=None):
        self.assertEqual(
            files if files is not None else snapshot(self.directory),
            {"DURADUD.DAT": upgraded(legacy[:LEGACY_SIZE]), "DURADUD.OLD": legacy},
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

    def test_ctrl_c_at_the_prompt_breaks_off_without_a_key(self):
        for how in ("key", "signal"):
            with self.subTest(how=how):
                self.put("DURADUD.DAT", self.legacy)
                if how == "key":
                    result = self.run_program(b"\x03")
                else:
                    result = self.run_program(signal_at_prompt=signal.SIGINT)
                self.assertEqual(result.screen, PROMPT + BREAK)
                self.assertEqual(result.status, 255)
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

    def strace(self, name, rule):
        """strace matches calls on a descriptor by the file's real path, and calls that take
        a name by the name as the program spells it."""
        real = os.path.realpath(self.path(name))
        paths = ["-P", real] + ([] if os.path.exists(real) else ["-P", name])
        return ("/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", *paths, "-e", rule)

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
        self.put("DURADUD.DAT", self.legacy)
        result = self.run_program(prefix=self.strace("DURADUD.NEW", "inject=renameat2:signal=SIGINT"))
        self.assertEqual((result.screen, result.status), (PROMPT + b"Y" + BREAK, 255))
        self.assert_upgraded(self.legacy)

        # With no data file, the line end before the message shows ^C; nothing is touched.
        os.remove(self.path("DURADUD.DAT"))
        os.remove(self.path("DURADUD.OLD"))
        result = self.run_program(prefix=self.strace("DURADUD.DAT", "inject=openat:signal=SIGINT"))
        self.assertEqual((result.screen, result.status), (PROMPT + b"Y" + BREAK, 255))
        self.assertEqual(snapshot(self.directory), {})


class WithoutTerminal(unittest.TestCase):
    """From a script or cron: the key comes from standard input, the dialogue goes to
    standard error, and standard output still carries only the failure report."""

    def run_without_terminal(self, directory, stdin):
        return subprocess.run(
            [PROGRAM], cwd=directory, input=stdin, capture_output=True, start_new_session=True, timeout=20
        )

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
                result = self.run_without_terminal(directory, stdin)
                self.assertEqual(result.stderr, PROMPT + after_prompt)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(result.returncode, status)
                self.assertEqual(snapshot(directory), files)


if __name__ == "__main__":
    unittest.main()
