"""duradud-show --status holds the run to its word. For every state that a run killed at one of
its calls leaves (with and without an application's save after the kill), and for a table of
causes that stop a run in a directory, --status's exit status, the location it names and its
"nothing is left to do" say exactly what a run then does; and its commands, typed as printed,
end upgraded or at a state whose --status says the operator must choose. No save is lost on
the way.

Where --status and the run still disagree, the case is listed in KNOWN_MISMATCHES with the
finding it is filed as: each listed case is an expected failure, and one that starts to hold
is an unexpected success, which fails the suite until its line is removed.

Usage: judge_property_test.py PATH-TO-duradud-show PATH-TO-duradud-upgrade [unittest arguments]
"""

import json
import os
import re
import shlex
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor

import test_support
from test_support import (counted, legacy_file, run_on_terminal, traced_from_the_prompt,
                          upgraded, write_files)

SHOW = None
LEGACY = legacy_file(1)
SAVED = legacy_file(2)  # the application's newer record
OLDER = legacy_file(3)  # the backup of an earlier upgrade
OTHER = legacy_file(4)  # a record of someone else's
LOCATION = r"[0-9A-F]{4}:[0-9A-F]{4}"

# Users by number, so that no account is made on the machine: the data file's owner, and an
# operator who shares its group.
OWNER, OPERATOR, GROUP = 61001, 61002, 61000


def as_user(uid):
    return ("/usr/bin/setpriv", f"--reuid={uid}", f"--regid={GROUP}", "--clear-groups") if uid else ()


def holds_upgraded(data):
    # The six fixed bytes the record table gives every version 2.4 record.
    return (data is not None and len(data) >= 6247
            and (data[37], data[39], data[40], data[44], data[45], data[46]) == (0x41, 0x43, 0, 0, 0, 1))


# ----------------------------------------------------------------------------------------
# What --status says.


class Said:
    """What one duradud-show --status said, as JSON and as text."""

    def __init__(self, code, shown, text):
        self.code, self.shown, self.text = code, shown, text
        self.state = shown.get("state")
        self.commands = shown.get("commands", [])
        self.next = shown.get("next", "")

    @property
    def runs_upgrade(self):
        return self.code == 0 and any(c.split()[0] == "duradud-upgrade" for c in self.commands)

    @property
    def nothing_left(self):
        return self.code == 0 and not self.runs_upgrade

    @property
    def only_looks(self):
        """The commands given change nothing: the operator must choose."""
        return all(c.split()[0] in ("duradud-show", "ls") for c in self.commands)

    def named_stop(self):
        """The error number and location at which --status says a run stops, or None. It names
        them in its fields stop and exit_status_of_run, as "error N at L" in any of its texts,
        or (status 1, where the row is a location of its own) as the recovery table's row."""
        if self.shown.get("stop"):
            return self.shown.get("exit_status_of_run"), self.shown["stop"]
        texts = [v for v in self.shown.values() if isinstance(v, str)]
        for text in texts:
            found = re.search(rf"error (\d+) at ({LOCATION})", text)
            if found:
                return int(found[1]), found[2]
        row = self.shown.get("recovery_row")
        if self.code != 0 and row and re.fullmatch(LOCATION, row):
            return None, row
        return None

    def printed_commands(self):
        """The commands as the text prints them, one a line, the cd into the directory first."""
        lines = self.text.splitlines()
        return [line[2:] for line in lines if line.startswith("  ")]


def status(parent, name, uid=None):
    """--status, run as uid from parent, given the directory name."""
    # As the installed program is run, found on the PATH: the commands name the other one so.
    found = dict(os.environ, PATH=os.path.dirname(SHOW) + os.pathsep + os.environ.get("PATH", ""))

    def show(*arguments):
        return subprocess.run([*as_user(uid), "duradud-show", "--status", *arguments, name], cwd=parent,
                              capture_output=True, timeout=30, env=found)
    as_json, as_text = show("--json"), show()
    try:
        shown = json.loads(as_json.stdout)
    except ValueError:
        shown = {"unreadable": as_json.stdout.decode(errors="replace")}
    return Said(as_json.returncode, shown, as_text.stdout.decode(errors="replace"))


