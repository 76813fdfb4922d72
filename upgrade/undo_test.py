"""The way back, duradud-upgrade --undo: from an upgraded directory the legacy file takes the
name DURADUD.DAT again and the upgraded file, as the application last saved it, is kept as
DURADUD.UPG; both are the very files they were (renamed, never copied), and no record is ever
lost. Its dialogue and ends on a terminal; the refusals, which change nothing and which
duradud-show --status names alike; each state a stopped way back leaves; a device's error at
each step; and a run killed at every call after the key, from a fresh upgraded directory on
each kind of file system and from each stopped state, then --status, the way back again and a
plain run. undo_held_test.py holds the way back at every call while others act.

Usage: undo_test.py PATH-TO-duradud-show PATH-TO-duradud-upgrade [unittest arguments]
"""

import fcntl
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor

import held_run_test as held
import judge_property_test as judge
import test_support
from judge_property_test import files_with_links, holds_upgraded
from test_support import (BREAK, COMPLETE, DATA_SIZE, ENDED, PROMPT, counted, legacy_file, report,
                          run_on_terminal, run_without_terminal, traced_from_the_prompt, upgraded,
                          write_files)

UNDO = ("--undo",)
UNDO_PROMPT = (
    b"This puts the legacy file back: DURADUD.OLD becomes DURADUD.DAT again,\r\n"
    b"and the upgraded DURADUD.DAT is kept as DURADUD.UPG.\r\n"
    b"\r\n"
    b"Continue? (Y/N) : "
)
UNDONE = b"\r\nUndo Complete.\r\n\r\n"

LEGACY = legacy_file(1)
UPGRADE = upgraded(LEGACY)
# The upgraded record as the application changed it since the upgrade: its second added text.
CHANGED = UPGRADE[:6234] + counted(b"SITE7.ASW", 12)
SAVE = upgraded(legacy_file(5))  # what the application saves while the way back works
OTHER_UPGRADE = upgraded(legacy_file(3))
STARTS = {"unchanged since the upgrade": UPGRADE, "changed since the upgrade": CHANGED}
judge.DESCRIPTIONS.update({CHANGED: "upgrade of legacy, changed since", SAVE: "the save",
                           SAVE + LEGACY[DATA_SIZE:]: "the save over legacy", OTHER_UPGRADE: "another upgrade"})

# Each state a way back stopped between its calls leaves, by what it is: the state's name, and
# the names of the legacy and of the upgraded file, the first each file's own and the rest
# second names. (Where names cannot be exchanged, DURADUD.UPG is made a second name first; a
# way back of an earlier order left DURADUD.OLD one once exchanged.)
STOPPED_STATES = {
    "undo-linked": ("undo-linked", ["DURADUD.OLD"], ["DURADUD.DAT", "DURADUD.UPG"]),
    "undo-name-free": ("undo-name-free", ["DURADUD.OLD"], ["DURADUD.UPG"]),
    "undo-exchanged": ("undo-exchanged", ["DURADUD.DAT"], ["DURADUD.OLD"]),
    "undo-exchanged, DURADUD.UPG a second name": ("undo-exchanged", ["DURADUD.DAT"], ["DURADUD.UPG", "DURADUD.OLD"]),
}

# The legacy file is as old as the application's last save before the upgrade; the upgraded
# file was written after it.
LEGACY_TIME = 1_790_000_000 * 10**9
UPGRADE_TIME = LEGACY_TIME + 86_400 * 10**9

# Users by number, as in the held-run tests: the data files' owner and group.
OWNER, GROUP = held.OWNER, held.GROUP


def identity(path):
    """What stays the same of a file that is only renamed: the file itself, its rights, owner
    and time of last write, and how many names it has."""
    found = os.lstat(path)
    return (found.st_dev, found.st_ino, found.st_mode, found.st_uid, found.st_gid, found.st_mtime_ns,
            found.st_nlink)


def stage_upgraded(directory, data=UPGRADE):
    """An upgraded directory as the upgrade leaves it: DURADUD.OLD the legacy file, DURADUD.DAT
    the upgraded one (data, where the application changed it since). Gives their identities."""
    write_files(directory, {"DURADUD.OLD": LEGACY, "DURADUD.DAT": data})
    for name, mode, when in (("DURADUD.OLD", 0o640, LEGACY_TIME), ("DURADUD.DAT", 0o644, UPGRADE_TIME)):
        os.chmod(os.path.join(directory, name), mode)
        os.utime(os.path.join(directory, name), ns=(when, when))
    return identity(os.path.join(directory, "DURADUD.OLD")), identity(os.path.join(directory, "DURADUD.DAT"))


