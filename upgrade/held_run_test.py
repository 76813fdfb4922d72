"""A run held at every system call after the key while the application saves its data, in place
or by renaming a new file over its own, as the data file's owner or as another user of its
group, or while a backup tool only reads it; then let go on. Whatever the moment, no save is
lost, "Updating Complete." is said only of the upgrade of the newest record, any other end is
one the recovery table of the manual explains, and a run again, once the application is done,
upgrades the newest save and leaves nothing stale.

The same from each kind of state a run killed at one of its calls leaves (STOPPED), with saves
in place and by renaming, the owner's run and a group user's: there, what duradud-show --status
then says is followed as judge_property_test.py does, and must be what the runs do. And runs
held at named calls while a neighbour deletes DURADUD.OLD or the application saves, some then
killed at a later call (NAMED_CASES). Cases that still fail are listed, by finding, in
judge_property_test.KNOWN_MISMATCHES.

Usage: held_run_test.py PATH-TO-duradud-show PATH-TO-duradud-upgrade [unittest arguments]"""

import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

import judge_property_test as judge
import test_support
from concurrency_test import lease_breaking
from test_support import COMPLETE, ENDED, PROMPT, legacy_file, report, snapshot, upgraded

LEGACY = legacy_file(1)
SAVED = legacy_file(2)  # the application's newer record
MANUAL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "docs", "manual.md")

# Users by number, so that no account is made on the machine: the application's user, who
# owns the data file, and an operator who shares its group. A run by a user who does not own
# the data file is granted no lease on it.
OWNER, OPERATOR, GROUP = 61001, 61002, 61000

# What the application does while the run is held, as a program of its own: in place (open
# the data file, write the newer record, close), by renaming a file written beside it over
# it, or, as a backup tool does, only reading it, and perhaps keeping it open to the run's end
# (until its standard input closes). It says "done" once it is.
APPLICATION = r"""
import os, sys
action, record = sys.argv[1], open(sys.argv[2], "rb").read()
os.umask(0o007)  # the data directory is shared with the group
if action == "in place":
    d = os.open("DURADUD.DAT", os.O_WRONLY | os.O_CREAT, 0o660)
    os.write(d, record)
    os.close(d)
elif action == "by renaming":
    d = os.open("DURADUD.TMP", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o660)
    os.write(d, record)
    os.fsync(d)
    os.close(d)
    os.rename("DURADUD.TMP", "DURADUD.DAT")
else:
    d = os.open("DURADUD.DAT", os.O_RDONLY)
    while os.read(d, 65536):
        pass
    if action == "reading, kept open":
        print("done", flush=True)
        sys.stdin.read()
    os.close(d)
print("done", flush=True)
"""

# Who runs the upgrade, and who the application (or the reader) is.
USERS = {
    "the owner's run": OWNER,
    "a group user's run": OPERATOR,
    "the owner": OWNER,
    "a group user": OPERATOR,
    "root": 0,
}

# (what the application does, who runs the upgrade, who the application is), and the reason
# where a fault is known and left for now.
CASES = [
    ("in place", "the owner's run", "the owner", None),
    ("in place", "the owner's run", "a group user", None),
    ("in place", "a group user's run", "the owner", None),
    ("by renaming", "the owner's run", "the owner", None),
    ("by renaming", "the owner's run", "a group user", None),
    ("by renaming", "a group user's run", "the owner", None),
    ("reading", "the owner's run", "root", None),
    ("reading", "a group user's run", "root", None),
    ("reading, kept open", "the owner's run", "root", None),
    ("reading, kept open", "a group user's run", "root", None),
]


