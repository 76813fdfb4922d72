"""The way back, duradud-upgrade --undo, held at every system call after the key while the
application saves (in place, or by renaming a new file over DURADUD.DAT, as the files' owner or
as a user of their group, whose run gets no lease), or while a backup tool only reads; then let
go on. From an upgraded directory the application has saved into since the upgrade, on a file
system that exchanges names, on one that cannot (NFS) and on one without hard links either; and
from each state a way back killed on one of them leaves (undo-exchanged, undo-linked,
undo-name-free). What the application saves is an upgraded record: it is the new version,
running on DURADUD.DAT.

Whatever the moment: no save is lost, and the legacy record keeps a name unless the save itself
replaced DURADUD.DAT once the legacy file had that name (then the save is DURADUD.DAT); "Undo
Complete." is said only where DURADUD.DAT is the legacy record and DURADUD.UPG the newest
upgraded one, but where the save came after the run's last look at the files; any other end is
one the manual's recovery table explains. Then what duradud-show --status --json says the way
back does is what duradud-upgrade --undo, or the commands it prints, do, and they lose nothing.

The run, the application and the reader come from held_run_test.py; the upgraded directory and
the stopped states' names from undo_test.py. Cases that still fail are listed in KNOWN_FAULTS.

Usage: undo_held_test.py PATH-TO-duradud-show PATH-TO-duradud-upgrade [unittest arguments]"""

import os
import re
import subprocess
import sys
import unittest
from concurrent.futures import ThreadPoolExecutor

import held_run_test as held
import judge_property_test as judge
import test_support
import undo_test as undo
from judge_property_test import files_with_links
from test_support import DATA_SIZE, LEGACY_SIZE

LEGACY, CHANGED, SAVE = undo.LEGACY, undo.CHANGED, undo.SAVE
OWNER, OPERATOR = held.OWNER, held.OPERATOR

FRESH = "an upgraded directory, saved into since the upgrade"
WITHOUT_EXCHANGE = "an upgraded directory where names cannot be exchanged, saved into since the upgrade"
WITHOUT_LINKS = "an upgraded directory without hard links or the exchange, saved into since the upgrade"
# The rules of a file system as strace makes it. Where names cannot be exchanged (NFS),
# DURADUD.UPG is made a second name of the upgraded file, and DURADUD.OLD replaces the name
# DURADUD.DAT; where there are no hard links either (FAT, a FUSE file system), DURADUD.DAT is
# renamed to DURADUD.UPG, and DURADUD.OLD takes the free name.
RULES = {WITHOUT_EXCHANGE: ("-einject=renameat2:error=EINVAL",),
         WITHOUT_LINKS: ("-einject=renameat2:error=EINVAL", "-einject=linkat:error=EPERM")}
# The calls after which a way back killed at its next call leaves each stopped state, and the
# start it is killed from: the way back that finishes it runs on the same file system.
STOPPED = {
    "undo-linked": (r'linkat\(.*"DURADUD\.UPG"', WITHOUT_EXCHANGE),
    "undo-name-free": (r'rename\w*\(.*"DURADUD\.DAT", .*"DURADUD\.UPG"', WITHOUT_LINKS),
    "undo-exchanged": (r"renameat2\(.*RENAME_EXCHANGE", FRESH),
}

# (what the application does, who runs the way back, who the application is): every one from
# the upgraded directory; from a stopped state, the saves that meet a run with a lease and one
# without, and a reader that keeps the data file open.
CASES = [(action, runner, actor) for action, runner, actor, _ in held.CASES]
OTHER_FILE_SYSTEMS = [case for case in CASES if case[0] in ("in place", "by renaming") and "group user" not in case[2]]
FROM_STOPPED = [("in place", "the owner's run", "the owner"), ("in place", "a group user's run", "the owner"),
                ("by renaming", "the owner's run", "the owner"), ("by renaming", "a group user's run", "the owner"),
                ("reading, kept open", "the owner's run", "root")]

WAY_BACK_NAMES = ("DURADUD.DAT", "DURADUD.NEW", "DURADUD.OLD", "DURADUD.UPG")

KILL_POINTS = {}


def rules_of(start):
    return RULES.get(STOPPED[start][1] if start in STOPPED else start, ())