# ----------------------------------------------------------------------------------------
# What a run does.


def files_with_links(directory):
    """Every entry of directory (a regular file's contents, or the kind of anything else, never
    opened), and which names are one file."""
    files, inodes = {}, {}
    with test_support.FILES_OR_START:
        for name in sorted(os.listdir(directory)):
            path = os.path.join(directory, name)
            found = os.lstat(path)
            if stat.S_ISREG(found.st_mode):
                try:
                    with open(path, "rb") as f:
                        files[name] = f.read()
                except PermissionError:
                    files[name] = "unreadable"
                inodes.setdefault(found.st_ino, []).append(name)
            else:
                files[name] = ("a directory" if stat.S_ISDIR(found.st_mode) else "a symbolic link"
                               if stat.S_ISLNK(found.st_mode) else "a FIFO" if stat.S_ISFIFO(found.st_mode) else "odd")
    return files, sorted(tuple(sorted(names)) for names in inodes.values() if len(names) > 1)


def run_with_y(directory, uid, prefix=()):
    """A run on a terminal of its own, answered Y: (status, the report's location, screen)."""
    with tempfile.TemporaryDirectory() as out:
        report = os.path.join(out, "report")
        os.chmod(out, 0o777)
        result = run_on_terminal(directory, b"y", prefix=(*as_user(uid), *prefix), stdout_file=report, timeout=60)
    found = re.fullmatch(rb"Runtime error (\d{3}) at (" + LOCATION.encode() + rb")\.\r\n", result.stdout or b"")
    return result.status, found and found[2].decode(), result.screen


DESCRIPTIONS = {LEGACY: "legacy", SAVED: "saved", OLDER: "older backup", OTHER: "another record",
                upgraded(LEGACY): "upgrade of legacy", upgraded(SAVED): "upgrade of saved", b"": "empty"}


def described(files, links=()):
    def what(content):
        if isinstance(content, str):
            return content
        if content in DESCRIPTIONS:
            return DESCRIPTIONS[content]
        for record, name in ((upgraded(LEGACY), "legacy"), (upgraded(SAVED), "saved")):
            if record.startswith(content):
                return f"part of the upgrade of {name}"
        return f"{len(content)} other bytes"
    words = ", ".join(f"{name}: {what(content)}" for name, content in sorted(files.items()))
    return words + "".join(f"; {' = '.join(group)}" for group in links)


class Case:
    """A directory to judge: where it is, who runs in it, and which records it must keep.
    newest is the application's newest record; kept, records that must never be lost."""

    def __init__(self, parent, name, newest, uid=None, prefix=(), kept=()):
        self.parent, self.name, self.newest, self.uid, self.prefix = parent, name, newest, uid, prefix
        self.kept = (newest, *kept)
        self.path = os.path.join(parent, name)


def lost(case, files):
    """What of the records the case must keep is gone from files, in words; None if nothing."""
    contents = set(c for c in files.values() if isinstance(c, bytes))
    for record in case.kept:
        if record not in contents:
            return f"{DESCRIPTIONS.get(record, 'a record')} is lost"
    return None


def finished(case, files):
    """The files are upgraded, from the newest record."""
    if holds_upgraded(case.newest):
        return files.get("DURADUD.DAT") == case.newest
    return files.get("DURADUD.DAT") == upgraded(case.newest) and files.get("DURADUD.OLD") == case.newest


def commands_folder(case):
    """A folder for the shell's PATH where duradud-upgrade and duradud-show are the programs
    under test (the upgrade with the case's prefix, as the file system it stands for)."""
    folder = os.path.join(case.parent, "bin")
    if not os.path.isdir(folder):
        os.mkdir(folder)
        for name, command in (("duradud-upgrade", (*case.prefix, test_support.PROGRAM)), ("duradud-show", (SHOW,))):
            # A process started while the script is open to write holds it so until its exec, and
            # the script cannot run meanwhile ("Text file busy").
            with test_support.FILES_OR_START, open(os.path.join(folder, name), "w") as f:
                f.write("#!/bin/sh\nexec %s \"$@\"\n" % " ".join(map(shlex.quote, command)))
            os.chmod(os.path.join(folder, name), 0o755)
    return folder