def strace_rules(rules):
    """A prefix that runs the program on a file system as strace's rules make it."""
    return ("/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", *rules) if rules else ()


def run_undo(directory, keys=b"y", rules=()):
    return run_on_terminal(directory, keys, arguments=UNDO, prefix=strace_rules(rules), timeout=60)


def state_by_the_design(directory):
    """The state, told from the files as the way back's design describes them; None for any
    other."""
    files, _ = files_with_links(directory)

    def one_file(a, b):
        return a in files and b in files and os.path.samefile(os.path.join(directory, a), os.path.join(directory, b))

    dat, old, upg = (files.get(name) for name in ("DURADUD.DAT", "DURADUD.OLD", "DURADUD.UPG"))
    names = set(files)
    if names == {"DURADUD.DAT", "DURADUD.OLD"} and holds_upgraded(dat) and old == LEGACY:
        return "upgraded"
    if names == {"DURADUD.DAT", "DURADUD.OLD", "DURADUD.UPG"} and old == LEGACY and one_file("DURADUD.DAT", "DURADUD.UPG") \
            and holds_upgraded(upg):
        return "undo-linked"
    if names == {"DURADUD.OLD", "DURADUD.UPG"} and old == LEGACY and holds_upgraded(upg):
        return "undo-name-free"
    if names == {"DURADUD.DAT", "DURADUD.OLD", "DURADUD.UPG"} and dat == LEGACY and one_file("DURADUD.OLD", "DURADUD.UPG") \
            and holds_upgraded(upg):
        return "undo-exchanged"
    if names == {"DURADUD.DAT", "DURADUD.OLD"} and dat == LEGACY and holds_upgraded(old):
        return "undo-exchanged"
    if names == {"DURADUD.DAT", "DURADUD.UPG"} and dat == LEGACY and holds_upgraded(upg):
        return "ready"
    return None


def way_back_said(said):
    """What duradud-show --status says duradud-upgrade --undo does here: (what it does, the
    location it stops at or None, its exit status)."""
    undo = said.shown.get("undo") or {}
    return undo.get("run"), undo.get("stop"), undo.get("exit_status")


def ended_with(result):
    """(exit status, the report's location or None) of a run on a terminal."""
    found = re.search(rb"Runtime error (\d{3}) at ([0-9A-F]{4}:[0-9A-F]{4})\.\r\n$", result.screen)
    return result.status, found and found[2].decode()


def missing(directory, records):
    """Which of records no file of directory holds (as its start, where it is a record a save
    in place may leave longer), in words; None where each is there."""
    files, _ = files_with_links(directory)
    contents = [c for c in files.values() if isinstance(c, bytes)]
    for name, record in records.items():
        if not any(c == record or (len(record) == DATA_SIZE and c[:DATA_SIZE] == record) for c in contents):
            return f"{name} is lost: {judge.described(files)}"
    return None