def kill_point(runner, stopped):
    """The call (name, occurrence from the prompt on) on whose entry a way back of runner's is
    killed to leave the state stopped."""
    if (runner, stopped) not in KILL_POINTS:
        pattern, start = STOPPED[stopped]
        points, calls, _ = reference_run(runner, start)
        index = next((i for i, call in enumerate(calls) if re.match(pattern, call)), None)
        if index is None:
            raise AssertionError(f"no call matches {pattern}:\n" + "\n".join(calls))
        KILL_POINTS[runner, stopped] = points[index + 1]
    return KILL_POINTS[runner, stopped]


def directory_at(start, runner):
    """An upgraded directory of the owner's, shared with the group, its DURADUD.DAT saved into
    since the upgrade; from a stopped state, as a way back of runner's killed there leaves it."""
    d = undo.DataDirectory(CHANGED, OWNER)
    if start in STOPPED:
        try:
            held.HeldRun(d, runner, kill_point(runner, start), signal="KILL", rules=rules_of(start),
                         arguments=undo.UNDO).finish()
            if undo.state_by_the_design(d.path) != start:
                raise AssertionError(f"killed at {kill_point(runner, start)}, the way back left "
                                     f"{judge.described(*files_with_links(d.path))}")
        except BaseException:
            d.close()
            raise
    return d


REFERENCE = {}
# A save in place changes the legacy file's bytes, which the run last reads whole; a save by
# renaming, the entry DURADUD.DAT, which it last looks up. A save after that look comes after
# the way back as far as the run can tell.
LAST_LOOKS = {"in place": rf"p?read(64)?\(\d+, .*, {LEGACY_SIZE}(, 0)?\) = {LEGACY_SIZE}$",
              "by renaming": r'newfstatat\(AT_FDCWD, "DURADUD\.DAT", \{'}


def reference_run(runner, start):
    """The calls of one way back of runner's from start, from the key read on but the exit and the
    calls the file system's rules fail, each as (name, occurrence from the prompt on); the calls
    as strace shows them; and, for each action, the index of the run's last look at what the
    action changes (LAST_LOOKS), or at the files."""
    if (runner, start) not in REFERENCE:
        d = directory_at(start, runner)
        try:
            run = held.HeldRun(d, runner, rules=rules_of(start), arguments=undo.UNDO)
            screen, status, _ = run.finish()
            calls = run.calls()
        finally:
            d.close()
        if (screen, status) != (undo.UNDO_PROMPT + b"Y" + undo.UNDONE, 0):
            raise AssertionError(f"the way back from {start} ended with {status}: {screen!r}")
        names = [re.match(r"\w+", call).group() for call in calls]
        points = [(name, names[: i + 1].count(name)) for i, name in enumerate(names)]
        key_read = next(i for i, call in enumerate(calls) if re.match(r'read\(\d+, "y", 1\)', call))
        injected = {rule.split("=")[1].split(":")[0] for rule in rules_of(start)}
        last_line = held.last_look(calls, "Undo Complete")
        kept = [i for i in range(key_read, len(calls) - 1) if names[i] not in injected]
        looks = {action: max(i for i in range(last_line + 1) if re.match(pattern, calls[i]))
                 for action, pattern in LAST_LOOKS.items()}
        REFERENCE[runner, start] = ([points[i] for i in kept], [calls[i] for i in kept],
                                    {action: sum(1 for i in kept if i < look)
                                     for action, look in {**looks, None: last_line}.items()})
    return REFERENCE[runner, start]


def ending(screen, status, stdout):
    """How a way back ended, in words, where the manual explains it; else None."""
    return held.ending(screen, status, stdout, prompt=undo.UNDO_PROMPT, complete=undo.UNDONE)


def records_kept(action, at_hold):
    """The records that must keep a name, given the action and what DURADUD.DAT was while the
    run was held (its record and how many names its file had, or None): a save in place
    replaces the record of the file it writes, and a save by renaming the one whose last name
    was DURADUD.DAT; the application's own doing, never the run's."""
    kept = {"the legacy record": LEGACY, "the upgraded record, as saved since the upgrade": CHANGED}
    if action.startswith("reading"):
        return kept
    if at_hold is not None and (action == "in place" or at_hold[1] == 1):
        for name in [n for n, record in kept.items() if record == at_hold[0]]:
            del kept[name]
    kept["the save"] = SAVE
    return kept