def judged(case, rounds=4):
    """Follows --status from the case's state: what it says a run does must be what the run does,
    and its commands must end upgraded or where the operator must choose. Gives the mismatches,
    in words (none: it holds)."""
    faults = []
    for _ in range(rounds):
        said = status(case.parent, case.name, case.uid)
        before, links = files_with_links(case.path)
        where = f"[{said.state}, status {said.code}: {described(before, links)}]"
        if "unreadable" in said.shown:
            return faults + [f"{where} --status --json gave no JSON"]
        if said.nothing_left:
            named = said.named_stop()
            if not finished(case, before):
                faults.append(f"{where} --status says nothing is left to do, but the newest record is not "
                              f"upgraded in DURADUD.DAT")
            code, location, _ = run_with_y(case.path, case.uid, case.prefix)
            after, _ = files_with_links(case.path)
            if code == 0 or after != before:
                faults.append(f"{where} --status says nothing is left to do, but a run ended with {code} "
                              f"at {location}, leaving {described(after)}")
            elif named and (location != named[1] or named[0] not in (None, code)):
                faults.append(f"{where} --status names {named[0] or 'a stop'} at {named[1]}, but a run "
                              f"ended with {code} at {location}")
            return faults
        code, location, screen = run_with_y(case.path, case.uid, case.prefix)
        after, _ = files_with_links(case.path)
        if lost(case, after):
            return faults + [f"{where} a run ended with {code} at {location} and {lost(case, after)}: "
                             f"{described(after)}"]
        if said.runs_upgrade:
            if code != 0 or not finished(case, after):
                faults.append(f"{where} --status says a run upgrades, but it ended with {code} at {location}, "
                              f"leaving {described(after)}")
                return faults
            continue
        # The operator must act: a run stops where --status says, changing nothing.
        named = said.named_stop()
        if code == 0:
            faults.append(f"{where} --status says the operator must act, but a run ended "
                          f"\"Updating Complete.\", leaving {described(after)}")
            continue
        if named and (location != named[1] or named[0] not in (None, code)):
            faults.append(f"{where} --status names {named[0] or 'a stop'} at {named[1]}, but a run "
                          f"ended with {code} at {location}")
        elif not named and location:
            faults.append(f"{where} a run stops with {code} at {location}, which --status does not name")
        if after != before:
            faults.append(f"{where} --status says the operator must act, and a run changed the files: "
                          f"{described(after)}")
            continue
        if said.only_looks:
            return faults  # the operator must choose; the records are all there
        printed = said.printed_commands()
        shell = subprocess.run([*as_user(case.uid), "/bin/sh", "-e", "-c", "\n".join(printed)], cwd=case.parent,
                               input=b"y", capture_output=True, timeout=60,
                               env=test_support.shell_environment(commands_folder(case)))
        after, _ = files_with_links(case.path)
        if lost(case, after):
            return faults + [f"{where} the commands {printed!r} lost a record: {described(after)}"]
        if shell.returncode != 0:
            return faults + [f"{where} the commands {printed!r} failed with {shell.returncode}: "
                             f"{shell.stderr.decode(errors='replace')[-300:]!r}"]
    return faults + [f"following --status did not end in {rounds} rounds: {described(files_with_links(case.path)[0])}"]


# ----------------------------------------------------------------------------------------
# Known mismatches, each with the finding it is filed as in the developers' findings. A kill
# case is named by what the kill and the save left; a cause by its name.

# What each finding's faults say, so that a sweep that meets several tells them apart.
FINDING_WORDS = {
    "S13": r"which --status does not name",
}

KNOWN_MISMATCHES = {
}


class Outcomes:
    """The outcome of each case, by its name."""

    def __init__(self):
        self.results = {}

    def record(self, name, faults):
        # Several kills leave the same files: a name's case holds only if all of them do.
        found = self.results.setdefault(name, [])
        found.extend(fault for fault in faults if fault not in found)


def check_outcomes(test, results):
    for name, faults in sorted(results.items()):
        with test.subTest(case=name):
            if name in KNOWN_MISMATCHES:
                continue
            test.assertEqual(faults, [])