class DataDirectory:
    """A data directory, data/ in a parent of its own (where --status is run from, as
    judge_property_test does), upgraded from start's record; for held runs it also has room
    for the trace log, the report and the record the application saves."""

    def __init__(self, data=UPGRADE, owner=None, stopped=None):
        self.root = tempfile.mkdtemp(prefix="duradud-")
        os.chmod(self.root, 0o755)
        self.path = os.path.join(self.root, "data")
        os.mkdir(self.path)
        self.legacy_id, self.upgraded_id = stage_upgraded(self.path, data)
        self.data = data
        self.record = os.path.join(self.root, "record")
        write_files(self.root, {"record": SAVE})
        if owner is not None:
            os.chown(self.path, owner, GROUP)
            os.chmod(self.path, 0o2770)
            for name in ("DURADUD.DAT", "DURADUD.OLD"):
                os.chown(os.path.join(self.path, name), owner, GROUP)
                os.chmod(os.path.join(self.path, name), 0o660)
            self.legacy_id = identity(os.path.join(self.path, "DURADUD.OLD"))
            self.upgraded_id = identity(os.path.join(self.path, "DURADUD.DAT"))
        if stopped:
            self.stop_as(*STOPPED_STATES[stopped][1:])

    def stop_as(self, legacy_names, upgraded_names):
        """Gives the legacy and the upgraded file the names a stopped way back leaves them
        (the first each file's own, the rest second names)."""
        os.rename(self.file("DURADUD.OLD"), self.file("LEGACY"))
        os.rename(self.file("DURADUD.DAT"), self.file("UPGRADED"))
        os.rename(self.file("LEGACY"), self.file(legacy_names[0]))
        os.rename(self.file("UPGRADED"), self.file(upgraded_names[0]))
        for name in upgraded_names[1:]:
            os.link(self.file(upgraded_names[0]), self.file(name))

    def file(self, name):
        return os.path.join(self.path, name)

    def status(self):
        return judge.status(self.root, "data")

    def end_state_faults(self):
        """How the files differ from the way back's end: DURADUD.DAT the very legacy file,
        DURADUD.UPG the very upgraded file, as the start left it, nothing else."""
        files, _ = files_with_links(self.path)
        wanted = {"DURADUD.DAT": LEGACY, "DURADUD.UPG": self.data}
        if files != wanted:
            return [f"the files hold {judge.described(files)}, not the legacy file and the upgraded one"]
        faults = []
        for name, kept in (("DURADUD.DAT", self.legacy_id), ("DURADUD.UPG", self.upgraded_id)):
            if identity(self.file(name))[:6] != kept[:6] or identity(self.file(name))[6] != 1:
                faults.append(f"{name} is not the very file it was, with one name: {identity(self.file(name))} "
                              f"for {kept}")
        return faults

    def close(self):
        try:
            shutil.rmtree(self.root)
        except PermissionError:  # an immutable file a case made
            subprocess.run(["chattr", "-R", "-i", self.root], capture_output=True, check=False)
            shutil.rmtree(self.root)


class Case(unittest.TestCase):
    def directory(self, data=UPGRADE, owner=None, stopped=None):
        made = DataDirectory(data, owner, stopped)
        self.addCleanup(made.close)
        return made

    def assertUnchanged(self, before, directory):
        self.assertEqual(files_and_identities(directory), before)


def files_and_identities(directory):
    files, links = files_with_links(directory)
    return files, links, {name: identity(os.path.join(directory, name)) for name in files}


# ----------------------------------------------------------------------------------------
# The dialogue, and what a finished way back leaves for the next run.