def explained_locations():
    """The locations of the manual's recovery table, as a test of a report's location."""
    with open(MANUAL) as f:
        text = f.read()
    table = text[text.index("## Recovery by hand"):]
    rows = [line.split("|")[1] for line in table.splitlines() if line.startswith("| ")][1:]
    codes, groups, spans = set(), set(), []
    for row in rows:
        codes |= set(re.findall(r"`([0-9A-F]{4}:[0-9A-F]{4})`", row))
        for first, last in re.findall(r"`([0-9A-F]{4})` to `([0-9A-F]{4})`", row):
            spans.append((int(first, 16), int(last, 16)))
        for group, first, last in re.findall(r"`([0-9A-F]{4}):([0-9A-F]{4})` to `\1:([0-9A-F]{4})`", row):
            codes |= {f"{group}:{number:04X}" for number in range(int(first, 16), int(last, 16) + 1)}
        for before in re.findall(r"before `([0-9A-F]{4})`", row):
            spans.append((0, int(before, 16) - 1))
        groups |= set(re.findall(r"`([0-9A-F]{4})`(?! to)", row))
    def explained(location):
        group = location.split(":")[0]
        return (location in codes or group in groups
                or any(first <= int(group, 16) <= last for first, last in spans))
    return explained


def exit_statuses():
    """The statuses the manual's exit status table lists."""
    with open(MANUAL) as f:
        text = f.read()
    table = text[text.index("## Exit status"):text.index("## Failure report")]
    return {int(number) for number in re.findall(r"\b\d+\b", table.split("|---|---|")[1])}


class Directory:
    """A fresh data directory of the owner's, shared with its group, holding the legacy
    DURADUD.DAT; beside it room for the trace log, the record to save and the report."""

    def __init__(self, stopped=None, runner=None):
        self.root = tempfile.mkdtemp(prefix="duradud-")
        os.chmod(self.root, 0o755)
        self.path = os.path.join(self.root, "data")
        os.mkdir(self.path)
        test_support.write_files(self.path, {"DURADUD.DAT": LEGACY})
        os.chown(self.path, OWNER, GROUP)
        os.chmod(self.path, 0o2770)
        data_file = os.path.join(self.path, "DURADUD.DAT")
        os.chown(data_file, OWNER, GROUP)
        os.chmod(data_file, 0o660)
        self.record = os.path.join(self.root, "record")
        test_support.write_files(self.root, {"record": SAVED})
        if stopped:
            # The state a run of runner's left, killed right after the call that makes it.
            point, rules, files = STOPPED[stopped], STOPPED_RULES.get(stopped, ()), STOPPED_FILES[stopped]
            HeldRun(self, runner, stopped_at(runner, stopped), signal="KILL", rules=rules).finish()
            left = snapshot(self.path)
            if left != files:
                raise AssertionError(f"killed after {point}, the run left {described(left)}")

    def close(self):
        shutil.rmtree(self.root)


def as_user(uid):
    return ("/usr/bin/setpriv", f"--reuid={uid}", f"--regid={GROUP}", "--clear-groups")