def known_case(results_of, name):
    def test(self):
        results = results_of()
        self.assertIn(name, results, "no case of that name was made")
        self.assertEqual(results[name], [])
    test.__doc__ = f"known mismatch ({KNOWN_MISMATCHES[name]}): {name}"
    return unittest.expectedFailure(test)


# ----------------------------------------------------------------------------------------
# The states a kill leaves.

SAVES = ("none", "in place", "renamed over")


def save(directory, how):
    """The application saves after the kill: its newest record (its upgrade where the data file
    holds one already), into DURADUD.DAT or by renaming a file over it. Gives the newest record."""
    data = os.path.join(directory, "DURADUD.DAT")
    current = None
    if os.path.isfile(data):
        with open(data, "rb") as f:
            current = f.read()
    if how == "none":
        return LEGACY
    content = upgraded(SAVED) if holds_upgraded(current) else SAVED
    if how == "in place" and current is not None:
        with open(data, "r+b") as f:
            f.write(content)
    elif how == "renamed over":
        write_files(directory, {"saving.tmp": content})
        os.rename(os.path.join(directory, "saving.tmp"), data)
    else:
        return LEGACY
    return content


PATHS = {"hard link": ((), set()), "rename without replacing": (("-einject=linkat:error=EPERM",), {"linkat"})}


def kill_points(path_rules, injected):
    with tempfile.TemporaryDirectory(prefix="duradud-") as directory:
        fresh(directory)
        code, calls = traced_from_the_prompt(directory, *path_rules)
        assert code == 0, calls
    names = [call[: call.index("(")] for call in calls]
    key_read = next(i for i, call in enumerate(calls) if call.startswith('read(0, "y"'))
    return [(names[i], names[: i + 1].count(names[i])) for i in range(key_read + 1, len(names))
            if names[i] not in injected]


def killed_then_judged(path, kill, how):
    """Kills a run at kill, has the application save as how says, and judges the state left.
    Gives the case's name and its faults."""
    return kill_save_and_judge(fresh, PATHS[path][0], kill, how, path)


def kill_save_and_judge(start, rules, kill, how, label):
    """In a directory made as start makes it, kills a run at kill (on a file system as rules
    make it), has the application save as how says, and judges the state left. Gives the case's
    name (label, the save and what the files hold) and its faults."""
    parent = tempfile.mkdtemp(prefix="duradud-")
    try:
        directory = os.path.join(parent, "data")
        os.mkdir(directory)
        start(directory)
        killed, _ = traced_from_the_prompt(directory, *rules, f"-einject={kill[0]}:signal=KILL:when={kill[1]}")
        if killed == 0:
            return None, []
        newest = save(directory, how)
        left, links = files_with_links(directory)
        name = f"{label}, save {how}: {described(left, links)}"
        prefix = ("/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", *rules) if rules else ()
        return name, judged(Case(parent, "data", newest, prefix=prefix))
    finally:
        shutil.rmtree(parent)


# The states a run killed at one of its calls leaves, one of each kind: the call that makes the
# state, as strace shows it (the kill comes on entry to the call after it), and the rules of a
# file system where that state needs them.
STOPPED = {
    "new file begun": r'openat\(.*"DURADUD\.NEW", [^)]*O_CREAT',
    "backup made": r"linkat\(",
    "exchanged": r"renameat2\(.*RENAME_EXCHANGE",
    "upgraded": r'unlink\("DURADUD\.NEW"\)',
    "name free": r'renameat2\(.*"DURADUD\.DAT", .*"DURADUD\.OLD"',
}
STOPPED_RULES = {"name free": PATHS["rename without replacing"][0]}


def calls_from(start, rules=(), kill=None):
    """A run from the state start leaves (a directory to make it in), killed at kill if given:
    its exit status and its calls from the prompt on, as kill points (name, occurrence)."""
    with tempfile.TemporaryDirectory(prefix="duradud-") as directory:
        start(directory)
        code, calls = traced_from_the_prompt(directory, *rules, *([f"-einject={kill[0]}:signal=KILL:when={kill[1]}"] if kill else []))
    names = [call[: call.index("(")] for call in calls]
    return code, calls, [(name, names[: i + 1].count(name)) for i, name in enumerate(names)]