class Dialogue(Case):
    def test_y_puts_the_legacy_file_back_and_keeps_the_upgraded_file_as_it_is(self):
        for start, data in STARTS.items():
            with self.subTest(start):
                d = self.directory(data)
                result = run_undo(d.path)
                self.assertEqual((result.screen, result.status, result.note), (UNDO_PROMPT + b"Y" + UNDONE, 0, b""))
                self.assertEqual(result.mode_after, result.mode_before, "terminal settings not restored")
                self.assertEqual(d.end_state_faults(), [])
                said = d.status()
                self.assertEqual((said.state, state_by_the_design(d.path)), ("ready", "ready"))
                # It says whether deleting DURADUD.UPG would lose anything.
                self.assertEqual(said.shown.get("upg_is_upgrade_of_dat"), data == UPGRADE)
                self.assertEqual(len([line for line in said.text.splitlines() if line.startswith("DURADUD.UPG: ")]), 1)
                # The next run upgrades the legacy file again, and never touches DURADUD.UPG.
                again = run_on_terminal(d.path, b"y")
                self.assertEqual((again.screen, again.status), (PROMPT + b"Y" + COMPLETE, 0))
                self.assertEqual(files_with_links(d.path)[0],
                                 {"DURADUD.DAT": UPGRADE, "DURADUD.OLD": LEGACY, "DURADUD.UPG": data})
                self.assertEqual(identity(d.file("DURADUD.UPG")), d.upgraded_id)
                self.assertEqual(identity(d.file("DURADUD.OLD"))[:6], d.legacy_id[:6])
                # A second way back would need the name DURADUD.UPG, which the first one's keeps.
                before = files_and_identities(d.path)
                refused = run_undo(d.path)
                self.assertEqual(ended_with(refused), (5, "0011:0005"))
                self.assertUnchanged(before, d.path)

    def test_any_other_answer_or_the_end_of_input_changes_nothing(self):
        d = self.directory()
        before = files_and_identities(d.path)
        on_terminal = [(b"n", b"N" + ENDED, 1), (b"x", b"X" + ENDED, 1), (b"\x1b[A", b"\0" + ENDED, 1),
                       (b"\x03", BREAK, 255)]
        for keys, after_prompt, status in on_terminal:
            with self.subTest(keys=keys):
                result = run_undo(d.path, keys)
                self.assertEqual((result.screen, result.status, result.note), (UNDO_PROMPT + after_prompt, status, b""))
                self.assertEqual(result.mode_after, result.mode_before, "terminal settings not restored")
                self.assertUnchanged(before, d.path)
        for stdin, after_prompt in ((b"", b""), (b"n", b"N")):
            with self.subTest(stdin=stdin):
                result = run_without_terminal(d.path, stdin, arguments=UNDO)
                self.assertEqual((result.stderr, result.stdout, result.returncode), (UNDO_PROMPT + after_prompt, b"", 1))
                self.assertUnchanged(before, d.path)
        # without a terminal the dialogue goes to standard error, and Y goes back
        result = run_without_terminal(d.path, b"Y", arguments=UNDO)
        self.assertEqual((result.stderr, result.stdout, result.returncode), (UNDO_PROMPT + b"Y" + UNDONE, b"", 0))
        self.assertEqual(d.end_state_faults(), [])

    def test_status_of_an_upgraded_directory_says_whether_the_application_saved_since(self):
        words = {"unchanged since the upgrade": "nothing was saved since the upgrade",
                 "changed since the upgrade": "the application saved since the upgrade"}
        for start, data in STARTS.items():
            with self.subTest(start):
                d = self.directory(data)
                said = d.status()
                self.assertEqual(said.state, "upgraded")
                self.assertIn(words[start], said.text)
                self.assertIn("duradud-upgrade --undo", said.text)
                self.assertEqual(way_back_said(said)[1:], (None, 0))


# ----------------------------------------------------------------------------------------
# Where it cannot be sure, the way back refuses before it changes anything.


