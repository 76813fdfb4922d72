"""Every checked file step made to fail, with each error that matters, through the program's
table of system calls (the test build duradud-upgrade-faults, system/calls/faults_posix.cpp): on a
terminal of its own, in a fresh directory, the screen, the status and the files left behind.
The strace tests in safety_test.py prove the same steps on the kernel's own path."""

import os
import tempfile
import unittest

import test_support
from test_support import (
    COMPLETE, ENDED, NOT_HERE, PROMPT, in_parallel, legacy_file, report, run_on_terminal,
    snapshot, upgraded, write_files,
)

LEGACY = legacy_file()
NEW = upgraded(LEGACY)
OLDER_BACKUP = b"the backup of an earlier upgrade"

# The files as each step leaves them, from a data file and the backup of an earlier upgrade.
UNTOUCHED = {"DURADUD.DAT": LEGACY, "DURADUD.OLD": OLDER_BACKUP}
CREATED = {**UNTOUCHED, "DURADUD.NEW": b""}
WRITTEN = {**UNTOUCHED, "DURADUD.NEW": NEW}
OLDER_DELETED = {"DURADUD.DAT": LEGACY, "DURADUD.NEW": NEW}
LINKED = {"DURADUD.DAT": LEGACY, "DURADUD.OLD": LEGACY, "DURADUD.NEW": NEW}
EXCHANGED = {"DURADUD.DAT": NEW, "DURADUD.OLD": LEGACY, "DURADUD.NEW": LEGACY}
UPGRADED = {"DURADUD.DAT": NEW, "DURADUD.OLD": LEGACY}

# Each checked step, the call that carries it out (its name in the table, the file, which of
# those calls), its location, and the files the step before left. Before its steps, the run
# looks at the files without changing anything (a statx, an open, an fstat and a read of the
# data file), so a step's call on the data file may be the second of its kind.
STEPS = [
    ("claim: the lock", "flock DURADUD.DAT", "0006:0003", UNTOUCHED),
    ("claim: the file opened", "fstat DURADUD.DAT 4", "0006:0003", UNTOUCHED),
    ("three names, three files", "fstat DURADUD.DAT 5", "0006:0004", UNTOUCHED),
    # (the first statx of the data file is the look at its attributes before the run begins)
    ("no link: the entry", "statx DURADUD.DAT 2", "0006:0006", UNTOUCHED),
    ("no mount: the directory", "statx . 1", "0006:0006", UNTOUCHED),
    # the record is read before anything is made
    ("read the legacy record", "read DURADUD.DAT 2", "0008:0001", UNTOUCHED),
    ("create the new file", "open DURADUD.NEW", "0007:0001", UNTOUCHED),
    ("write the new record", "write DURADUD.NEW", "000A:0001", CREATED),
    ("flush the new file", "fsync DURADUD.NEW", "000B:0001", WRITTEN),
    ("close the new file", "close DURADUD.NEW", "000B:0002", WRITTEN),
    ("close the older backup after the probe", "close DURADUD.OLD 2", "000C:0001", WRITTEN),
    ("delete the older backup", "unlink DURADUD.OLD", "000C:0002", WRITTEN),
    ("make the backup", "linkat DURADUD.OLD", "000D:0002", OLDER_DELETED),
    ("put the new file in place", "renameat2 DURADUD.NEW", "000E:0001", LINKED),
    ("delete the legacy file's second name", "unlink DURADUD.NEW", "000E:0005", EXCHANGED),
    ("flush the directory", "fsync . 1", "000E:0002", UPGRADED),
]

def with_error(fault, error):
    """The fault "CALL PATH [OCCURRENCE]" with its error in the place the table takes it."""
    call, path, *occurrence = fault.split()
    return " ".join([call, path, error, *occurrence])


# The errors that matter, each with the DOS number the run reports.
ERRORS = [("EIO", 162), ("ESTALE", 162), ("ENOSPC", 101), ("EDQUOT", 101), ("EACCES", 5),
          ("EROFS", 150), ("EMFILE", 4), ("ENXIO", 152)]