STOPPED_AT = {}


def stopped_state(kind):
    """Makes, in a directory, the state kind: a fresh legacy file and an older backup, and a run
    killed right after the call that makes the state."""
    rules = STOPPED_RULES.get(kind, ())
    if kind not in STOPPED_AT:
        _, calls, points = calls_from(fresh, rules)
        index = next(i for i, call in enumerate(calls) if re.match(STOPPED[kind], call))
        STOPPED_AT[kind] = points[index + 1]

    def make(directory):
        fresh(directory)
        traced_from_the_prompt(directory, *rules, f"-einject={STOPPED_AT[kind][0]}:signal=KILL:when={STOPPED_AT[kind][1]}")
    return make


def fresh(directory):
    write_files(directory, {"DURADUD.DAT": LEGACY, "DURADUD.OLD": OLDER})


def killed_again_then_judged(kind, kill, how):
    """From the state kind, the next run killed at kill, then the application's save as how says,
    and the state judged. Gives the case's name and its faults."""
    return kill_save_and_judge(stopped_state(kind), STOPPED_RULES.get(kind, ()), kill, how, f"from {kind} killed again")


KILLED_AGAIN_RESULTS = None


def killed_again_results():
    global KILLED_AGAIN_RESULTS
    if KILLED_AGAIN_RESULTS is None:
        outcomes = Outcomes()
        cases = []
        for kind in STOPPED:
            _, calls, points = calls_from(stopped_state(kind), STOPPED_RULES.get(kind, ()))
            key_read = next(i for i, call in enumerate(calls) if call.startswith('read(0, "y"'))
            injected = {"linkat"} if kind in STOPPED_RULES else set()
            cases += [(kind, point, how) for point in points[key_read + 1:] if point[0] not in injected
                      for how in SAVES]
        with ThreadPoolExecutor(max_workers=min(12, os.cpu_count() or 1)) as pool:
            for name, faults in pool.map(lambda case: killed_again_then_judged(*case), cases):
                if name is not None:
                    outcomes.record(name, faults)
        KILLED_AGAIN_RESULTS = outcomes.results
    return KILLED_AGAIN_RESULTS


KILL_RESULTS = None


def kill_results():
    global KILL_RESULTS
    if KILL_RESULTS is None:
        outcomes = Outcomes()
        cases = [(path, kill, how) for path, (rules, injected) in PATHS.items()
                 for kill in kill_points(rules, injected) for how in SAVES]
        with ThreadPoolExecutor(max_workers=min(12, os.cpu_count() or 1)) as pool:
            for name, faults in pool.map(lambda case: killed_then_judged(*case), cases):
                if name is not None:
                    outcomes.record(name, faults)
        KILL_RESULTS = outcomes.results
    return KILL_RESULTS


# ----------------------------------------------------------------------------------------
# Causes in the directory that stop a run. Each stages the directory (given its path) and gives
# who runs there (None: root), the newest record, and the records that must be kept.


def put(directory, name, content, mode=0o644, owner=None):
    path = os.path.join(directory, name)
    write_files(directory, {name: content})
    os.chmod(path, mode)
    if owner is not None:
        os.chown(path, owner, GROUP)


def shared(directory, mode=0o2770):
    """The directory belongs to the owner and is shared with the group."""
    os.chown(directory, OWNER, GROUP)
    os.chmod(directory, mode)


def stopped_run(directory, data=LEGACY):
    """What a run killed once the backup was made leaves."""
    put(directory, "DURADUD.DAT", data)
    os.link(os.path.join(directory, "DURADUD.DAT"), os.path.join(directory, "DURADUD.OLD"))
    put(directory, "DURADUD.NEW", upgraded(data))


def long_length_byte(record):
    # The short text's length byte, at 82, says more than its field of 12 holds.
    return record[:82] + bytes([200]) + record[83:]


def set_time(directory, name, seconds_after_data):
    data = os.stat(os.path.join(directory, "DURADUD.DAT"))
    os.utime(os.path.join(directory, name), ns=(data.st_atime_ns, data.st_mtime_ns + seconds_after_data * 10**9))


