"""Every checked file step of the Windows build made to fail, with each Windows error that
matters, through its table of system calls (the test build duradud-upgrade-faults.exe,
system/calls/faults_windows.cpp): under Wine, on a terminal of its own, in a fresh directory, the
screen, the status and the files left behind. windows_test.py injects the same through Wine's
own system calls, with strace, where the Linux kernel's errors reach the program.

Runs as: python3 windows_fault_test.py PATH-TO-wine64 PATH-TO-duradud-upgrade-faults.exe
(with WINEPREFIX)
"""

import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import test_support
import windows_test
from fault_test import (
    CREATED, LEGACY, LINKED, NEW, OLDER_DELETED, UNTOUCHED, UPGRADED, WRITTEN, with_error,
)
from test_support import COMPLETE, ENDED, NOT_HERE, PROMPT, report, snapshot, split_note

# The data file's name moved aside through the claim, which deletes it as the run ends.
MOVED_ASIDE = {"DURADUD.OLD": LEGACY, "DURADUD.NEW": NEW}

# Each checked step, the call that carries it out ("CALL NAME [OCCURRENCE]": its entry in the
# table, the file, which of those calls on it), its location, and the files the step before left.
# The look at the three files before the claim opens each once, and reads the data file; the
# older backup is opened once more to be sure of its entry before it is deleted.
STEPS = [
    ("claim the data file", "CreateFileW DURADUD.DAT 3", "0006:0003", UNTOUCHED),
    # the record is read before anything is made
    ("read the legacy record", "ReadFile DURADUD.DAT 2", "0008:0001", UNTOUCHED),
    ("create the new file", "CreateFileW DURADUD.NEW 2", "0007:0001", UNTOUCHED),
    ("write the new record", "WriteFile DURADUD.NEW", "000A:0001", CREATED),
    ("flush the new file", "FlushFileBuffers DURADUD.NEW", "000B:0001", WRITTEN),
    ("close the new file", "CloseHandle DURADUD.NEW", "000B:0002", WRITTEN),
    ("close the data file", "CloseHandle DURADUD.DAT", "000B:0003", WRITTEN),
    ("delete the older backup", "CreateFileW DURADUD.OLD 5", "000C:0002", WRITTEN),
    ("make the backup", "CreateHardLinkW DURADUD.OLD", "000D:0002", OLDER_DELETED),
    ("move the data file's name aside", "SetFileInformationByHandle DURADUD.DAT", "000E:0001",
     LINKED),
    # (the first such call on the new file gives it the data file's attributes, as far as it may)
    ("put the new file in place", "SetFileInformationByHandle DURADUD.NEW 2", "000E:0001",
     MOVED_ASIDE),
    ("flush the data file in place", "FlushFileBuffers DURADUD.DAT", "000E:0002", UPGRADED),
]

# The errors that matter, each with the DOS number the run reports: a disk refused, write
# protected, gone, full; a network share gone; a synced folder's sync client not running; and
# another program keeping the file to itself, which lasts past every wait for it to let go.
ERRORS = [(5, 5), (19, 150), (21, 152), (112, 101), (64, 162), (362, 152), ("32+", 32)]
# Where a hard link is refused, the data file is renamed instead: no failure of the step.
LINK_REFUSALS = (1, 5, 50, 396)

# Faults that are no failure of the step, or not a failure the report gives: the fault, how
# the run ends (screen after the answer, status) and the files it leaves.
OUTCOMES = [
    # no fault: the table's NTFS answers alone (the claim, marked for deletion as the new file
    # takes its name, reads as such)
    ("", (COMPLETE, 0), UPGRADED),
    # another user's run holds the folder's lock
    ("CreateMutexW . 5", (report(32, "0005:0001"), 32), UNTOUCHED),
    # no lock to be had: the claim alone keeps runs apart
    ("CreateMutexW . 8", (COMPLETE, 0), UPGRADED),
    # a data file that does not open is no usable data file
    ("CreateFileW DURADUD.DAT 5 2", (NOT_HERE + ENDED, 1), UNTOUCHED),
    ("CreateFileW DURADUD.DAT 21 2", (NOT_HERE + ENDED, 1), UNTOUCHED),
    # a sharing violation that goes at once is waited out
    ("CreateFileW DURADUD.DAT 32 2", (COMPLETE, 0), UPGRADED),
    ("CreateFileW DURADUD.DAT 32 3", (COMPLETE, 0), UPGRADED),
    ("CreateFileW DURADUD.OLD 32 5", (COMPLETE, 0), UPGRADED),
    ("CreateFileW DURADUD.NEW 32 3", (COMPLETE, 0), UPGRADED),
    ("SetFileInformationByHandle DURADUD.NEW 32 2", (COMPLETE, 0), UPGRADED),
    # a volume or a synced folder that makes no hard link: the claimed file is renamed
    *((f"CreateHardLinkW DURADUD.OLD {error}", (COMPLETE, 0), UPGRADED)
      for error in LINK_REFUSALS),
]


def with_windows_error(fault, error):
    """The fault "CALL NAME [OCCURRENCE]" with error, a number, or one with "+" behind it for
    the call and every later one."""
    if not str(error).endswith("+"):
        return with_error(fault, str(error))
    call, name, *occurrence = fault.split()
    return " ".join([call, name, str(error)[:-1], (occurrence or ["1"])[0] + "+"])


