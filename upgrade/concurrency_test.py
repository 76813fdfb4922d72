"""Two runs in one directory at once, and a run that finds the data file open elsewhere: however
the two meet, the legacy data stays whole, at most one run upgrades, and the files of the one
that does are exactly those a single run leaves."""

import concurrent.futures
import mmap
import os
import pwd
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import test_support
from test_support import (
    COMPLETE, NOT_HERE, PROMPT, legacy_file, report, run_without_terminal, snapshot, split_note, upgraded,
)

LEGACY = legacy_file()
OLDER_BACKUP = b"the backup of an earlier upgrade"

# How a run may end, as (status, standard output, dialogue) without a terminal.
OUTCOMES = {
    "upgraded": (0, b"", PROMPT + b"Y" + COMPLETE),
    # it found the directory locked by the other run, before it opened the data file
    "refused": (32, report(32, "0005:0001"), PROMPT + b"Y"),
    # another process had the data file open
    "in use": (32, report(32, "0006:0003"), PROMPT + b"Y"),
    # another process wrote the data file while the run read its record (a group member's run,
    # or a save that came between the lease and the read)
    "written while read": (32, report(32, "0008:0001"), PROMPT + b"Y"),
    # another process opened the data file while the run worked, before the backup was made
    "opened before the backup": (32, report(32, "000D:0001"), PROMPT + b"Y"),
    # or while the names changed: the legacy file, saved into, took its name back
    "opened meanwhile": (33, report(33, "000E:0003"), PROMPT + b"Y"),
    # it came to the data file after the other run's rotation and found the upgraded file
    "already upgraded": (100, report(100, "0008:0001"), PROMPT + b"Y"),
}


def outcome(status, stdout, stderr):
    stderr = split_note(stderr, after_open_line=True)[0]  # the failure's note is the note tests' own
    for name, expected in OUTCOMES.items():
        if (status, stdout, stderr) == expected:
            return name
    described = f"status {status}"
    if stdout:
        described += ", " + stdout.decode(errors="replace").strip()
    if stderr != PROMPT + b"Y":
        described += f", dialogue {stderr[len(PROMPT):]!r}"
    return described


def outcome_of(completed):
    return outcome(completed.returncode, completed.stdout, completed.stderr)


def fault(start, outcomes, files):
    """What is wrong with two runs, begun on the files of start, that ended with outcomes and
    left files; None when nothing is."""
    wrong = what_is_wrong(start, outcomes, files)
    return wrong and f"{wrong}: the runs ended as {outcomes}, leaving {sorted(files)}"


def what_is_wrong(start, outcomes, files):
    if LEGACY not in (files.get("DURADUD.DAT"), files.get("DURADUD.OLD")):
        return "the legacy data is lost"
    for name in outcomes:
        if name not in OUTCOMES:
            return "a run ended unlike any run may: " + name
    winners = outcomes.count("upgraded")
    if winners > 1:
        return "both runs report success"
    if winners == 0:
        if any(name not in ("refused", "in use", "written while read") for name in outcomes) or \
                files != start[0]:
            return "neither run upgraded, yet the files changed"
        return None
    single_run = {"DURADUD.DAT": upgraded(LEGACY), "DURADUD.OLD": LEGACY}
    if files != single_run:
        return "the files are not as a single run leaves them"
    return None


class Case:
    """A fresh directory with the files of start, beside it room for trace logs. A start with
    a user has the runs made by that user, in a directory open to all, on files root owns and
    lets everyone write: no lease is granted to a user who does not own the file."""

    def __init__(self, start):
        self.files, self.user = start
        self.root = tempfile.mkdtemp(prefix="duradud-")
        self.directory = os.path.join(self.root, "data")
        os.mkdir(self.directory)
        test_support.write_files(self.directory, self.files)
        for name in self.files:
            if self.user:
                os.chmod(os.path.join(self.directory, name), 0o666)
        if self.user:
            os.chmod(self.root, 0o755)
            os.chmod(self.directory, 0o777)

    def close(self):
        shutil.rmtree(self.root)