# Faults that are no failure of the step, or not a failure the report gives: the fault, the
# files at the start, how the run ends (screen after the answer, status) and the files it leaves.
OUTCOMES = [
    # another run holds the directory, the data file, or (a lease) keeps the data file to itself
    ("flock . EWOULDBLOCK", (report(32, "0005:0001"), 32), UNTOUCHED),
    ("flock DURADUD.DAT EWOULDBLOCK", (report(32, "0006:0003"), 32), UNTOUCHED),
    ("open DURADUD.DAT EWOULDBLOCK 2", (report(32, "0006:0007"), 32), UNTOUCHED),
    # whether another program opened the data file while the record was read cannot be told:
    # the run stops there, as if one had
    ("fcntl DURADUD.DAT EIO 2", (report(32, "0008:0001"), 32), UNTOUCHED),
    # nor, once the new file has the data file's name (and the legacy file, by the exchange,
    # DURADUD.NEW's), whether one opened the legacy file to write before then: as if one had,
    # the legacy file takes the name back, and the new file goes
    ("fcntl DURADUD.NEW EIO 2", (report(33, "000E:0003"), 33), {"DURADUD.DAT": LEGACY}),
    # the data file's name no longer names the file opened
    ("lstat DURADUD.DAT ENOENT 2", (report(32, "0006:0003"), 32), UNTOUCHED),
    # a look at the files that fails is no failure: the run's own calls decide
    ("read DURADUD.DAT EIO", (COMPLETE, 0), UPGRADED),
    ("open DURADUD.DAT EACCES", (COMPLETE, 0), UPGRADED),
    # a data file that does not open is no usable data file
    ("open DURADUD.DAT EIO 2", (NOT_HERE + ENDED, 1), UNTOUCHED),
    ("open DURADUD.DAT EACCES 2", (NOT_HERE + ENDED, 1), UNTOUCHED),
    # ... but the process's own want of descriptors or memory is the open's failure
    ("open DURADUD.DAT EMFILE 2", (report(4, "0006:0007"), 4), UNTOUCHED),
    ("open DURADUD.DAT ENFILE 2", (report(4, "0006:0007"), 4), UNTOUCHED),
    ("open DURADUD.DAT ENOMEM 2", (report(8, "0006:0007"), 8), UNTOUCHED),
    # a file system without locks (a network one without its lock service)
    ("flock . ENOLCK", (COMPLETE, 0), UPGRADED),
    ("flock DURADUD.DAT ENOLCK", (COMPLETE, 0), UPGRADED),
    # a file system without hard links: the legacy file is renamed to the backup
    ("linkat DURADUD.OLD EPERM", (COMPLETE, 0), UPGRADED),
    # a file system that cannot exchange two names: the new file is renamed over the data file
    ("renameat2 DURADUD.NEW EINVAL", (COMPLETE, 0), UPGRADED),
    # a directory that may be written and searched but not read: its file system is flushed
    ("open . EACCES 3", (COMPLETE, 0), UPGRADED),
    # an interrupted call is made again, and fails no step
    *((with_error(call, "EINTR"), (COMPLETE, 0), UPGRADED) for call in [
        "flock .", "open DURADUD.DAT", "flock DURADUD.DAT", "fstat DURADUD.DAT 2",
        "statx DURADUD.DAT 2", "open DURADUD.NEW", "read DURADUD.DAT", "write DURADUD.NEW",
        "fsync DURADUD.NEW", "close DURADUD.NEW", "unlink DURADUD.OLD", "linkat DURADUD.OLD",
        "renameat2 DURADUD.NEW", "unlink DURADUD.NEW", "fsync . 1"]),
]


def run_with_fault(fault, files):
    with tempfile.TemporaryDirectory(prefix="duradud-") as directory:
        write_files(directory, files)
        result = run_on_terminal(directory, prefix=("/usr/bin/env", f"DURADUD_FAULT={fault}"))
        return result, snapshot(directory)