def refusals():
    """(name, staging of a directory, location, words of the reason line)."""

    def put(d, name, content, mode=0o644, when=None):
        write_files(d, {name: content})
        os.chmod(os.path.join(d, name), mode)
        if when is not None:
            os.utime(os.path.join(d, name), ns=(when, when))

    def legacy_data_file(d):
        put(d, "DURADUD.DAT", LEGACY)

    def legacy_data_file_beside_an_older_backup(d):
        put(d, "DURADUD.DAT", LEGACY, when=UPGRADE_TIME)
        put(d, "DURADUD.OLD", legacy_file(3), when=LEGACY_TIME)

    def no_data_file(d):
        put(d, "DURADUD.OLD", LEGACY)

    def no_backup(d):
        put(d, "DURADUD.DAT", UPGRADE)

    def backup_not_a_legacy_record(content):
        def stage(d):
            stage_upgraded(d)
            put(d, "DURADUD.OLD", content, when=LEGACY_TIME)
        return stage

    def backup_newer(d):
        # Where DURADUD.DAT is still exactly the upgrade of DURADUD.OLD, nothing can be lost.
        stage_upgraded(d, CHANGED)
        os.utime(os.path.join(d, "DURADUD.OLD"), ns=(UPGRADE_TIME + 10**9,) * 2)

    def beside(name, content, mode=0o644):
        def stage(d):
            stage_upgraded(d)
            put(d, name, content, mode)
        return stage

    def stopped_upgrade(data_name, new_name):
        # A run of the upgrade killed once its backup was made: the legacy file DURADUD.OLD and
        # (as data_name, if any) one more of its names, and the upgrade as new_name.
        def stage(d):
            put(d, "DURADUD.OLD", LEGACY)
            put(d, new_name, UPGRADE)
            if data_name:
                os.link(os.path.join(d, "DURADUD.OLD"), os.path.join(d, data_name))
        return stage

    def taken_by(make):
        def stage(d):
            stage_upgraded(d)
            make(os.path.join(d, "DURADUD.UPG"))
        return stage

    def read_only(name):
        def stage(d):
            stage_upgraded(d)
            os.chmod(os.path.join(d, name), 0o444)
        return stage

    def elsewhere(name, content):
        def stage(d):
            stage_upgraded(d)
            target = os.path.join(os.path.dirname(d), "elsewhere")
            write_files(os.path.dirname(d), {"elsewhere": content})
            os.remove(os.path.join(d, name))
            os.symlink(target, os.path.join(d, name))
        return stage

    def immutable_backup(d):
        stage_upgraded(d)
        subprocess.run(["chattr", "+i", os.path.join(d, "DURADUD.OLD")], check=True)

    nothing = "there is nothing to go back from"
    upgrade_first = "a stopped upgrade left these files: duradud-upgrade finishes it first"
    no_legacy = "holds no legacy record"
    # --status gives the precise cause; the reason line gives the refusal's words
    entry = "a file the way back renames is read-only, a link, another user's, fixed in place or spelled twice"
    return [
        ("a legacy DURADUD.DAT", legacy_data_file, "0011:0001", nothing),
        ("a legacy DURADUD.DAT and an older backup", legacy_data_file_beside_an_older_backup, "0011:0001", nothing),
        ("no DURADUD.DAT", no_data_file, "0011:0001", nothing),
        ("no DURADUD.OLD", no_backup, "0011:0002", no_legacy),
        ("DURADUD.OLD an upgraded record", backup_not_a_legacy_record(OTHER_UPGRADE), "0011:0002", no_legacy),
        ("DURADUD.OLD cut short", backup_not_a_legacy_record(LEGACY[:-1]), "0011:0002", no_legacy),
        ("DURADUD.OLD empty", backup_not_a_legacy_record(b""), "0011:0002", no_legacy),
        ("DURADUD.OLD newer than DURADUD.DAT", backup_newer, "0011:0003", "was written after DURADUD.DAT"),
        ("DURADUD.NEW a save of its own", beside("DURADUD.NEW", legacy_file(2)), "0011:0004", "DURADUD.NEW"),
        ("DURADUD.NEW begun", beside("DURADUD.NEW", UPGRADE[:100]), "0011:0004", "DURADUD.NEW"),
        ("DURADUD.UPG another file", beside("DURADUD.UPG", b"the operator's notes\n"), "0011:0005", "DURADUD.UPG"),
        ("DURADUD.UPG another upgraded record", beside("DURADUD.UPG", OTHER_UPGRADE), "0011:0005", "DURADUD.UPG"),
        ("duradud.upg in small letters", beside("duradud.upg", OTHER_UPGRADE), "0011:0005", "DURADUD.UPG"),
        ("DURADUD.UPG a link to nowhere", taken_by(lambda path: os.symlink("/nowhere", path)), "0011:0005", "DURADUD.UPG"),
        ("DURADUD.UPG a directory", taken_by(os.mkdir), "0011:0005", "DURADUD.UPG"),
        ("a stopped upgrade, the backup made", stopped_upgrade("DURADUD.DAT", "DURADUD.NEW"), "0011:0007", upgrade_first),
        ("a stopped upgrade, the name free", stopped_upgrade(None, "DURADUD.NEW"), "0011:0007", upgrade_first),
        ("a stopped upgrade, the names exchanged", stopped_upgrade("DURADUD.NEW", "DURADUD.DAT"), "0011:0007",
         upgrade_first),
        ("DURADUD.OLD read-only", read_only("DURADUD.OLD"), "0011:0006", entry),
        ("DURADUD.DAT read-only", read_only("DURADUD.DAT"), "0011:0006", entry),
        ("DURADUD.DAT a link to an upgraded record", elsewhere("DURADUD.DAT", UPGRADE), "0011:0006", entry),
        ("DURADUD.OLD a link to the legacy record", elsewhere("DURADUD.OLD", LEGACY), "0011:0006", entry),
        ("DURADUD.DAT spelled twice", beside("duradud.dat", OTHER_UPGRADE), "0011:0006", entry),
        ("DURADUD.OLD spelled twice", beside("duradud.old", legacy_file(3)), "0011:0006", entry),
        ("DURADUD.OLD immutable", immutable_backup, "0011:0006", "DURADUD.OLD is immutable"),
    ]