class HeldRun:
    """A run on a pseudo-terminal of its own, as user uid, with strace attached at its prompt
    and "y" typed then. Given held_after (name, occurrence), strace stops the run right after
    that call (or sends it signal there); without, it logs every call. rules: more of strace's;
    arguments: the program's."""

    def __init__(self, directory, uid, held_after=None, signal="STOP", rules=(), arguments=()):
        self.log = os.path.join(directory.root, "calls")
        self.report = os.path.join(directory.root, "report")
        self.screen = b""
        self.tracer = None
        self.master, slave = os.openpty()
        with test_support.FILES_OR_START:
            exec_awaited, exec_made = os.pipe()
            self.pid = os.fork()
            if self.pid == 0:
                test_support.run_child_on_terminal(slave, directory.path, self.report, as_user(uid), arguments,
                                                   exec_made)
            os.close(exec_made)
            not_started = os.read(exec_awaited, 4096)
            os.close(exec_awaited)
            os.close(slave)
        self.status = None
        try:
            if not_started:
                raise AssertionError("the program did not start: " + not_started.decode())
            self.read_screen(until=b"Continue? (Y/N) : ")
            rules = [*rules, *([f"-einject={held_after[0]}:signal={signal}:when={held_after[1]}"] if held_after else [])]
            self.tracer = test_support.start(
                ["/usr/bin/strace", "-o", self.log, *rules, "-p", str(self.pid)],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            # From this message on the program makes no call strace does not see.
            if b"attached" not in self.tracer.stderr.readline():
                raise AssertionError("strace did not attach")
            os.write(self.master, b"y")
        except BaseException:
            self.kill()
            raise

    def read_screen(self, until=None, timeout=30):
        deadline = time.monotonic() + timeout
        while until is None or not self.screen.endswith(until):
            if time.monotonic() > deadline:
                raise AssertionError("the screen shows %r" % self.screen)
            if select.select([self.master], [], [], 0.05)[0]:
                try:
                    piece = os.read(self.master, 4096)
                except OSError:  # the terminal's last holder has closed it
                    piece = b""
                if not piece:
                    return
                self.screen += piece

    def ended(self):
        if self.status is None:
            done, raw = os.waitpid(self.pid, os.WNOHANG)
            if done:
                self.status = os.waitstatus_to_exitcode(raw)
        return self.status is not None

    def calls(self):
        with open(self.log) as f:
            return [line for line in f.read().splitlines() if not line.startswith(("---", "+++"))]

    def wait_until_held(self):
        """The call after which the run stopped, as strace shows it; None if it ended first."""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            with open(self.log) as f:
                if f.read().endswith("--- stopped by SIGSTOP ---\n"):
                    return self.calls()[-1]
            if self.ended():
                return None
            time.sleep(0.002)
        raise AssertionError("the run was neither held nor ended in time")

    def go_on(self):
        os.kill(self.pid, signal.SIGCONT)

    def finish(self, timeout=90):
        """The screen, the status and the report, once the run has ended."""
        deadline = time.monotonic() + timeout
        while not self.ended():
            if select.select([self.master], [], [], 0.01)[0]:
                try:
                    self.screen += os.read(self.master, 4096)
                except OSError:
                    pass
            if time.monotonic() > deadline:
                self.kill()
                raise AssertionError("the run did not end; the screen shows %r" % self.screen)
        self.read_screen()
        self.kill()
        with open(self.report, "rb") as f:
            return self.screen, self.status, f.read()

    def kill(self):
        if not self.ended():
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
            self.status = -9
        if self.tracer:
            self.tracer.wait(timeout=30)
            self.tracer.stderr.close()
            self.tracer = None
        if self.master is not None:
            os.close(self.master)
            self.master = None


def calls_of_one_run(runner, stopped=None, rules=()):
    """The calls of one run of runner's from the key read on, but for the exit, each as (name,
    occurrence from the prompt on); the calls as strace shows them; and the index of the run's
    last look at the files: the last call before "Updating Complete." but the terminal's (past
    the end where the run does not upgrade). From the state stopped, if given."""
    directory = Directory(stopped, runner)
    try:
        run = HeldRun(directory, runner, rules=rules)
        screen, status, stdout = run.finish()
        calls = run.calls()
    finally:
        directory.close()
    # From a stopped state the run may refuse: then every call of it is before its last look.
    upgrades = (screen, status, stdout) == (PROMPT + b"Y" + COMPLETE, 0, b"")
    if not upgrades and not stopped:
        raise AssertionError(f"the traced run ended with {status}: {stdout!r}")
    names = [re.match(r"\w+", call).group() for call in calls]
    points = [(name, names[: i + 1].count(name)) for i, name in enumerate(names)]
    key_read = next(i for i, call in enumerate(calls) if re.match(r'read\(\d+, "y", 1\)', call))
    assert names[-1] == "exit_group", calls[-1]
    if not upgrades:
        return points[key_read:-1], calls[key_read:-1], len(calls)
    return points[key_read:-1], calls[key_read:-1], last_look(calls, "Updating Complete") - key_read


def last_look(calls, complete_words):
    """The index of a run's last call at the files: the last before the line of complete_words
    but the terminal's (the line end before it, the look at who has the terminal) and the
    signal mask held around them."""
    complete = next(i for i, call in enumerate(calls) if complete_words in call)
    terminal = re.match(r"writev\((\d+), ", calls[complete]).group(1)
    index = complete - 1
    while re.match(rf"\w+\({terminal}, |rt_sig\w+\(", calls[index]):
        index -= 1
    return index


class Outcome:
    def __init__(self, held_at, ended, left, again, after, judged=()):
        self.held_at, self.ended, self.left, self.again, self.after = held_at, ended, left, again, after
        self.judged = judged


def application_acting(action, directory, actor, inode):
    """The application, as actor, doing action in directory while a run is held: returns once
    it is done, or waits for the run to let go of its lease on the file with inode."""
    application = test_support.start(
        ["python3", "-c", APPLICATION, action, directory.record], cwd=directory.path,
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, user=actor, group=GROUP, extra_groups=[])
    deadline = time.monotonic() + 60
    while not select.select([application.stdout], [], [], 0.002)[0] and not lease_breaking(inode):
        if time.monotonic() > deadline:
            raise AssertionError("the application neither ended nor waited for the lease")
    return application


def held_and_let_go(run, act):
    """Waits until run is held, has act do its part (giving the application it started, or
    None), lets the run go on, and waits for both to end. Gives the call the run was held
    after (None where it ended first: then act is never called) and what run.finish gives."""
    application = None
    try:
        held_at = run.wait_until_held()
        if held_at is not None:
            application = act()
            run.go_on()
        ended = run.finish()
    finally:
        run.kill()
    if application is not None:
        application.communicate(timeout=90)
    return held_at, ended


def held_while_the_application_acts(action, runner, actor, point, stopped=None):
    """Holds a run of runner's right after the call point, has the application (as actor) do
    action, lets the run go on, waits for both, and runs the upgrade again unless the files are
    upgraded already. From the state stopped, if given, what --status then says is followed
    instead, and must be what the runs do (judge_property_test.judged)."""
    directory = Directory(stopped, runner)
    try:
        # The legacy file, whose lease the application's save breaks.
        legacy = "DURADUD.OLD" if stopped == "name free" else "DURADUD.DAT"
        inode = os.stat(os.path.join(directory.path, legacy)).st_ino
        held_at, ended = held_and_let_go(HeldRun(directory, runner, point),
                                         lambda: application_acting(action, directory, actor, inode))
        left = snapshot(directory.path)
        again = None
        if stopped:
            faults = judge.judged(judge.Case(directory.root, "data", SAVED, uid=runner))
            return Outcome(held_at, ended, left, None, snapshot(directory.path), faults)
        # What --status says of the files now, which the run again must bear out.
        said = judge.status(directory.root, "data", runner)
        if left != finished(action):
            report_file = os.path.join(directory.root, "report again")
            result = test_support.run_on_terminal(directory.path, prefix=as_user(runner), stdout_file=report_file,
                                                  timeout=60)
            again = (result.screen, result.status, result.stdout)
        outcome = Outcome(held_at, ended, left, again, snapshot(directory.path))
        outcome.said = said
        return outcome
    finally:
        directory.close()


def held_at_the_call(action, runner, actor, point, call, stopped=None):
    """held_while_the_application_acts, made again (twice at the most) where the run came to
    its hold by other calls than the reference run made, so that the hold missed the call it
    was meant for: a signal's timing may add or save one of the console's calls before it."""
    for _ in range(3):
        outcome = held_while_the_application_acts(action, runner, actor, point, stopped)
        if shape(outcome.held_at) == shape(call):
            break
    return outcome


def newest(action):
    return LEGACY if action.startswith("reading") else SAVED


def finished(action):
    return {"DURADUD.DAT": upgraded(newest(action)), "DURADUD.OLD": newest(action)}


def described(files):
    """What each file holds, in words."""
    names = {LEGACY: "the legacy record", SAVED: "the saved record", upgraded(LEGACY): "the upgrade of the legacy record",
             upgraded(SAVED): "the upgrade of the saved record", b"": "nothing"}
    return {name: names.get(content, f"{len(content)} other bytes") for name, content in files.items()}


def ending(screen, status, stdout, prompt=PROMPT, complete=COMPLETE):
    """How a run ended, in words, where it ended in a way the manual explains; else None. prompt
    and complete: the dialogue's first lines and last ones (the way back's have their own)."""
    if (screen, status, stdout) == (prompt + b"Y" + complete, 0, b""):
        return "upgraded"
    reported = re.fullmatch(rb"Runtime error (\d{3}) at ([0-9A-F]{4}:[0-9A-F]{4})\.\r\n", stdout)
    # The report went to standard output; the screen ends with one line that says why.
    said = re.fullmatch(re.escape(prompt + b"Y" + ENDED) + rb"duradud-upgrade: [^\r\n]+\r\n", screen)
    if not said or not reported or int(reported[1]) != status:
        return None
    location = reported[2].decode()
    if status not in EXIT_STATUSES or not EXPLAINED(location):
        return None
    return f"{status} at {location}"


def what_is_wrong(action, outcome, late):
    """What is wrong with a run held as outcome says; None when nothing is. late: the run was
    held after its last look at the files, so that a save then comes after the upgrade."""
    screen, status, stdout = outcome.ended
    ended = ending(screen, status, stdout)
    left = outcome.left
    if outcome.held_at is None:
        return "the run ended before it was held"
    if not action.startswith("reading") and SAVED not in (left.get("DURADUD.DAT"), left.get("DURADUD.OLD")):
        return f"the save is lost: the run ended with {status} {stdout!r}, leaving {described(left)}"
    if ended is None:
        return f"the run ended as the manual does not explain: {status}, {stdout!r}, screen {screen[len(PROMPT):]!r}"
    if action.startswith("reading") and (ended != "upgraded" or left != finished(action)):
        return f"a reader made the run end with {ended}, leaving {described(left)}"
    if b"duradud-upgrade: upgraded" in screen and left.get("DURADUD.DAT") not in (upgraded(LEGACY), upgraded(SAVED)):
        return f"the screen says {screen[len(PROMPT) + 3:]!r}, but the files hold {described(left)}"
    saved_after = {"DURADUD.DAT": SAVED, "DURADUD.OLD": LEGACY}
    if ended == "upgraded" and left != finished(action) and not (late and left == saved_after):
        return f"Updating Complete. but the files hold {described(left)}"
    if outcome.again is not None:
        again = ending(*outcome.again)
        if again != "upgraded" or outcome.after != finished(action):
            return (f"after {ended}, leaving {described(left)}, the run again ended with {again or outcome.again}, "
                    f"leaving {described(outcome.after)}")
    said = getattr(outcome, "said", None)
    if said and (said.runs_upgrade if outcome.again is not None else said.nothing_left) is False:
        return (f"after {ended}, leaving {described(left)}, --status says {said.state} (status {said.code}, "
                f"{said.commands}), but " + ("a run upgrades" if outcome.again is not None else "nothing is left to do"))
    return None


EXPLAINED = explained_locations()
EXIT_STATUSES = exit_statuses()
POINTS = {}


def points_of(runner, stopped=None):
    if (runner, stopped) not in POINTS:
        POINTS[runner, stopped] = calls_of_one_run(runner, stopped)
    return POINTS[runner, stopped]


# The states a run killed at one of its calls leaves, one of each kind (judge_property_test's
# table), and what the files then hold, from a fresh legacy file.
STOPPED = judge.STOPPED
STOPPED_RULES = judge.STOPPED_RULES
STOPPED_FILES = {
    "new file begun": {"DURADUD.DAT": LEGACY, "DURADUD.NEW": b""},
    "backup made": {"DURADUD.DAT": LEGACY, "DURADUD.NEW": upgraded(LEGACY), "DURADUD.OLD": LEGACY},
    "exchanged": {"DURADUD.DAT": upgraded(LEGACY), "DURADUD.NEW": LEGACY, "DURADUD.OLD": LEGACY},
    "upgraded": {"DURADUD.DAT": upgraded(LEGACY), "DURADUD.OLD": LEGACY},
    "name free": {"DURADUD.NEW": upgraded(LEGACY), "DURADUD.OLD": LEGACY},
}
KILL_POINTS = {}


def stopped_at(runner, stopped):
    """The call (name, occurrence) at which a run of runner's is killed to leave stopped."""
    if (runner, stopped) not in KILL_POINTS:
        points, calls, _ = calls_of_one_run(runner, rules=STOPPED_RULES.get(stopped, ()))
        index = next((i for i, call in enumerate(calls) if re.match(STOPPED[stopped], call)), None)
        if index is None:
            raise AssertionError(f"no call matches {STOPPED[stopped]}:\n" + "\n".join(calls))
        # A kill is on entry to a call: the one after the call that makes the state.
        KILL_POINTS[runner, stopped] = points[index + 1]
    return KILL_POINTS[runner, stopped]


def shape(call):
    """A call as strace shows it, up to its first argument: the rest may differ from run to
    run (a process number, the time left of a wait), and so do the heap's address and the
    random bytes that its first use asks for."""
    found = re.match(r"(?:brk|getrandom)\(|\w+\([^,)]*", call or "")
    return found and found.group()


STOPPED_RESULTS = {}


def stopped_sweep(stopped, action, runner):
    """A run of runner's, from the state stopped, held at each of its calls while the owner's
    application does action: for each call, as strace shows it, the call the run was held
    at and what is wrong (the held run's own faults, then what following --status found)."""
    key = (stopped, action, runner)
    if key not in STOPPED_RESULTS:
        points, calls, last_look = points_of(USERS[runner], stopped)
        workers = max(2, min(12, len(os.sched_getaffinity(0)) - 2))
        with ThreadPoolExecutor(workers) as pool:
            outcomes = list(pool.map(lambda held: held_at_the_call(
                action, USERS[runner], USERS["the owner"], *held, stopped), zip(points, calls)))
        results = []
        for index, (call, outcome) in enumerate(zip(calls, outcomes)):
            ended = ending(*outcome.ended) or f"status {outcome.ended[1]}"
            wrong = what_is_wrong(action, outcome, index >= last_look)
            problems = [wrong] if wrong else []
            problems += [f"after {ended}, leaving {described(outcome.left)}: {fault}" for fault in outcome.judged]
            results.append((call, outcome.held_at, ended, problems))
        STOPPED_RESULTS[key] = results
    return STOPPED_RESULTS[key]


def held_name(stopped, action, runner):
    """The sweep's name in judge_property_test.KNOWN_MISMATCHES."""
    return f"held from {stopped}, {action}, {runner}"


def findings_of(problem):
    return {finding for finding, words in judge.FINDING_WORDS.items() if re.search(words, problem)}


@unittest.skipUnless(os.geteuid() == 0, "running as the owner and as another user needs root")
class HeldAtEveryCall(unittest.TestCase):
    def sweep_from(self, stopped, action, runner):
        results = stopped_sweep(stopped, action, runner)
        self.assertGreater(len(results), 15, "fewer calls than the file steps make")
        known = judge.KNOWN_MISMATCHES.get(held_name(stopped, action, runner), ())
        known = (known,) if isinstance(known, str) else known
        tally = {}
        for call, held_at, ended, problems in results:
            with self.subTest(held_after=call):
                self.assertEqual(shape(held_at), shape(call))
                self.assertEqual([p for p in problems if not findings_of(p) & set(known)], [])
            tally[ended] = tally.get(ended, 0) + 1
        print(f"\nfrom {stopped}, {action}, {runner}: {len(results)} calls: "
              + ", ".join(f"{count} x {ended}" for ended, count in sorted(tally.items())))

    def sweep(self, action, runner, actor, stopped=None):
        points, calls, last_look = points_of(USERS[runner], stopped)
        self.assertGreater(len(points), 15 if stopped else 30, "fewer calls than the file steps make")
        workers = max(2, min(6, len(os.sched_getaffinity(0)) // 2))
        with ThreadPoolExecutor(workers) as pool:
            outcomes = list(pool.map(lambda held: held_at_the_call(
                action, USERS[runner], USERS[actor], *held, stopped), zip(points, calls)))
        tally = {}
        for index, (point, call, outcome) in enumerate(zip(points, calls, outcomes)):
            with self.subTest(held_after=call):
                self.assertEqual(shape(outcome.held_at), shape(call))
                self.assertIsNone(what_is_wrong(action, outcome, index >= last_look))
            ended = ending(*outcome.ended) or f"status {outcome.ended[1]}"
            tally[ended] = tally.get(ended, 0) + 1
        print(f"\n{f'from {stopped}, ' if stopped else ''}{action}, {runner}, {actor}: {len(points)} calls: "
              + ", ".join(f"{count} x {ended}" for ended, count in sorted(tally.items())))


def sweep_of(action, runner, actor, known_fault):
    def test(self):
        self.sweep(action, runner, actor)
    test.__doc__ = f"{action}, {runner}, {actor}" + (f" (known fault: {known_fault})" if known_fault else "")
    return unittest.expectedFailure(test) if known_fault else test


for _action, _runner, _actor, _known_fault in CASES:
    _name = re.sub(r"\W+", "_", f"test_{_action} {_runner} {_actor}")
    setattr(HeldAtEveryCall, _name, sweep_of(_action, _runner, _actor, _known_fault))


def sweep_from(stopped, action, runner):
    def test(self):
        self.sweep_from(stopped, action, runner)
    test.__doc__ = held_name(stopped, action, runner)
    return test


def known_finding(stopped, action, runner, finding):
    """Expected to fail while the sweep still meets the finding; an unexpected success once not."""
    def test(self):
        met = [(call, p) for call, _, _, problems in stopped_sweep(stopped, action, runner)
               for p in problems if finding in findings_of(p)]
        self.assertEqual(met, [])
    test.__doc__ = f"known mismatch ({finding}): {held_name(stopped, action, runner)}"
    return unittest.expectedFailure(test)


# Runs held at a named call while someone acts, and perhaps killed at a later one. A run is
# held right after a call, and killed on entry to one. Each case is (rules of the file system,
# the call matched and where the run is held from it: 0 right after it, -1 right before it,
# what is done meanwhile, the call killed at, as the how-manieth of its name after the hold, and
# the newest record). A neighbour or clean-up script deletes DURADUD.OLD; the application saves.
NAMED_CASES = {
    "DURADUD.OLD deleted once the names are exchanged":
        ((), r"renameat2\(.*RENAME_EXCHANGE", 0, "delete the backup", None, LEGACY),
    "DURADUD.OLD deleted once the new file is renamed in, without an exchange":
        (("-einject=renameat2:error=EINVAL",), r'rename\("DURADUD\.NEW"', 0, "delete the backup", None, LEGACY),
    "DURADUD.OLD deleted just before the new file is renamed in, without an exchange":
        (("-einject=renameat2:error=EINVAL",), r'rename\("DURADUD\.NEW"', -1, "delete the backup", None, LEGACY),
    "a save renamed over DURADUD.DAT before the exchange, the run killed as it exchanges back":
        ((), r"renameat2\(.*RENAME_EXCHANGE", -1, "by renaming", ("renameat2", 2), SAVED),
    "an in-place save waiting on the lease at the exchange, the run killed as it puts the file back":
        ((), r"renameat2\(.*RENAME_EXCHANGE", -1, "in place", ("renameat2", 2), SAVED),
}


def named_case(name):
    """What is wrong after the case name: the held run's faults, then what following --status
    from the state it leaves found."""
    rules, pattern, offset, action, kill, newest = NAMED_CASES[name]
    points, calls, _ = calls_of_one_run(OWNER, rules=rules)
    matching = [i for i, call in enumerate(calls) if re.match(pattern, call)]
    if not matching:
        raise AssertionError(f"no call matches {pattern}:\n" + "\n".join(calls))
    held_index = matching[0] + offset
    held = points[held_index]
    if kill:
        before = sum(1 for point in points[: held_index + 1] if point[0] == kill[0])
        rules = (*rules, f"-einject={kill[0]}:signal=KILL:when={before + kill[1]}")
    directory = Directory()
    try:
        inode = os.stat(os.path.join(directory.path, "DURADUD.DAT")).st_ino
        held_at, (screen, status, stdout) = held_and_let_go(
            HeldRun(directory, OWNER, held, rules=rules),
            lambda: (os.remove(os.path.join(directory.path, "DURADUD.OLD")) if action == "delete the backup"
                     else application_acting(action, directory, OWNER, inode)))
        if held_at is None:
            return ["the run ended before it was held"]
        left = snapshot(directory.path)
        problems = []
        if newest not in left.values():
            problems.append(f"the newest record is lost: the run ended with {status} {stdout!r}, "
                            f"leaving {described(left)}")
        elif kill is None and ending(screen, status, stdout) is None:
            problems.append(f"the run ended as the manual does not explain: {status}, {stdout!r}, "
                            f"screen {screen[len(PROMPT):]!r}")
        elif kill is None and status == 0 and left != {"DURADUD.DAT": upgraded(newest), "DURADUD.OLD": newest}:
            problems.append(f"Updating Complete. but the files hold {described(left)}")
        return problems + judge.judged(judge.Case(directory.root, "data", newest, uid=OWNER))
    finally:
        directory.close()


NAMED_RESULTS = {}


def named_results(name):
    if name not in NAMED_RESULTS:
        NAMED_RESULTS[name] = named_case(name)
    return NAMED_RESULTS[name]


@unittest.skipUnless(os.geteuid() == 0, "running as the owner needs root")
class HeldAtNamedCalls(unittest.TestCase):
    def test_no_record_is_lost_and_status_says_what_a_run_then_does(self):
        for name in NAMED_CASES:
            with self.subTest(name):
                if name not in judge.KNOWN_MISMATCHES:
                    self.assertEqual(named_results(name), [])


def known_named(name):
    def test(self):
        self.assertEqual(named_results(name), [])
    test.__doc__ = f"known mismatch ({judge.KNOWN_MISMATCHES[name]}): {name}"
    return unittest.expectedFailure(test)


for _index, _name in enumerate(NAMED_CASES):
    if _name in judge.KNOWN_MISMATCHES:
        setattr(HeldAtNamedCalls, f"test_known_mismatch_{_index}", known_named(_name))


# From each stopped state: the application saves in place or by renaming, while a run of the
# owner's (with a lease) or of a group user's (without) is held.
for _stopped in STOPPED:
    for _action in ("in place", "by renaming"):
        for _runner in ("the owner's run", "a group user's run"):
            _name = re.sub(r"\W+", "_", f"test_from {_stopped} {_action} {_runner}")
            setattr(HeldAtEveryCall, _name, sweep_from(_stopped, _action, _runner))
            _known = judge.KNOWN_MISMATCHES.get(held_name(_stopped, _action, _runner), ())
            for _finding in (_known,) if isinstance(_known, str) else _known:
                setattr(HeldAtEveryCall, f"{_name}_known_{_finding}",
                        known_finding(_stopped, _action, _runner, _finding))


if __name__ == "__main__":
    judge.SHOW = test_support.runnable_by_everyone(os.path.abspath(sys.argv.pop(1)))
    test_support.main()