class EveryCheckedStep(unittest.TestCase):
    def test_each_step_reports_each_error_at_its_location_and_leaves_the_state_before(self):
        cases = [(step, with_error(fault, error), number, location, files)
                 for step, fault, location, files in STEPS for error, number in ERRORS]
        results = in_parallel(lambda case: run_with_fault(case[1], UNTOUCHED), cases)
        for (step, fault, number, location, files), (result, left) in zip(cases, results):
            with self.subTest(step=step, fault=fault):
                self.assertEqual((result.screen, result.status),
                                 (PROMPT + b"Y" + report(number, location), number))
                self.assertEqual(result.mode_after, result.mode_before)
                self.assertEqual(left, files)

    def test_faults_that_are_no_failure_of_their_step(self):
        results = in_parallel(lambda case: run_with_fault(case[0], UNTOUCHED), OUTCOMES)
        for (fault, (screen, status), files), (result, left) in zip(OUTCOMES, results):
            with self.subTest(fault=fault):
                self.assertEqual((result.screen, result.status), (PROMPT + b"Y" + screen, status))
                self.assertEqual(left, files)


# Each checked step of finishing what a run stopped between the backup and the rename left
# (DURADUD.DAT a second name of DURADUD.OLD, DURADUD.NEW its upgrade), the call, and the number
# its failure gives with EIO: a name that cannot be looked at no longer names the file (5).
STOPPED = {"DURADUD.DAT": LEGACY, "DURADUD.OLD": LEGACY, "DURADUD.NEW": NEW}
FINISH_STEPS = [
    ("open the legacy file", "open DURADUD.DAT EIO 2", "0010:0001", 162, STOPPED),
    ("claim it", "flock DURADUD.DAT EIO", "0010:0002", 162, STOPPED),
    ("the backup still names it", "lstat DURADUD.OLD EIO", "0010:0003", 5, STOPPED),
    ("read the legacy record", "read DURADUD.DAT EIO 2", "0010:0004", 162, STOPPED),
    ("open the new file", "open DURADUD.NEW EIO 2", "0010:0005", 162, STOPPED),
    ("the new file still its name", "lstat DURADUD.NEW EIO", "0010:0006", 5, STOPPED),
    ("read the new record", "read DURADUD.NEW EIO 2", "0010:000C", 162, STOPPED),
    ("put it in place", "renameat2 DURADUD.NEW EIO", "0010:0009", 162, STOPPED),
    ("put it in place, the disk full", "renameat2 DURADUD.NEW ENOSPC", "0010:0009", 101, STOPPED),
    ("delete the legacy file's second name", "unlink DURADUD.NEW EIO", "000E:0005", 162, EXCHANGED),
    ("flush the directory", "fsync . EIO 1", "0010:000A", 162, UPGRADED),
]


def run_stopped_with_fault(fault):
    with tempfile.TemporaryDirectory(prefix="duradud-") as directory:
        write_files(directory, {"DURADUD.OLD": LEGACY, "DURADUD.NEW": NEW})
        os.link(os.path.join(directory, "DURADUD.OLD"), os.path.join(directory, "DURADUD.DAT"))
        result = run_on_terminal(directory, prefix=("/usr/bin/env", f"DURADUD_FAULT={fault}"))
        return result, snapshot(directory)


class FinishingAStoppedRun(unittest.TestCase):
    def test_each_step_reports_its_error_at_its_location_and_leaves_the_state_before(self):
        results = in_parallel(lambda case: run_stopped_with_fault(case[1]), FINISH_STEPS)
        for (step, fault, location, number, files), (result, left) in zip(FINISH_STEPS, results):
            with self.subTest(step=step, fault=fault):
                self.assertEqual((result.screen, result.status),
                                 (PROMPT + b"Y" + report(number, location), number))
                self.assertEqual(left, files)


if __name__ == "__main__":
    test_support.main()