def as_user(user):
    """Popen's arguments to run the program as user."""
    if not user:
        return {}
    entry = pwd.getpwnam(user)
    return {"user": entry.pw_uid, "group": entry.pw_gid, "extra_groups": []}


def wait_for_prompt(process):
    """What the program has shown by the time it waits for its key."""
    shown = b""
    deadline = time.monotonic() + 20
    while not shown.endswith(b"Continue? (Y/N) : "):
        if not select.select([process.stderr], [], [], max(0, deadline - time.monotonic()))[0]:
            raise AssertionError("no prompt; the dialogue shows %r" % shown)
        piece = os.read(process.stderr.fileno(), 4096)
        if not piece:
            raise AssertionError("the dialogue ended before the prompt: %r" % shown)
        shown += piece
    return shown


class Run:
    """A run without a terminal, started and left at its prompt, then answered "y" (unless it
    takes its key from a pipe of the caller's). strace may be attached to it at the prompt, so
    that its calls count from there whatever the start-up made: to log them all, or to hold
    the run right after one of them (name, occurrence). strace queues a SIGSTOP as that call
    enters; the call itself still runs, and the signal stops the program before its next call."""

    def __init__(self, case, held_after=None, log_name="calls", traced=False, key=None):
        self.log = os.path.join(case.root, log_name)
        typing = None
        if key is None:
            key, typing = os.pipe()
        self.process = test_support.start(
            [test_support.PROGRAM], cwd=case.directory, stdin=key, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, start_new_session=True, **as_user(case.user),
        )
        if typing is not None:
            os.close(key)
        self.tracer = None
        self.held = False
        try:
            self.shown = wait_for_prompt(self.process)
            if held_after or traced:
                rules = []
                if held_after:
                    rules = [f"-einject={held_after[0]}:signal=STOP:when={held_after[1]}"]
                self.attach(rules)
            if typing is not None:
                os.write(typing, b"y")
        except BaseException:
            self.kill()  # a run that never started as asked is not left behind
            raise
        finally:
            if typing is not None:
                os.close(typing)

    def attach(self, rules):
        """Attaches strace to the run at its prompt. An attach the kernel refuses for a moment
        is tried again; one that never succeeds says what the run was doing."""
        for _ in range(5):
            self.tracer = test_support.start(
                ["/usr/bin/strace", "-o", self.log, *rules, "-p", str(self.process.pid)],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            )
            # From this message on the program makes no call strace does not see.
            attached = self.tracer.stderr.readline()
            if b"attached" in attached:
                return
            self.tracer.wait(timeout=10)
            self.tracer.stderr.close()
            self.tracer = None
            time.sleep(0.05)
        with open(f"/proc/{self.process.pid}/status") as f:
            status = [line for line in f if line.startswith(("State:", "TracerPid:"))]
        raise AssertionError(f"strace did not attach: {attached!r}; the run: {status}")

    def calls(self):
        with open(self.log) as f:
            return [line for line in f.read().splitlines() if not line.startswith(("---", "+++"))]

    def wait_until_held(self):
        """The call after which the run stopped, as strace shows it; None if it ended first."""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            with open(self.log) as f:
                if f.read().endswith("--- stopped by SIGSTOP ---\n"):
                    self.held = True
                    return self.calls()[-1]
            if self.process.poll() is not None:
                return None
            time.sleep(0.002)
        raise AssertionError("the run was neither held nor ended in time")

    def finish(self):
        """How the run ended, once it has been let go on."""
        if self.held:
            os.kill(self.process.pid, signal.SIGCONT)
        try:
            stdout, stderr = self.process.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            return "did not end within a minute"
        finally:
            self.kill()
        return outcome(self.process.returncode, stdout, self.shown + stderr)

    def kill(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
        if self.tracer:
            self.tracer.wait(timeout=10)
            self.tracer.stderr.close()
            self.tracer = None


def wait_until_pausing(process):
    """Returns once process sleeps in clock_nanosleep (or nanosleep), as the system lists its
    current call: a run sleeps only between two asks for its lease."""
    deadline = time.monotonic() + 30
    while True:
        with open(f"/proc/{process.pid}/syscall") as f:
            if f.read().split(" ", 1)[0] in ("230", "35"):
                return
        if process.poll() is not None or time.monotonic() > deadline:
            raise AssertionError("the run never paused to ask for its lease again")
        time.sleep(0.001)


def run_held(start, first_held_after, second_held_after=None):
    """Holds a first run right after a call of its own; starts a second run in the same
    directory and, if given one, holds it after a call of its own too (if it gets there);
    lets the first go on to its end, then the second. The call each was held after (None:
    not held), the outcomes in that order, the files left, and a fault if any."""
    case = Case(start)
    runs = []
    try:
        runs.append(Run(case, first_held_after, "first"))
        held_at = [runs[0].wait_until_held()]
        if held_at[0] is None:
            return held_at, [], {}, "the first run ended without being held"
        runs.append(Run(case, second_held_after, "second"))
        if second_held_after:
            held_at.append(runs[1].wait_until_held())
        else:
            runs[1].process.wait(timeout=60)
        outcomes = [run.finish() for run in runs]
        files = snapshot(case.directory)
        return held_at, outcomes, files, fault(start, outcomes, files)
    finally:
        for run in runs:
            run.kill()
        case.close()


def answered_at_once(start, offset):
    """Two runs in one directory, both waiting at the prompt, answered together: through one
    pipe that both take their key from (offset None), or each through its own, the second
    offset seconds after the first. The outcomes, the files left, and a fault if any."""
    case = Case(start)
    runs = []
    try:
        pipes = [os.pipe()] if offset is None else [os.pipe(), os.pipe()]
        runs = [Run(case, key=pipes[k % len(pipes)][0]) for k in range(2)]
        for key, _ in pipes:
            os.close(key)
        if offset is None:
            os.write(pipes[0][1], b"yy")
        else:
            os.write(pipes[0][1], b"y")
            until = time.perf_counter() + offset
            while time.perf_counter() < until:
                pass
            os.write(pipes[1][1], b"y")
        for _, typing in pipes:
            os.close(typing)
        outcomes = [run.finish() for run in runs]
        files = snapshot(case.directory)
        return outcomes, files, fault(start, outcomes, files)
    finally:
        for run in runs:
            run.kill()
        case.close()


def in_parallel(function, arguments):
    workers = max(2, min(8, len(os.sched_getaffinity(0))))
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        return list(pool.map(lambda a: function(*a), arguments))


def call_shape(call):
    """A call as strace shows it, without addresses, results and the bytes getrandom gives (the
    heap's first use asks for them): a call made with a signal pending may return less
    (getdents64 stops after one entry)."""
    return re.sub(r"0x[0-9a-f]+|/\* .*? \*/|\) += .*|(?<=^getrandom\()\"(?:[^\"\\]|\\.)*\"", "",
                  call.strip())


def summary(tally):
    return ", ".join(f"{count} x {' / '.join(ended)}" for ended, count in sorted(tally.items()))


START_STATES = {
    "data file only": ({"DURADUD.DAT": LEGACY}, None),
    "an older backup": ({"DURADUD.DAT": LEGACY, "DURADUD.OLD": OLDER_BACKUP}, None),
    # a shared data directory: the claim alone keeps the runs apart
    "another user's data file": ({"DURADUD.DAT": LEGACY}, "nobody"),
}


def calls_of_one_run(start):
    """The calls of a single run from its key read on, but for the exit, each as (name,
    occurrence from the prompt on); the calls as strace shows them; and where among them the
    run opens and claims the data file, creates the new one and makes its two renames."""
    case = Case(start)
    try:
        run = Run(case, traced=True)
        ended = run.finish()
        if ended != "upgraded":
            raise AssertionError("the traced run ended as " + ended)
        calls = run.calls()
    finally:
        case.close()
    names = [re.match(r"\w+", call).group() for call in calls]
    points = [(name, names[: i + 1].count(name)) for i, name in enumerate(names)]
    key_read = next(i for i, call in enumerate(calls) if call.startswith('read(0, "y", 1)'))
    points, calls = points[key_read:-1], calls[key_read:-1]

    def first(pattern, among=calls):
        return next(i for i, call in enumerate(among) if re.match(pattern, call))

    lock = first(r"flock\(")
    lock_descriptor = re.match(r"flock\((\d+)", calls[lock]).group(1)
    marks = {
        "directory lock": lock,
        "new file": first(r'openat\(.*"DURADUD\.NEW", .*O_CREAT'),
        "directory unlock": lock + first(rf"close\({lock_descriptor}\)", calls[lock:]),
    }
    return points, calls, marks


def expected_after(index, marks):
    """How the first run and the second one end when the whole of the second comes right after
    the first's call index."""
    if index < marks["directory lock"]:
        return ["already upgraded", "upgraded"]
    if index < marks["directory unlock"]:
        # The first holds the directory until its files are rotated: the second never opens
        # the data file, whose lease it would break.
        return ["upgraded", "refused"]
    return ["upgraded", "already upgraded"]


class TwoRuns(unittest.TestCase):
    def check(self, pairs, results, call_at, expected=None):
        """Checks every pair, and the outcomes against expected(pair) if given; how many pairs
        ended in which way."""
        tally = {}
        for held_after, (held_at, outcomes, files, problem) in zip(pairs, results):
            first_call = call_at[held_after[0]]
            with self.subTest(first_held_after=first_call, second_held_after=held_after[1:]):
                # The first run is held where a single run makes that call (the second run's
                # calls depend on what the first did).
                self.assertEqual(call_shape(held_at[0] or ""), call_shape(first_call))
                self.assertIsNone(problem)
                if expected:
                    self.assertEqual(outcomes, expected(held_after))
            tally[tuple(outcomes)] = tally.get(tuple(outcomes), 0) + 1
        return summary(tally)

    def test_one_run_held_after_each_of_its_calls_while_another_runs_to_its_end(self):
        # Each call from the key read on is, in a pair of its own, the one after which the
        # first run waits for the whole of the second. Both are the same program, so this
        # is each run preempted by the other at every point of its own, the point between
        # the data file's open and the next call included.
        for start_name, start in START_STATES.items():
            if start[1] and os.geteuid() != 0:
                continue  # running as another user needs root
            with self.subTest(start=start_name):
                points, calls, marks = calls_of_one_run(start)
                self.assertGreater(len(points), 30, "fewer calls than the file steps make")
                pairs = [(point,) for point in points]
                results = in_parallel(run_held, [(start, *pair) for pair in pairs])
                tally = self.check(
                    pairs, results, dict(zip(points, calls)),
                    lambda pair: expected_after(points.index(pair[0]), marks),
                )
                print(f"\n{start_name}: {len(pairs)} pairs, first held / second: {tally}")

    def test_two_runs_held_in_turn_while_they_claim_the_data_file(self):
        # The first run is held after each of its calls; the second, started then, is held
        # after each of its calls from the key read to the creation of the new file, the
        # stretch in which a run must find out whether it may go on; then the first goes on
        # to its end, and the second after it. Both may give up, each finding the other.
        start = START_STATES["data file only"]
        points, calls, marks = calls_of_one_run(start)
        pairs = [(first, second) for first in points for second in points[: marks["new file"] + 1]]
        results = in_parallel(run_held, [(start, *pair) for pair in pairs])
        tally = self.check(pairs, results, dict(zip(points, calls)))
        print(f"\n{len(pairs)} pairs, first / second: {tally}")

    def test_two_runs_answered_at_once(self):
        offsets = [None] * 21 + [k * 0.0001 for k in range(21)]
        starts = [start for start in START_STATES.values() if not start[1] or os.geteuid() == 0]
        cases = [(starts[k % len(starts)], offset) for k, offset in enumerate(offsets)]
        results = in_parallel(answered_at_once, cases)
        tally = {}
        for (start, offset), (outcomes, files, problem) in zip(cases, results):
            with self.subTest(offset=offset, start=sorted(start[0])):
                self.assertIsNone(problem)
            key = tuple(sorted(outcomes))
            tally[key] = tally.get(key, 0) + 1
        print(f"\n{len(cases)} pairs answered at once: {summary(tally)}")


class DataFileOpenElsewhere(unittest.TestCase):
    def test_a_run_is_refused_while_another_process_has_the_data_file_open(self):
        # Each holder opens the data file as the application might, and gives what lets go.
        def read_only(path):
            descriptor = os.open(path, os.O_RDONLY)
            return lambda: os.close(descriptor)

        def read_write(path):
            descriptor = os.open(path, os.O_RDWR)
            return lambda: os.close(descriptor)

        def through_another_name(path):
            other = os.path.join(os.path.dirname(path), "OTHER.DAT")
            os.link(path, other)
            return read_write(other)

        def mapped_only(path):
            descriptor = os.open(path, os.O_RDWR)
            mapping = mmap.mmap(descriptor, 0)
            os.close(descriptor)
            return mapping.close

        # A holder that may write refuses the run; one that only reads (a backup tool, an
        # indexer) saves nothing, and the run goes on beside it.
        holders = [(read_only, "upgraded"), (read_write, "in use"), (through_another_name, "in use"),
                   (mapped_only, "in use")]
        for holder, expected in holders:
            with self.subTest(holder.__name__):
                case = Case(START_STATES["data file only"])
                self.addCleanup(case.close)
                let_go = holder(os.path.join(case.directory, "DURADUD.DAT"))
                before = snapshot(case.directory)
                try:
                    result = run_without_terminal(case.directory)
                finally:
                    let_go()
                self.assertEqual(outcome_of(result), expected)
                if expected == "in use":
                    self.assertEqual(snapshot(case.directory), before)
                    # Once the other process lets go, a run goes ahead.
                    result = run_without_terminal(case.directory)
                    self.assertEqual(outcome_of(result), "upgraded")

    def test_a_run_waits_a_moment_for_a_process_that_lets_go_soon(self):
        # Another process has the data file open to write when the key comes and closes it a
        # moment later, as an application finishing a save would.
        case = Case(START_STATES["data file only"])
        self.addCleanup(case.close)
        key, typing = os.pipe()
        run = Run(case, key=key)
        os.close(key)
        self.addCleanup(run.kill)
        descriptor = os.open(os.path.join(case.directory, "DURADUD.DAT"), os.O_RDWR)
        os.write(typing, b"y")
        os.close(typing)
        # Let go once the run has been refused its lease and waits to ask again.
        wait_until_pausing(run.process)
        os.close(descriptor)
        self.assertEqual(run.finish(), "upgraded")
        self.assertEqual(snapshot(case.directory),
                         {"DURADUD.DAT": upgraded(LEGACY), "DURADUD.OLD": LEGACY})



# An application that saves as it works: it opens the data file, writes one byte of its record
# (carried byte 1, which the upgrade keeps) and closes it, again and again, until told to stop.
# It never writes a file that already holds an upgraded record, as the application of the new
# version would not write the old layout.
SAVING_APPLICATION = """
import os, sys, time
pause = float(sys.argv[1])
count = 0
while not os.path.exists("../STOP"):
    descriptor = os.open("DURADUD.DAT", os.O_RDWR)
    if os.fstat(descriptor).st_size >= %d:
        count += 1
        os.pwrite(descriptor, bytes([count %% 256]), 74)
    os.close(descriptor)
    if count == 1:
        open("../SAVING", "w").close()
    time.sleep(pause)
""" % test_support.LEGACY_SIZE


def lease_breaking(inode):
    """Whether a lease on the file with inode is being broken, as /proc/locks lists it."""
    with open("/proc/locks") as f:
        return any("LEASE" in line and "BREAKING" in line and f":{inode} " in line for line in f)


class ApplicationSaving(unittest.TestCase):
    def test_a_run_never_reports_success_while_the_application_saves_into_the_legacy_file(self):
        # Whatever the timing, a run that says "Updating Complete." has upgraded the file as
        # the application last saved it; any other run leaves the legacy data whole.
        tally = {}
        for pause in [0.001] * 15 + [0.005] * 15:
            case = Case(START_STATES["data file only"])
            try:
                application = test_support.start(["python3", "-c", SAVING_APPLICATION, str(pause)],
                                                 cwd=case.directory)
                while not os.path.exists(os.path.join(case.root, "SAVING")):
                    time.sleep(0.001)
                result = run_without_terminal(case.directory)
                open(os.path.join(case.root, "STOP"), "w").close()
                application.wait(timeout=60)
                files = snapshot(case.directory)
            finally:
                case.close()
            ended = outcome_of(result)
            with self.subTest(pause=pause, ended=ended):
                if ended == "upgraded":
                    self.assertEqual(files["DURADUD.DAT"], upgraded(files["DURADUD.OLD"]))
                elif ended == "opened meanwhile":
                    # The legacy file, as saved, is the data file again, and nothing else is left.
                    self.assertEqual(list(files), ["DURADUD.DAT"])
                    self.assertEqual(len(files["DURADUD.DAT"]), test_support.LEGACY_SIZE)
                else:
                    self.assertIn(ended, ("in use", "written while read", "opened before the backup"))
                    self.assertEqual(len(files["DURADUD.DAT"]), test_support.LEGACY_SIZE)
                    self.assertNotIn("DURADUD.OLD", files)
            tally[ended] = tally.get(ended, 0) + 1
        print(f"\n30 runs beside a saving application: {tally}")

    def test_an_open_of_the_data_file_while_the_names_change_is_never_reported_as_success(self):
        # The application opens the data file while the run is held between making the backup
        # and putting the new file in place: its open waits for the run, which finds the lease
        # broken once the names are exchanged, lets it go on, and puts the legacy file, saved
        # into, back in its place.
        case = Case(START_STATES["data file only"])
        self.addCleanup(case.close)
        run = Run(case, held_after=("linkat", 1))
        self.addCleanup(run.kill)
        self.assertIsNotNone(run.wait_until_held())
        inode = os.stat(os.path.join(case.directory, "DURADUD.DAT")).st_ino
        opener = test_support.start(
            ["python3", "-c", "import os; d = os.open('DURADUD.DAT', os.O_RDWR); "
             "os.pwrite(d, b'S', 74); os.close(d)"], cwd=case.directory)
        self.addCleanup(opener.kill)
        # The system lists the run's lease as being broken once the open waits for it.
        deadline = time.monotonic() + 30
        while not lease_breaking(inode):
            self.assertIsNone(opener.poll(), "the open did not wait for the run")
            self.assertLess(time.monotonic(), deadline, "the open never came")
            time.sleep(0.005)
        self.assertEqual(run.finish(), "opened meanwhile")
        self.assertEqual(opener.wait(timeout=10), 0)
        saved = bytearray(LEGACY)
        saved[74] = ord("S")
        self.assertEqual(snapshot(case.directory), {"DURADUD.DAT": bytes(saved)})
        # Once the application is done, a run upgrades what it saved.
        self.assertEqual(outcome_of(run_without_terminal(case.directory)), "upgraded")
        self.assertEqual(snapshot(case.directory),
                         {"DURADUD.DAT": upgraded(bytes(saved)), "DURADUD.OLD": bytes(saved)})


if __name__ == "__main__":
    test_support.main()