def cause_table():
    def read_only_data(d):
        put(d, "DURADUD.DAT", LEGACY, 0o444)
        return None, LEGACY, ()

    def read_only_older_backup(d):
        put(d, "DURADUD.DAT", LEGACY)
        put(d, "DURADUD.OLD", OLDER, 0o444)
        return None, LEGACY, ()

    def read_only_leftover_new(d):
        put(d, "DURADUD.DAT", LEGACY)
        put(d, "DURADUD.NEW", upgraded(LEGACY)[:100], 0o444)
        return None, LEGACY, ()

    def directory_as_new(d):
        put(d, "DURADUD.DAT", LEGACY)
        os.mkdir(os.path.join(d, "DURADUD.NEW"))
        return None, LEGACY, ()

    def directory_as_backup(d):
        put(d, "DURADUD.DAT", LEGACY)
        os.mkdir(os.path.join(d, "DURADUD.OLD"))
        return None, LEGACY, ()

    def fifo_as_backup(d):
        put(d, "DURADUD.DAT", LEGACY)
        os.mkfifo(os.path.join(d, "DURADUD.OLD"))
        return None, LEGACY, ()

    def directory_not_writable(d):
        put(d, "DURADUD.DAT", LEGACY, 0o660, OWNER)
        shared(d, 0o2550)
        return OWNER, LEGACY, ()

    def another_users_data_file(d):
        put(d, "DURADUD.DAT", LEGACY, 0o644, OWNER)
        shared(d)
        return OPERATOR, LEGACY, ()

    def twin_beside_stopped_run(d):
        stopped_run(d)
        put(d, "duradud.dat", OTHER)
        return None, LEGACY, (OTHER,)

    def length_byte_past_its_field(d):
        put(d, "DURADUD.DAT", long_length_byte(LEGACY))
        return None, long_length_byte(LEGACY), ()

    def save_in_the_second_name(d):
        # The application renamed a save over DURADUD.DAT while the run waited at its exchange,
        # and the run was killed as it exchanged the names back.
        put(d, "DURADUD.DAT", upgraded(LEGACY))
        put(d, "DURADUD.OLD", LEGACY)
        put(d, "DURADUD.NEW", SAVED)
        return None, SAVED, ()

    def save_in_the_backup_only(d):
        # An in-place save waiting on the lease, and the run killed as it put the save back.
        put(d, "DURADUD.DAT", upgraded(LEGACY))
        put(d, "DURADUD.OLD", SAVED)
        set_time(d, "DURADUD.OLD", 5)
        return None, SAVED, ()

    def upgraded_then_changed_by_the_application(d):
        # Ordinary use after an upgrade: the application rewrote the second added text.
        put(d, "DURADUD.OLD", LEGACY)
        put(d, "DURADUD.DAT", upgraded(LEGACY)[:6234] + counted(b"SITE7.ASW", 12))
        set_time(d, "DURADUD.DAT", 5)
        return None, upgraded(LEGACY)[:6234] + counted(b"SITE7.ASW", 12), ()

    def data_file_linked_elsewhere(d):
        # A second name of the data file outside the three names: a backup tool's hard link.
        put(d, "DURADUD.DAT", LEGACY)
        os.link(os.path.join(d, "DURADUD.DAT"), os.path.join(d, "copy.dat"))
        return None, LEGACY, ()

    def empty_data_file(d):
        put(d, "DURADUD.DAT", b"")
        put(d, "DURADUD.OLD", LEGACY)
        return None, LEGACY, ()

    def read_only_data_file_of_a_stopped_run(d):
        stopped_run(d)
        os.chmod(os.path.join(d, "DURADUD.DAT"), 0o444)
        return None, LEGACY, ()

    def read_only_new_file_of_a_stopped_run(d):
        stopped_run(d)
        os.chmod(os.path.join(d, "DURADUD.NEW"), 0o444)
        return None, LEGACY, ()

    def stopped_run_in_a_directory_not_writable(d):
        stopped_run(d)
        for name in ("DURADUD.DAT", "DURADUD.NEW"):
            os.chown(os.path.join(d, name), OWNER, GROUP)
            os.chmod(os.path.join(d, name), 0o660)
        shared(d, 0o2550)
        return OWNER, LEGACY, ()

    def link_as_new(d):
        put(d, "DURADUD.DAT", LEGACY)
        os.symlink("/nowhere/precious", os.path.join(d, "DURADUD.NEW"))
        return None, LEGACY, ()

    def directory_as_data_file(d):
        os.mkdir(os.path.join(d, "DURADUD.DAT"))
        put(d, "DURADUD.OLD", LEGACY)
        return None, LEGACY, ()

    def another_users_leftover_new_in_a_sticky_directory(d):
        # The owner's data file in root's directory, where only an entry's owner may delete it.
        put(d, "DURADUD.DAT", LEGACY, 0o660, OWNER)
        put(d, "DURADUD.NEW", b"", 0o600, OPERATOR)
        os.chown(d, 0, GROUP)
        os.chmod(d, 0o3770)
        return OWNER, LEGACY, ()

    def another_users_older_backup_in_a_sticky_directory(d):
        put(d, "DURADUD.DAT", LEGACY, 0o660, OWNER)
        put(d, "DURADUD.OLD", OLDER, 0o660, OPERATOR)
        os.chown(d, 0, GROUP)
        os.chmod(d, 0o3770)
        return OWNER, LEGACY, (OLDER,)

    def immutable_older_backup(d):
        put(d, "DURADUD.DAT", LEGACY)
        put(d, "DURADUD.OLD", OLDER)
        subprocess.run(["chattr", "+i", os.path.join(d, "DURADUD.OLD")], check=True)
        return None, LEGACY, (OLDER,)

    def append_only_data_file(d):
        put(d, "DURADUD.DAT", LEGACY)
        subprocess.run(["chattr", "+a", os.path.join(d, "DURADUD.DAT")], check=True)
        return None, LEGACY, ()

    def read_only_file_system(d):
        put(d, "DURADUD.DAT", LEGACY)
        subprocess.run(["mount", "--bind", d, d], check=True)
        subprocess.run(["mount", "-o", "remount,bind,ro", d], check=True)
        return None, LEGACY, ()

    def data_file_the_user_may_not_read(d):
        put(d, "DURADUD.DAT", LEGACY, 0o220, OWNER)
        shared(d)
        return OWNER, LEGACY, ()

    def older_backup_the_user_may_not_read(d):
        put(d, "DURADUD.DAT", LEGACY, 0o660, OWNER)
        put(d, "DURADUD.OLD", OLDER, 0o200, OWNER)
        shared(d)
        return OWNER, LEGACY, (OLDER,)

    def leftover_new_the_user_may_not_read(d):
        put(d, "DURADUD.DAT", LEGACY, 0o660, OWNER)
        put(d, "DURADUD.NEW", upgraded(LEGACY)[:100], 0o200, OWNER)
        shared(d)
        return OWNER, LEGACY, ()

    def exchanged_with_a_read_only_legacy_file(d):
        # A run killed once the names were exchanged, and the legacy file marked read-only since.
        put(d, "DURADUD.DAT", upgraded(LEGACY))
        put(d, "DURADUD.OLD", LEGACY, 0o444)
        os.link(os.path.join(d, "DURADUD.OLD"), os.path.join(d, "DURADUD.NEW"))
        return None, LEGACY, ()

    return [read_only_data, read_only_older_backup, read_only_leftover_new, directory_as_new,
            directory_as_backup, fifo_as_backup, directory_not_writable, another_users_data_file,
            twin_beside_stopped_run, length_byte_past_its_field, save_in_the_second_name, save_in_the_backup_only,
            upgraded_then_changed_by_the_application, data_file_linked_elsewhere, empty_data_file,
            read_only_data_file_of_a_stopped_run, read_only_new_file_of_a_stopped_run,
            stopped_run_in_a_directory_not_writable, link_as_new, directory_as_data_file,
            another_users_leftover_new_in_a_sticky_directory, another_users_older_backup_in_a_sticky_directory,
            immutable_older_backup, append_only_data_file, read_only_file_system, data_file_the_user_may_not_read,
            older_backup_the_user_may_not_read, leftover_new_the_user_may_not_read,
            exchanged_with_a_read_only_legacy_file]