def lost(directory, kept):
    """Which record of kept no file holds (a save in place over the longer legacy record leaves
    its end), in words; None where each is there. A way back that stops before it changes
    anything leaves the upgraded file DURADUD.OLD where a stopped one left it so; only "Undo
    Complete." says it is DURADUD.UPG."""
    files, links = files_with_links(directory)
    contents = [c for c in files.values() if isinstance(c, bytes)]
    for name, record in kept.items():
        if not any(c == record or (len(c) == LEGACY_SIZE and c[:DATA_SIZE] == record) for c in contents):
            return f"{name} is lost: {judge.described(files, links)}"
    return None


def newest_upgraded(action, files):
    """The upgraded record the way back must keep as DURADUD.UPG: the save, where it is a file's
    whole record (not a save over the legacy record), else the upgraded record as it was."""
    saved = not action.startswith("reading") and SAVE in files.values()
    return SAVE if saved else CHANGED


def undone_wrongly(d, action, late):
    """What is wrong with the files of d that a way back said "Undo Complete." of; None if
    nothing. late: the application saved after the run's last look, into the legacy file then
    DURADUD.DAT."""
    # Other names are the operator's, made by the commands --status printed.
    files = {name: content for name, content in files_with_links(d.path)[0].items() if name in WAY_BACK_NAMES}
    if files == {"DURADUD.DAT": LEGACY, "DURADUD.UPG": newest_upgraded(action, files)}:
        # The legacy file itself, renamed, never a copy.
        if undo.identity(d.file("DURADUD.DAT"))[:2] != d.legacy_id[:2]:
            return "Undo Complete., but DURADUD.DAT is another file than the legacy one"
        return None
    after_a_late_save = {"in place": SAVE + LEGACY[DATA_SIZE:], "by renaming": SAVE}.get(action)
    if late and files == {"DURADUD.DAT": after_a_late_save, "DURADUD.UPG": CHANGED}:
        return None  # the save, made once the way back was done, is DURADUD.DAT
    return f"Undo Complete., but the files hold {judge.described(files)}"


def followed(d, action, kept, runner, rules):
    """What duradud-show --status --json says the way back does now, and then duradud-upgrade
    --undo (or the commands --status prints for it): what is wrong, in words."""
    said = judge.status(d.root, "data", runner)
    before = undo.files_and_identities(d.path)
    way_back = said.shown.get("undo")
    where = f"[--status: {said.state}, {judge.described(before[0], before[1])}]"
    if not isinstance(way_back, dict):
        return [f"{where} --status --json tells no way back: {said.shown}"]
    # Where the files are one of the way back's states, --status names that one.
    design = undo.state_by_the_design(d.path)
    if design and said.state != design:
        return [f"{where} the files are {design}"]
    commands = way_back.get("commands") or []
    if way_back.get("stop") and any(c.startswith("duradud-upgrade") for c in commands):
        # It names what removes the cause; those commands, as printed, then go back.
        folder = judge.commands_folder(judge.Case(d.root, "data", SAVE, prefix=undo.strace_rules(rules)))
        shell = subprocess.run([*held.as_user(runner), "/bin/sh", "-e", "-c", "\n".join(commands)], cwd=d.path,
                               input=b"y", capture_output=True, timeout=60,
                               env=test_support.shell_environment(folder))
        if lost(d.path, kept):
            return [f"{where} the commands {commands!r} ended with {shell.returncode}: "
                    f"{lost(d.path, kept)}"]
        if shell.returncode != 0:
            return [f"{where} the commands {commands!r} failed with {shell.returncode}: {shell.stderr[-300:]!r}"]
        if b"Undo Complete." in shell.stderr and undone_wrongly(d, action, False):
            return [f"{where} the commands {commands!r}: {undone_wrongly(d, action, False)}"]
        return []
    result = test_support.run_on_terminal(d.path, arguments=undo.UNDO, timeout=60,
                                          prefix=(*undo.strace_rules(rules), *held.as_user(runner)))
    code, location = undo.ended_with(result)
    files, links = files_with_links(d.path)
    if lost(d.path, kept):
        return [f"{where} the way back again ended with {code} at {location}: {lost(d.path, kept)}"]
    if way_back.get("stop") is None:
        if (result.screen, result.status) != (undo.UNDO_PROMPT + b"Y" + undo.UNDONE, 0):
            return [f"{where} --status says the way back goes on ({way_back.get('run')}), but it ended with "
                    f"{code} at {location}, leaving {judge.described(files, links)}"]
        wrong = undone_wrongly(d, action, False)
        return [f"{where} the way back again: {wrong}"] if wrong else []
    if (code, location) != (way_back.get("exit_status"), way_back["stop"]):
        return [f"{where} --status says the way back stops with {way_back.get('exit_status')} at "
                f"{way_back['stop']}, but it ended with {code} at {location}"]
    if undo.files_and_identities(d.path) != before:
        return [f"{where} the way back stopped as --status says, and changed the files: "
                f"{judge.described(files, links)}"]
    return []