class Refusals(Case):
    def test_each_refusal_changes_nothing_and_status_names_the_same_stop(self):
        for name, stage, location, words in refusals():
            with self.subTest(name):
                if "immutable" in name and os.geteuid() != 0:
                    self.skipTest("an immutable file needs root")
                d = self.directory()
                for entry in os.listdir(d.path):
                    os.remove(d.file(entry))
                stage(d.path)
                before = files_and_identities(d.path)
                said = d.status()
                result = run_undo(d.path)
                self.assertEqual((result.screen, result.status), (UNDO_PROMPT + b"Y" + report(5, location), 5))
                self.assertIn(words.encode(), result.note)
                self.assertUnchanged(before, d.path)
                self.assertEqual(way_back_said(said)[1:], (location, 5))

    def test_another_run_working_here_is_in_use_as_for_the_upgrade(self):
        d = self.directory()
        before = files_and_identities(d.path)
        lock = os.open(d.path, os.O_RDONLY)
        try:
            fcntl.flock(lock, fcntl.LOCK_EX)
            result = run_undo(d.path)
        finally:
            os.close(lock)
        self.assertEqual((result.screen, result.status), (UNDO_PROMPT + b"Y" + report(32, "0005:0001"), 32))
        self.assertUnchanged(before, d.path)


# ----------------------------------------------------------------------------------------
# What a stopped way back leaves: only --undo finishes it, and a plain run refuses it.


class StoppedWayBack(Case):
    def test_status_names_it_a_plain_run_refuses_it_and_the_way_back_finishes_it(self):
        for start, data in STARTS.items():
            for stopped, (state, _, _) in STOPPED_STATES.items():
                with self.subTest(stopped, start=start):
                    d = self.directory(data, stopped=stopped)
                    self.assertEqual(state_by_the_design(d.path), state)
                    said = d.status()
                    self.assertEqual((said.code, said.state), (0, state))
                    self.assertEqual([c.split()[1:] for c in said.commands if "duradud-upgrade" in c], [["--undo"]])
                    before = files_and_identities(d.path)
                    plain = run_on_terminal(d.path, b"y")
                    self.assertEqual((plain.screen, plain.status), (PROMPT + b"Y" + report(5, "0005:0004"), 5))
                    self.assertIn(b"duradud-upgrade --undo", plain.note)
                    self.assertUnchanged(before, d.path)
                    result = run_undo(d.path)
                    self.assertEqual((result.screen, result.status), (UNDO_PROMPT + b"Y" + UNDONE, 0))
                    self.assertEqual(d.end_state_faults(), [])


# ----------------------------------------------------------------------------------------
# A device's error at each of the way back's steps: it stops there, and what it leaves is a
# state that --status names and the way back again finishes.


class DeviceErrors(Case):
    def test_a_failed_step_leaves_a_state_the_way_back_again_finishes(self):
        # (the name strace knows the call by, the rule, the report, the state left)
        # (the exchange is the first rename of DURADUD.OLD, its rename to DURADUD.UPG the second)
        cases = [
            ("DURADUD.DAT", "inject=read,pread64:error=EIO", (162, "0012:0004"), "upgraded"),
            ("DURADUD.OLD", "inject=renameat2:error=EIO:when=1", (162, "0012:000A"), "upgraded"),
            ("DURADUD.OLD", "inject=renameat2:error=EROFS:when=1", (150, "0012:000A"), "upgraded"),
            ("DURADUD.OLD", "inject=renameat2:error=EIO:when=2", (162, "0012:0013"), "undo-exchanged"),
            ("DURADUD.OLD", "inject=renameat2:error=ENOSPC:when=2", (101, "0012:0013"), "undo-exchanged"),
            (".", "inject=fsync:error=EIO", (162, "0012:000E"), "ready"),
        ]
        for name, rule, ended, state in cases:
            for start, data in STARTS.items():
                with self.subTest(rule, name=name, start=start):
                    d = self.directory(data)
                    result = run_on_terminal(d.path, b"y", arguments=UNDO, prefix=test_support.strace_prefix(
                        d.path, name, rule))
                    self.assertEqual((result.screen, result.status),
                                     (UNDO_PROMPT + b"Y" + report(*ended), ended[0]))
                    self.assertIsNone(missing(d.path, {"the legacy record": LEGACY, "the upgraded record": data}))
                    said = d.status()
                    self.assertEqual((said.state, state_by_the_design(d.path)), (state, state))
                    if state == "ready":
                        continue  # the way back was done but for the sync
                    self.assertEqual(way_back_said(said)[1], None)
                    again = run_undo(d.path)
                    self.assertEqual((again.screen, again.status), (UNDO_PROMPT + b"Y" + UNDONE, 0))
                    self.assertEqual(d.end_state_faults(), [])

    def test_a_break_during_the_file_steps_is_acted_on_at_the_next_write(self):
        # As for the upgrade: the names change to the end, and the line end before "Undo
        # Complete." shows ^C instead.
        for how in ("SIGINT", "SIGTERM"):
            with self.subTest(how):
                d = self.directory()
                result = run_on_terminal(d.path, b"y", arguments=UNDO, prefix=test_support.strace_prefix(
                    d.path, "DURADUD.OLD", "inject=renameat2:signal=" + how))
                self.assertEqual((result.screen, result.status), (UNDO_PROMPT + b"Y" + BREAK, 255))
                self.assertEqual(d.end_state_faults(), [])