def cause_name(make):
    return make.__name__.replace("_", " ")


def cause_judged(make):
    parent = tempfile.mkdtemp(prefix="duradud-")
    try:
        os.chmod(parent, 0o755)
        directory = os.path.join(parent, "data")
        os.mkdir(directory)
        uid, newest, kept = make(directory)
        # duradud-show and --status read the data file's record alike.
        shown = subprocess.run([SHOW, "--json", "DURADUD.DAT"], cwd=directory, capture_output=True, timeout=30)
        faults = classified_alike(directory, shown)
        return faults + judged(Case(parent, "data", newest, uid=uid, kept=kept))
    finally:
        subprocess.run(["umount", os.path.join(parent, "data")], capture_output=True, check=False)
        subprocess.run(["chattr", "-R", "-i", "-a", parent], capture_output=True, check=False)
        subprocess.run(["chmod", "-R", "u+w", parent], check=False)
        shutil.rmtree(parent)


def classified_alike(directory, shown):
    try:
        layout = json.loads(shown.stdout).get("layout")
    except ValueError:
        layout = None
    said = subprocess.run([SHOW, "--status", "--json"], cwd=directory, capture_output=True, timeout=30)
    files = {f["name"].upper(): f["holds"] for f in json.loads(said.stdout).get("files", [])}
    holds = files.get("DURADUD.DAT")
    if holds in ("legacy", "upgraded") and layout != holds:
        return [f"--status says DURADUD.DAT holds {holds}, duradud-show says {layout or 'neither'}"]
    return []