class Outcome:
    def __init__(self, held_at, faults, ended):
        self.held_at, self.faults, self.ended = held_at, faults, ended


def held_while_the_application_acts(start, action, runner, actor, point, late):
    """A way back of runner's from start held right after point while the application, as
    actor, does action; let go on; then --status followed. late: point is the run's last look
    at the files, or after it."""
    d = directory_at(start, held.USERS[runner])
    try:
        claimed = d.file({"undo-name-free": "DURADUD.UPG", "undo-exchanged": "DURADUD.OLD"}.get(start, "DURADUD.DAT"))
        inode = os.stat(claimed).st_ino
        at_hold = []

        def act():
            # What DURADUD.DAT is while the run is held, then the application.
            with test_support.FILES_OR_START:
                if os.path.exists(d.file("DURADUD.DAT")):
                    with open(d.file("DURADUD.DAT"), "rb") as f:
                        at_hold.append((f.read(), os.fstat(f.fileno()).st_nlink))
            return held.application_acting(action, d, held.USERS[actor], inode)

        held_at, (screen, status, stdout) = held.held_and_let_go(
            held.HeldRun(d, held.USERS[runner], point, rules=rules_of(start), arguments=undo.UNDO), act)
        ended = ending(screen, status, stdout)
        if held_at is None:
            return Outcome(None, ["the run ended before it was held"], ended)
        files, links = files_with_links(d.path)
        kept = records_kept(action, at_hold[0] if at_hold else None)
        if lost(d.path, kept):
            return Outcome(held_at, [f"the way back ended with {status} {stdout!r}: {lost(d.path, kept)}"], ended)
        if ended is None:
            return Outcome(held_at, [f"the way back ended as the manual does not explain: {status}, {stdout!r}, "
                                     f"screen {screen[len(undo.UNDO_PROMPT):]!r}"], ended)
        faults = []
        if "the legacy record" not in kept and LEGACY not in files.values() and files.get("DURADUD.DAT") not in (
                SAVE, SAVE + LEGACY[DATA_SIZE:]):
            # The save replaced the legacy file's record or its last name: then it is DURADUD.DAT.
            faults.append(f"the save replaced the legacy record, but is not DURADUD.DAT: "
                          f"{judge.described(files, links)}")
        if action.startswith("reading") and ended != "upgraded":
            faults.append(f"a reader made the way back end with {ended}, leaving {judge.described(files, links)}")
        if ended == "upgraded" and undone_wrongly(d, action, late):
            faults.append(undone_wrongly(d, action, late))
        faults += followed(d, action, kept, held.USERS[runner], rules_of(start))
        return Outcome(held_at, faults, ended)
    finally:
        d.close()


def held_at_the_call(start, action, runner, actor, point, call, late):
    """The case, made again (twice at the most) where the hold came by other calls than the
    reference run made and so missed the call it was meant for."""
    for _ in range(3):
        outcome = held_while_the_application_acts(start, action, runner, actor, point, late)
        if held.shape(outcome.held_at) == held.shape(call):
            break
    return outcome


def sweep_name(start, action, runner, actor):
    return f"from {start}, {action}, {runner}, {actor}"


RESULTS = {}


def sweep(start, action, runner, actor):
    """For each call of the way back: the call, the call it was held at, how it ended, and what
    is wrong."""
    key = (start, action, runner, actor)
    if key not in RESULTS:
        points, calls, last_looks = reference_run(held.USERS[runner], start)
        last_look = last_looks.get(action, last_looks[None])
        workers = max(2, min(12, len(os.sched_getaffinity(0)) - 2))
        with ThreadPoolExecutor(workers) as pool:
            outcomes = list(pool.map(lambda i: held_at_the_call(start, action, runner, actor, points[i], calls[i],
                                                                i >= last_look), range(len(points))))
        RESULTS[key] = [(call, o.held_at, o.ended or "unexplained", o.faults) for call, o in zip(calls, outcomes)]
    return RESULTS[key]