# ----------------------------------------------------------------------------------------
# Killed at every call after the key.

# The file systems a way back meets: hard links and the exchange (ext4, XFS, ...); no hard
# links (FAT: DURADUD.DAT is renamed to DURADUD.UPG, then DURADUD.OLD to the free DURADUD.DAT);
# no exchange (NFS: DURADUD.OLD replaces the name DURADUD.DAT, which DURADUD.UPG keeps the
# upgraded file beside).
PATHS = {"hard link": (), "rename without replacing": ("-einject=linkat:error=EPERM",),
         "without the exchange": ("-einject=renameat2:error=EINVAL",)}
WAY_BACK_STATES = {"upgraded", "undo-linked", "undo-name-free", "undo-exchanged", "ready"}


def kill_points(rules, data, stopped):
    """The calls of one way back from the key read on (on a file system as rules make it, from
    the state stopped if given), each as (name, occurrence from the prompt on), but the rules'
    own failed calls; or, where that way back fails, what went wrong."""
    d = DataDirectory(data, stopped=stopped)
    try:
        code, calls = traced_from_the_prompt(d.path, *rules, arguments=UNDO)
        if code != 0 or d.end_state_faults():
            return [f"the way back itself ended with {code}", *d.end_state_faults()]
    finally:
        d.close()
    names = [call[: call.index("(")] for call in calls]
    injected = {rule.split("=")[1].split(":")[0] for rule in rules}
    key_read = next(i for i, call in enumerate(calls) if call.startswith('read(0, "y"'))
    return [(names[i], names[: i + 1].count(names[i])) for i in range(key_read + 1, len(names))
            if names[i] not in injected and names[i] != "exit_group"]


def killed_then(path, start, stopped, point, then):
    """A way back (from the state stopped, if given) killed at point, then --status, then
    (then) the way back again, a plain run, or the application's save renamed over DURADUD.DAT
    and then --status and the way back again. Gives the case's name and what went wrong."""
    rules = PATHS[path]
    d = DataDirectory(STARTS[start], stopped=stopped)
    try:
        killed, _ = traced_from_the_prompt(d.path, *rules, f"-einject={point[0]}:signal=KILL:when={point[1]}",
                                           arguments=UNDO)
        files, links = files_with_links(d.path)
        name = (f"{path}, {start}{', from ' + stopped if stopped else ''}, killed at {point[0]} #{point[1]}, "
                f"then {then}: {judge.described(files, links)}")
        if killed == 0:
            return name, ["the kill did not happen"]
        kept = {"the legacy record": LEGACY, "the upgraded record": d.data}
        faults = [missing(d.path, kept)] if missing(d.path, kept) else []
        said = d.status()
        design = state_by_the_design(d.path)
        if said.state not in WAY_BACK_STATES or said.state != design or not said.next:
            faults.append(f"--status says {said.state} (next: {said.next!r}), the files are {design}")
        if then == "the way back again":
            faults += undone_again(d, said, rules)
        elif then == THEN_SAVED:
            # The application's save replaces whatever DURADUD.DAT was: a record whose only
            # name that was is the application's to replace.
            contents = [c for n, c in files.items() if n != "DURADUD.DAT"]
            kept = {name: record for name, record in kept.items() if record in contents}
            write_files(d.path, {"SAVE.TMP": SAVE})
            os.rename(d.file("SAVE.TMP"), d.file("DURADUD.DAT"))
            faults += undone_again(d, d.status(), rules, {**kept, "the save": SAVE})
        else:
            plain = run_on_terminal(d.path, b"y", prefix=strace_rules(rules), timeout=60)
            code, location = ended_with(plain)
            if missing(d.path, kept):
                faults.append("a plain run after the kill: " + missing(d.path, kept))
            stop = said.shown.get("stop")
            if (code, location) != ((said.shown.get("exit_status_of_run"), stop) if stop else (0, None)):
                faults.append(f"--status says a run {said.shown.get('run_words')!r}, a plain run ended with {code} "
                              f"at {location}")
        return name, faults
    finally:
        d.close()