CAUSE_RESULTS = None


def cause_results():
    global CAUSE_RESULTS
    if CAUSE_RESULTS is None:
        table = cause_table()
        with ThreadPoolExecutor(max_workers=8) as pool:
            CAUSE_RESULTS = dict(zip(map(cause_name, table), pool.map(cause_judged, table)))
    return CAUSE_RESULTS


@unittest.skipUnless(os.geteuid() == 0, "running as the owner and as another user needs root")
class Causes(unittest.TestCase):
    def test_status_says_what_a_run_does_for_each_cause(self):
        check_outcomes(self, cause_results())


class Killed(unittest.TestCase):
    def test_status_says_what_a_run_does_after_a_kill_at_every_call(self):
        results = kill_results()
        kinds = {name.split(": ")[0] for name in results}
        self.assertEqual(kinds, {f"{path}, save {how}" for path in PATHS for how in SAVES})
        check_outcomes(self, results)

    def test_status_says_what_a_run_does_after_a_kill_at_every_call_of_the_run_after_a_kill(self):
        # The next run meets every state this one leaves: from each kind of stopped state, the
        # run that finishes it is killed at each of its calls in turn.
        results = killed_again_results()
        kinds = {name.split(" killed again")[0] for name in results}
        self.assertEqual(kinds, {f"from {kind}" for kind in STOPPED})
        check_outcomes(self, results)


def _add_known_cases():
    causes = {cause_name(make) for make in cause_table()}
    # The held-run sweeps (held_run_test.py) list theirs here too, by finding.
    for index, name in enumerate(sorted(n for n in KNOWN_MISMATCHES if n in causes or n.startswith(tuple(PATHS))
                                        or " killed again, " in n)):
        owner, results_of = ((Causes, cause_results) if name in causes else (Killed, killed_again_results)
                             if " killed again, " in name else (Killed, kill_results))
        setattr(owner, f"test_known_mismatch_{index:02d}", known_case(results_of, name))


_add_known_cases()


if __name__ == "__main__":
    SHOW = test_support.runnable_by_everyone(os.path.abspath(sys.argv.pop(1)))
    if sys.argv[2:3] == ["--cases"]:
        # Every case, and what went wrong in it: judge_property_test.py SHOW UPGRADE --cases causes|kills|kills-again
        test_support.PROGRAM = test_support.runnable_by_everyone(os.path.abspath(sys.argv[1]))
        which = {"causes": cause_results, "kills": kill_results, "kills-again": killed_again_results}[sys.argv[3]]
        for name, faults in sorted(which().items()):
            print(("FAIL " if faults else "ok   ") + name + "".join("\n      " + fault for fault in faults))
    else:
        test_support.main()