def run_with_fault(fault, stopped=False, environment=(), with_note=False):
    """The faults build with fault on the untouched files, or on what a run stopped between the
    backup and the rename left (DURADUD.DAT a second name of DURADUD.OLD), with environment
    ("NAME=VALUE"...); its screen as written, its status, and the files it left, and its note
    where with_note."""
    with tempfile.TemporaryDirectory(prefix="duradud-") as directory:
        if stopped:
            test_support.write_files(directory, {"DURADUD.OLD": LEGACY, "DURADUD.NEW": NEW})
            os.link(os.path.join(directory, "DURADUD.OLD"), os.path.join(directory, "DURADUD.DAT"))
        else:
            test_support.write_files(directory, UNTOUCHED)
        result = windows_test.rerun_if_nothing_shown(
            directory,
            lambda: test_support.run_on_terminal(
                directory, prefix=("/usr/bin/env", *environment, f"DURADUD_FAULT={fault}",
                                   windows_test.WINE),
                prompt_end=windows_test.PROMPT_END),
            lambda run: (windows_test.as_written(run.screen), run.status))
        # The failure's note after the report is the note tests' own.
        screen, note = split_note(windows_test.as_written(result.screen + result.note))
        if with_note:
            return screen, note, result.status, snapshot(directory)
        return screen, result.status, snapshot(directory)


def in_parallel(cases):
    """run_with_fault of each fault, a few at a time: Wine's server serves every run."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
        return list(pool.map(run_with_fault, cases))


class EveryCheckedStep(unittest.TestCase):
    def test_each_step_reports_each_error_at_its_location_and_leaves_the_state_before(self):
        cases = [(step, with_windows_error(fault, error), number, location, files)
                 for step, fault, location, files in STEPS for error, number in ERRORS
                 if not (fault.startswith("CreateHardLinkW") and error in LINK_REFUSALS)]
        results = in_parallel([case[1] for case in cases])
        for (step, fault, number, location, files), (screen, status, left) in zip(cases, results):
            with self.subTest(step=step, fault=fault):
                self.assertEqual((screen, status),
                                 (PROMPT + b"Y" + report(number, location), number))
                self.assertEqual(left, files)

    def test_a_stopped_rotation_is_finished_through_windows_answers(self):
        screen, status, left = run_with_fault("", stopped=True)
        self.assertEqual((screen, status), (PROMPT + b"Y" + COMPLETE, 0))
        self.assertEqual(left, UPGRADED)

    def test_faults_that_are_no_failure_of_their_step(self):
        results = in_parallel([fault for fault, _, _ in OUTCOMES])
        for (fault, (after_answer, status), files), (screen, ended, left) in zip(OUTCOMES,
                                                                                  results):
            with self.subTest(fault=fault):
                self.assertEqual((screen, ended), (PROMPT + b"Y" + after_answer, status))
                self.assertEqual(left, files)


def russian_locale():
    """LOCPATH and LANG for a Russian locale, made for the test: under it Wine speaks Russian,
    with the ANSI code page 1251 and the OEM code page 866 of a Russian Windows."""
    locales = tempfile.mkdtemp(prefix="duradud-locale-")
    made = subprocess.run(["localedef", "-i", "ru_RU", "-f", "UTF-8",
                           os.path.join(locales, "ru_RU.UTF-8")], capture_output=True)
    if made.returncode != 0:
        shutil.rmtree(locales)
        raise unittest.SkipTest(f"no Russian locale to be made: {made.stderr!r}")
    return locales, (f"LOCPATH={locales}", "LANG=ru_RU.UTF-8")


class SystemWords(unittest.TestCase):
    def test_the_systems_words_reach_the_console_and_a_pipe_in_their_code_pages(self):
        # "Access denied" as a Russian Windows says it: on the console, whose code page is OEM
        # 866, it shows as written; through a pipe it is in the ANSI code page, 1251.
        locales, environment = russian_locale()
        self.addCleanup(shutil.rmtree, locales)
        fault = "CreateFileW DURADUD.NEW 5 2"
        words = ("cannot create DURADUD.NEW: \u0414\u043e\u0441\u0442\u0443\u043f "
                 "\u0437\u0430\u043f\u0440\u0435\u0449\u0451\u043d")
        _, note, status, _ = run_with_fault(fault, environment=environment, with_note=True)
        self.assertEqual(
            (note.replace(b"\r\n", b"").split(b" (")[0].split(b";")[0], status),
            (b"duradud-upgrade: " + words.encode("utf-8"), 5))
        with tempfile.TemporaryDirectory(prefix="duradud-") as directory:
            test_support.write_files(directory, UNTOUCHED)
            piped = test_support.run_without_terminal(
                directory, prefix=("/usr/bin/env", *environment, f"DURADUD_FAULT={fault}",
                                   windows_test.WINE))
        self.assertEqual((piped.note.lstrip().split(b" (")[0].split(b";")[0], piped.returncode),
                         (b"duradud-upgrade: " + words.encode("cp1251"), 5))


class Fat32RootFolder(windows_test.WindowsTest):
    """The data folder a FAT32 volume's root, as the table answers for it (that of a memory card
    or a USB stick): the folder's file index is 0, which tells nothing, and no file takes a
    second name."""

    def setUp(self):
        super().setUp()
        os.environ["DURADUD_FILE_SYSTEM"] = "FAT32"
        self.addCleanup(os.environ.pop, "DURADUD_FILE_SYSTEM")

    def test_a_second_run_while_the_first_rotates_is_refused_with_32_before_it_looks_at_a_name(self):
        self.put("DURADUD.DAT", self.legacy)
        first = windows_test.Sharing.start_held_at_its_new_file(self)
        second = self.run_piped(b"y")
        self.assertEqual((second.stdout, second.returncode), (report(32, "0005:0001"), 32))
        with first.stdout:
            self.assertEqual((first.stdout.read(), first.wait()), (b"", 0))
        self.assert_upgraded(self.legacy)


if __name__ == "__main__":
    windows_test.WINE = sys.argv.pop(1)
    test_support.main()