def undone_again(d, said, rules, kept=None):
    """The way back again, Y typed, after what --status said of the files: what went wrong.
    kept: the records that must be kept, where the application saved since the kill (else
    the legacy and the upgraded record, which must end as the way back leaves them)."""
    run, stop, status = way_back_said(said)
    before = files_and_identities(d.path)
    result = run_undo(d.path, rules=rules)
    code, location = ended_with(result)
    saved = kept is not None
    kept = kept if saved else {"the legacy record": LEGACY, "the upgraded record": d.data}
    if missing(d.path, kept):
        return [f"--status said {said.state}, the way back again ended with {code} at {location}: "
                + missing(d.path, kept)]
    if stop is None:
        if (result.screen, result.status) != (UNDO_PROMPT + b"Y" + UNDONE, 0):
            return [f"--status says the way back goes on ({run}), but it ended with {code} at {location}"]
        if saved:
            files, _ = files_with_links(d.path)
            return [] if files.get("DURADUD.DAT") == LEGACY and "DURADUD.OLD" not in files else [
                f"Undo Complete., leaving {judge.described(files)}"]
        return d.end_state_faults()
    if (code, location) != (status, stop) or files_and_identities(d.path) != before:
        return [f"--status says the way back stops with {status} at {stop}, it ended with {code} at {location}"]
    # Stopped where --status says, the files as they were. Without a save since, only the end
    # state may be left so: it needs no way back.
    if saved:
        return []
    if said.state != "ready":
        return [f"the way back stops at {stop} in {said.state}, which the operator must then mend"]
    return d.end_state_faults()


THEN_SAVED = "a save renamed over DURADUD.DAT, and the way back again"
KILL_RESULTS = None


def kill_results():
    global KILL_RESULTS
    if KILL_RESULTS is None:
        # From a fresh upgraded directory on each kind of file system; and the way back that
        # finishes what a stopped one left, from each state of it.
        starts = [(path, start, None) for path in PATHS for start in STARTS]
        starts += [("hard link", "changed since the upgrade", stopped) for stopped in STOPPED_STATES]
        KILL_RESULTS, cases = {}, []
        for path, start, stopped in starts:
            points = kill_points(PATHS[path], STARTS[start], stopped)
            if isinstance(points[0], str):
                KILL_RESULTS[f"{path}, {start}, from {stopped}, not killed"] = points
                continue
            cases += [(path, start, stopped, point, then) for point in points
                      for then in ("the way back again", "a plain run", THEN_SAVED)]
        with ThreadPoolExecutor(max_workers=min(12, os.cpu_count() or 1)) as pool:
            KILL_RESULTS.update(pool.map(lambda case: killed_then(*case), cases))
    return KILL_RESULTS


class KilledWayBack(unittest.TestCase):
    def test_after_a_kill_at_every_call_status_names_the_state_and_no_record_is_lost(self):
        results = kill_results()
        states = {name.split(": ")[0].split(", then ")[0] for name in results}
        self.assertGreater(len(states), 20, "too few calls to kill at")
        for name, faults in sorted(results.items()):
            with self.subTest(name):
                self.assertEqual(faults, [])


if __name__ == "__main__":
    judge.SHOW = test_support.runnable_by_everyone(os.path.abspath(sys.argv.pop(1)))
    test_support.main()