def renaming_saves(*starts):
    return [sweep_name(start, "by renaming", runner, "the owner") for start in starts
            for runner in ("the owner's run", "a group user's run")]


# Faults still met, each by its finding: why it is left, the call the run is held after and the
# words of the fault, and the sweeps that meet it. Each is an expected failure of its own, and
# an unexpected success, which fails the suite, once it holds.
KNOWN_FAULTS = {
    "H2": ("where names cannot be exchanged, the legacy file replaces the name DURADUD.DAT: no call replaces a name "
           "only while it is still the upgraded file's, and a save renamed over it after the look is replaced",
           r'newfstatat\(\d+, ""', r"the save is lost", renaming_saves(WITHOUT_EXCHANGE, "undo-linked")),
    "H4": ("without hard links or renameat2's flags, a rename that must not replace is a look, then rename(), as "
           "in the upgrade: a save made at the free name DURADUD.DAT after the look is replaced",
           r'newfstatat\(AT_FDCWD, "DURADUD\.DAT", .*ENOENT', r"the save is lost",
           [sweep_name(start, action, runner, "the owner") for start in (WITHOUT_LINKS, "undo-name-free")
            for action in ("in place", "by renaming") for runner in ("the owner's run", "a group user's run")]),
}


def known_here(name):
    """The known faults a sweep meets: (finding, the call held after, the fault's words)."""
    return [(finding, call, words) for finding, (_, call, words, sweeps) in KNOWN_FAULTS.items() if name in sweeps]


def is_known(name, call, fault):
    return any(re.match(held_after, call) and re.search(words, fault) for _, held_after, words in known_here(name))


@unittest.skipUnless(os.geteuid() == 0, "running as the owner and as another user needs root")
class HeldWayBack(unittest.TestCase):
    def check(self, start, action, runner, actor):
        name = sweep_name(start, action, runner, actor)
        results = sweep(start, action, runner, actor)
        self.assertGreater(len(results), 15, "fewer calls than the way back's steps make")
        tally = {}
        for call, held_at, ended, faults in results:
            with self.subTest(held_after=call):
                self.assertEqual(held.shape(held_at), held.shape(call))
                self.assertEqual([f for f in faults if not is_known(name, call, f)], [])
            tally[ended] = tally.get(ended, 0) + 1
        print(f"\n{name}: {len(results)} calls: " + ", ".join(f"{n} x {e}" for e, n in sorted(tally.items())))


def sweep_test(start, action, runner, actor):
    def test(self):
        self.check(start, action, runner, actor)
    test.__doc__ = sweep_name(start, action, runner, actor)
    return test


def known_fault_test(finding, case):
    def test(self):
        _, held_after, words, _ = KNOWN_FAULTS[finding]
        self.assertEqual([(call, f) for call, _, _, faults in sweep(*case) for f in faults
                          if re.match(held_after, call) and re.search(words, f)], [])
    test.__doc__ = f"known fault {finding} ({KNOWN_FAULTS[finding][0]}): {sweep_name(*case)}"
    return unittest.expectedFailure(test)


SWEEPS = [(FRESH, CASES), (WITHOUT_EXCHANGE, OTHER_FILE_SYSTEMS), (WITHOUT_LINKS, OTHER_FILE_SYSTEMS),
          *((stopped, FROM_STOPPED) for stopped in STOPPED)]
for _start, _cases in SWEEPS:
    for _case in _cases:
        _name = re.sub(r"\W+", "_", f"test_{sweep_name(_start, *_case)}")
        setattr(HeldWayBack, _name, sweep_test(_start, *_case))
        for _finding, _, _ in known_here(sweep_name(_start, *_case)):
            setattr(HeldWayBack, f"{_name}_known_{_finding}", known_fault_test(_finding, (_start, *_case)))


# Each listed sweep is one of the table's.
assert {n for *_, sweeps in KNOWN_FAULTS.values() for n in sweeps} <= {
    sweep_name(start, *case) for start, cases in SWEEPS for case in cases}


if __name__ == "__main__":
    judge.SHOW = test_support.runnable_by_everyone(os.path.abspath(sys.argv.pop(1)))
    test_support.main()
