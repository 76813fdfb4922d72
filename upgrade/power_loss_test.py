"""The operator's data survives a power cut at any moment of a run, a failing disk, a full one
and a read-only one, on real file systems: ext4, xfs and btrfs on a disk that logs every block
write and flush (logging_disk.py), FAT through FUSE, and tmpfs.

A power cut loses whatever the disk had not flushed, and of the writes since its last flush any
subset may have reached the medium. So the run is recorded once, and for each moment of it the
disk as the cut could have left it is rebuilt from the log and mounted, so that the real file
system recovers it as after a real cut; then the files are checked.

Needs root, /dev/fuse, loop devices and the packages scripts/install-dependencies lists. Where
CI is set, a missing one is a failure; elsewhere the tests are skipped, naming it.
"""

import atexit
import concurrent.futures
import contextlib
import itertools
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import logging_disk
import test_support
from test_support import COMPLETE, DATA_SIZE, LEGACY_SIZE, NOT_HERE, PROMPT, legacy_file, upgraded

HERE = os.path.dirname(os.path.abspath(__file__))
OLDER_BACKUP = b"the backup of an earlier upgrade"
LEGACY = legacy_file()
NEW = upgraded(LEGACY)
DAT, OLD, NEW_FILE = "DURADUD.DAT", "DURADUD.OLD", "DURADUD.NEW"
FIXTURES = {DAT: LEGACY, OLD: OLDER_BACKUP}

# Each file system: the smallest size its mkfs takes (as a sparse file, only the blocks
# written take memory), how to make it with Debian's defaults, and how to mount it. The
# ext4 is made as mke2fs makes one of ordinary size (4 KiB blocks), not as a floppy-sized one.
# Debian mounts each with the kernel's defaults. xfs refuses to mount a second file system
# with the identity of one already mounted, which every image of one recording has: nouuid
# lets them be mounted side by side, and changes nothing else.
FILE_SYSTEMS = {
    "ext4": (64 << 20, ["mkfs.ext4", "-q", "-T", "default"], []),
    "xfs": (300 << 20, ["mkfs.xfs", "-q"], ["nouuid"]),
    "btrfs": (110 << 20, ["mkfs.btrfs", "-q"], []),
}
BLOCK = 4096  # a write is lost or kept a block at a time
ALL_SUBSETS_UP_TO = 6  # writes since a flush: up to this many, every subset is a crash state
RANDOM_SUBSETS = 24  # beyond, this many random ones
SEED = int(os.environ.get("POWER_LOSS_SEED", "2026"))
WORKERS = max(4, 2 * len(os.sched_getaffinity(0)))
SCRATCH_PREFIX = "duradud-power-loss."
DEBIAN_PYTHON = "/usr/bin/python3"  # the one Debian's python3-fuse is built for

# ----------------------------------------------------------------------------------------
# What the machine must have.


def missing_prerequisites():
    missing = []
    if os.geteuid() != 0:
        missing.append("root")
    for device in ("/dev/fuse", "/dev/loop-control"):
        if not os.path.exists(device):
            missing.append(device)
    for tool in ("losetup", "mount", "umount", "mkfs.ext4", "mkfs.xfs", "mkfs.btrfs", "mkfs.vfat",
                 "fusefat", "strace", "setpriv"):
        if not shutil.which(tool):
            missing.append(tool)
    if subprocess.run([DEBIAN_PYTHON, "-c", "import fuse"], capture_output=True).returncode:
        missing.append("python3-fuse")
    return missing


def setUpModule():
    missing = missing_prerequisites()
    if missing:
        message = "power-loss tests need: " + ", ".join(missing)
        if os.environ.get("CI"):
            raise AssertionError(message)
        print("power-loss tests skipped: " + message, file=sys.stderr)
        raise unittest.SkipTest(message)
    sweep_leftovers()
    global SCRATCH
    SCRATCH = tempfile.mkdtemp(prefix=f"{SCRATCH_PREFIX}{os.getpid()}.", dir=scratch_parent())
    atexit.register(shutil.rmtree, SCRATCH, True)


# ----------------------------------------------------------------------------------------
# Mounts, loop devices and FUSE processes, each given back on every way out: at the end of
# its block, failing or not; at exit for a test that was interrupted; and, for one whose
# process was killed outright, by the next run (sweep_leftovers).

SCRATCH = None
LIVE = {}  # what is held now, each with how to give it back
LIVE_LOCK = threading.RLock()  # a signal may come while it is held


def release_all():
    with LIVE_LOCK:
        held = list(LIVE.values())[::-1]
        LIVE.clear()
    for release in held:
        with contextlib.suppress(Exception):
            release()


def stop_at_signal(number, _):
    # Ends the run at once, the threads that check images side by side included, and gives
    # back what is held first.
    release_all()
    shutil.rmtree(SCRATCH or "/nonexistent", ignore_errors=True)
    os._exit(128 + number)


atexit.register(release_all)
for number in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
    signal.signal(number, stop_at_signal)


@contextlib.contextmanager
def held(release):
    key = object()
    with LIVE_LOCK:
        LIVE[key] = release
    try:
        yield
    finally:
        with LIVE_LOCK:
            still_held = LIVE.pop(key, None)
        if still_held:
            release()


def scratch_parent():
    # Crash images live in memory: a tmpfs takes sparse files and needs no disk.
    return "/dev/shm" if os.path.isdir("/dev/shm") else tempfile.gettempdir()


def sweep_leftovers():
    """Gives back what earlier runs that were killed outright still hold."""
    parent = scratch_parent()
    for name in os.listdir(parent):
        match = re.fullmatch(re.escape(SCRATCH_PREFIX) + r"(\d+)\..*", name)
        if not match or os.path.exists(f"/proc/{match.group(1)}"):
            continue
        directory = os.path.join(parent, name)
        with open("/proc/self/mounts") as mounts:
            points = [line.split()[1] for line in mounts if line.split()[1].startswith(directory + "/")]
        for point in sorted(points, reverse=True):
            subprocess.run(["umount", "-l", point], capture_output=True)
        listing = subprocess.run(["losetup", "--list", "--noheadings", "--raw", "-O", "NAME,BACK-FILE"],
                                 capture_output=True, text=True).stdout
        for line in listing.splitlines():
            device, _, back_file = line.partition(" ")
            if back_file.startswith(directory + "/"):
                subprocess.run(["losetup", "-d", device], capture_output=True)
        shutil.rmtree(directory, ignore_errors=True)


# No process starts while a thread has a file of a disk open (test_support.FILES_OR_START): the
# child's copy of the descriptor would make the program find its data file in use, and an
# unmount find the file system busy. The lock is reentrant, for the signal handler's unmounts.
start = test_support.start
snapshot = test_support.snapshot


def command(*arguments, check=True):
    with start(arguments, stdout=subprocess.PIPE, stderr=subprocess.PIPE) as process:
        try:
            stdout, stderr = process.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            process.kill()
            raise
    if check and process.returncode != 0:
        raise AssertionError(f"{' '.join(arguments)}: {stderr.decode(errors='replace')}")
    return subprocess.CompletedProcess(arguments, process.returncode, stdout, stderr)


def is_mounted(point):
    # os.path.ismount cannot tell a FUSE mount whose process has died
    with open("/proc/self/mounts") as mounts:
        return any(line.split()[1] == point for line in mounts)


def unmount(point):
    for _ in range(100):
        result = command("umount", point, check=False)
        if result.returncode == 0 or not is_mounted(point):
            return
        time.sleep(0.05)  # busy a moment longer, e.g. a loop device still letting go
    command("umount", "-l", point, check=False)


@contextlib.contextmanager
def mounted(device, point, fs_type, options=()):
    os.makedirs(point, exist_ok=True)
    command("mount", "-t", fs_type, *(["-o", ",".join(options)] if options else []), device, point)
    with held(lambda: unmount(point)):
        yield point


@contextlib.contextmanager
def loop_device(path, read_only=False):
    device = command("losetup", "--find", "--show", *(["--read-only"] if read_only else []),
                     path).stdout.decode().strip()

    def detach():
        for _ in range(100):
            if command("losetup", "-d", device, check=False).returncode == 0:
                return
            time.sleep(0.05)

    with held(detach):
        yield device


@contextlib.contextmanager
def fuse_process(arguments, point):
    """A FUSE file system served by arguments (in the foreground) at point."""
    os.makedirs(point, exist_ok=True)
    errors = point + ".errors"
    with open(errors, "wb") as output:
        process = start(arguments, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=output)

    def stop():
        unmount(point)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()

    with held(stop):
        deadline = time.monotonic() + 10
        while not is_mounted(point):
            if process.poll() is not None or time.monotonic() > deadline:
                with open(errors, "rb") as output:
                    raise AssertionError(f"{arguments[0]} did not mount: {output.read().decode()}")
            time.sleep(0.01)
        yield point


# ----------------------------------------------------------------------------------------
# Disk images as data: the blocks that are not zero, then the writes of a log on top.


def nonzero_extents(path):
    extents = []
    with open(path, "rb") as image:
        offset = 0
        while block := image.read(1 << 20):
            for at in range(0, len(block), BLOCK):
                piece = block[at : at + BLOCK]
                if piece.count(0) != len(piece):
                    if extents and extents[-1][0] + len(extents[-1][1]) == offset + at:
                        extents[-1] = (extents[-1][0], extents[-1][1] + piece)
                    else:
                        extents.append((offset + at, piece))
            offset += len(block)
    return extents


def write_image(path, size, *layers):
    descriptor = os.open(path, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        os.ftruncate(descriptor, size)
        for layer in layers:
            for offset, data in layer:
                os.pwrite(descriptor, data, offset)
    finally:
        os.close(descriptor)


class FileSystem:
    """One file system with the fixtures in its directory data/, as an image."""

    _made = {}

    def __init__(self, name):
        self.name = name
        self.size, self.mkfs, self.options = FILE_SYSTEMS[name]
        path = os.path.join(SCRATCH, name + ".base")
        command("truncate", "-s", str(self.size), path)
        command(*self.mkfs, path)
        with loop_device(path) as device, mounted(device, path + ".mnt", name, self.options) as point:
            os.mkdir(os.path.join(point, "data"))
            for entry, content in FIXTURES.items():
                with open(os.path.join(point, "data", entry), "wb") as f:
                    f.write(content)
        self.base = nonzero_extents(path)
        os.unlink(path)

    @classmethod
    def made(cls, name):
        if name not in cls._made:
            cls._made[name] = cls(name)
        return cls._made[name]


class Recording:
    def __init__(self, entries, outcome, files, files_again, rerun):
        self.entries = entries  # the log of logging_disk
        self.outcome = outcome  # what the steps gave back
        self.files = files  # the data directory as the steps left it, before the unmount
        self.files_again = files_again  # and once the disk is mounted again
        self.rerun = rerun  # what run_again gave, and the files after it

    def made_by_the_steps(self):
        """The entries between the marks "start" and "end"."""
        labels = [data if k == logging_disk.MARK else None for k, _, data in self.entries]
        return self.entries[labels.index(b"start") : labels.index(b"end")]

    def count(self, kind):
        """How many entries of kind the steps made."""
        return [k for k, _, _ in self.made_by_the_steps()].count(kind)

    def fault_met(self, by_the_steps=False):
        entries = self.made_by_the_steps() if by_the_steps else self.entries
        return any(k in (logging_disk.FAILED_WRITE, logging_disk.FAILED_FLUSH) for k, _, _ in entries)


def readable_files(point):
    """The data directory's files, or None where the file system no longer reads (xfs shuts
    down at a failed write or flush)."""
    try:
        return snapshot(os.path.join(point, "data"))
    except OSError:
        return None


def record(fs, steps, fault=None, read_only=False, run_again=None):
    """Runs steps(directory, mark_complete) on a fresh copy of fs through the logging disk:
    mounted, synced, marked "start", the fault armed, the steps, unmounted; then mounted again
    to see what the disk kept, and where it holds the legacy file still as DURADUD.DAT,
    run_again(directory) there."""
    work = tempfile.mkdtemp(dir=SCRATCH)
    try:
        image, log = os.path.join(work, "image"), os.path.join(work, "log")
        write_image(image, fs.size, fs.base)
        disk = os.path.join(work, "disk")
        control_path = os.path.join(disk, "control")

        def control(line):
            with open(control_path, "w") as f:
                f.write(line + "\n")

        with contextlib.ExitStack() as stack:
            stack.enter_context(fuse_process(
                [DEBIAN_PYTHON, os.path.join(HERE, "logging_disk.py"), image, log, disk], disk))
            device = stack.enter_context(loop_device(os.path.join(disk, "disk")))
            options = [*fs.options, *(["ro"] if read_only else [])]
            point = stack.enter_context(mounted(device, os.path.join(work, "fs"), fs.name, options))
            command("sync", "-f", point)
            control("mark start")
            if fault:
                control("fail %s %d" % fault)
            outcome = steps(os.path.join(point, "data"), lambda: control("mark complete"))
            files = readable_files(point)
            control("mark end")
        with loop_device(image) as device, mounted(device, os.path.join(work, "again"), fs.name, fs.options) as point:
            files_again = readable_files(point)
            rerun = None
            if run_again and files_again and files_again.get(DAT) == LEGACY:
                rerun = (run_again(os.path.join(point, "data")), readable_files(point))
        return Recording(logging_disk.read_log(log), outcome, files, files_again, rerun)
    finally:
        shutil.rmtree(work, ignore_errors=True)


# ----------------------------------------------------------------------------------------
# The steps that are recorded: the program itself, and unsafe copies of its file steps.


class Outcome:
    def __init__(self, status, stdout, stderr):
        # The note that tells the operator why is the note tests' own.
        self.status, self.stdout = status, stdout
        self.stderr, self.note = test_support.split_note(stderr, after_open_line=True)

    def report(self):
        """The failure report's number and location, or None."""
        match = re.fullmatch(rb"Runtime error (\d{3}) at ([0-9A-F]{4}:[0-9A-F]{4})\.\r?\n?", self.stdout)
        return (int(match.group(1)), match.group(2).decode()) if match else None


def the_program(directory, mark_complete=lambda: None, prefix=()):
    """The installed program with its key on standard input, and no terminal."""
    process = start([*prefix, test_support.PROGRAM], cwd=directory, stdin=subprocess.PIPE,
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    process.stdin.write(b"y")
    process.stdin.close()
    stderr = b""
    marked = False
    while chunk := os.read(process.stderr.fileno(), 65536):
        stderr += chunk
        if not marked and COMPLETE.rstrip() in stderr:
            mark_complete()
            marked = True
    stdout = process.stdout.read()
    process.wait(timeout=60)
    process.stdout.close()
    process.stderr.close()
    return Outcome(process.returncode, stdout, stderr)


def the_program_in_an_unreadable_directory(directory, mark_complete):
    """The program run by a user who may write and search the directory but not read it (mode
    0300), so that it syncs the whole file system in place of the directory."""
    for entry in (directory, *(os.path.join(directory, name) for name in FIXTURES)):
        os.chown(entry, 65534, 65534)
    os.chmod(directory, 0o300)
    as_nobody = ("/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups")
    return the_program(directory, mark_complete, prefix=as_nobody)


# The program syncs the directory, or where it cannot open it, the whole file system.
WAYS_TO_RUN = [("", the_program), (", directory mode 0300", the_program_in_an_unreadable_directory)]


def unsafe_steps(flaw):
    """The file steps as a careless program would do them, with one flaw."""

    def steps(directory, mark_complete):
        def path(name):
            return os.path.join(directory, name)

        if flaw == "rewrites the data file in place":
            data = os.open(path(DAT), os.O_RDWR)
            new = upgraded(os.pread(data, LEGACY_SIZE, 0))
            os.pwrite(data, new, 0)
            os.ftruncate(data, DATA_SIZE)
            os.fsync(data)
            os.close(data)
        else:
            with open(path(DAT), "rb") as f:
                new = upgraded(f.read(LEGACY_SIZE))
            descriptor = os.open(path(NEW_FILE), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
            os.write(descriptor, new)
            if flaw != "no flush of the new file":
                os.fsync(descriptor)
            os.close(descriptor)
            os.unlink(path(OLD))
            os.rename(path(DAT), path(OLD))
            os.rename(path(NEW_FILE), path(DAT))
            if flaw != "no flush of the directory":
                directory_descriptor = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
                os.fsync(directory_descriptor)
                os.close(directory_descriptor)
        mark_complete()

    return steps


UNSAFE_FLAWS = ["no flush of the new file", "no flush of the directory", "rewrites the data file in place"]

# ----------------------------------------------------------------------------------------
# Crash states: which writes of a log reached the medium when the power went.


def crash_states(entries, seed):
    """The log's writes, a block each, and the crash states of its moments after the mark
    "start": for each, the writes it kept, as (count, extra) - the first count writes and
    then those numbered in extra - mapped to whether the moment lies after "complete".

    A cut keeps every write before the last flush, and of those since it, any subset: every
    prefix, every subset of up to ALL_SUBSETS_UP_TO writes, and RANDOM_SUBSETS random ones of
    more. Of a run of writes between two flushes, a cut at its end allows all of these, so
    the run's states count as after "complete" when its closing flush (or the log's end) is."""
    writes, runs, since_flush = [], [], []
    durable, started, completed = 0, False, False
    for kind, offset, data in entries:
        if kind == logging_disk.WRITE:
            while data:
                piece = BLOCK - offset % BLOCK
                writes.append((offset, data[:piece]))
                since_flush.append(len(writes) - 1)
                offset, data = offset + piece, data[piece:]
        elif kind == logging_disk.FLUSH:
            if started:
                runs.append((durable, since_flush, completed))
            durable, since_flush = len(writes), []
        elif kind == logging_disk.MARK:
            started = True
            completed = completed or data == b"complete"
    runs.append((durable, since_flush, completed))

    chance = random.Random(seed)
    states = {}
    for durable, pending, after_complete in runs:
        kept = [pending[:k] for k in range(len(pending) + 1)]
        if len(pending) <= ALL_SUBSETS_UP_TO:
            kept += [list(c) for k in range(len(pending)) for c in itertools.combinations(pending, k)]
        else:
            kept += [[w for w in pending if chance.random() < 0.5] for _ in range(RANDOM_SUBSETS)]
        for chosen in kept:
            count = durable
            while chosen and chosen[0] == count:
                count, chosen = count + 1, chosen[1:]
            state = (count, tuple(chosen))
            states[state] = states.get(state, False) or after_complete
    return writes, states


def violations_of(files, after_complete):
    found = []
    if LEGACY not in (files.get(DAT), files.get(OLD)):
        found.append("the legacy data is whole in neither DURADUD.DAT nor DURADUD.OLD")
    if files.get(DAT) not in (None, LEGACY, NEW):
        found.append("DURADUD.DAT is neither the legacy file nor the new record")
    if after_complete and (files.get(DAT), files.get(OLD)) != (NEW, LEGACY):
        found.append('after "Updating Complete", DURADUD.DAT is not the new record with DURADUD.OLD the legacy file')
    return found


def check_crash_state(fs, writes, state, after_complete, image):
    """What is wrong with the disk of one crash state, once its file system has recovered it."""
    count, extra = state
    write_image(image, fs.size, fs.base, writes[:count], [writes[i] for i in extra])
    # An image that does not mount is tried once more on a loop device of its own: with many
    # attached side by side, the kernel now and then gives a device whose size it has not yet
    # set ("can't read superblock", nothing from the file system). The same bytes that truly do
    # not mount fail again.
    for attempt in (1, 2):
        with loop_device(image) as device, contextlib.ExitStack() as stack:
            try:
                point = stack.enter_context(
                    mounted(device, image + ".mnt", fs.name, fs.options))
            except AssertionError as error:
                if attempt == 2:
                    return [f"does not mount: {error}"]
                continue
            try:
                files = snapshot(os.path.join(point, "data"))
            except OSError as error:
                return [f"cannot be read: {error}"]
        return violations_of(files, after_complete)


def check_recording(fs, recording, seed=SEED):
    """Every crash state of recording, checked side by side: (states, violations)."""
    writes, states = crash_states(recording.entries, seed)
    local = threading.local()

    def check(item):
        if not hasattr(local, "image"):
            local.image = tempfile.mkdtemp(dir=SCRATCH) + "/image"
        state, after_complete = item
        return state, check_crash_state(fs, writes, state, after_complete, local.image)

    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        results = list(pool.map(check, states.items()))
    return len(states), [(state, problems) for state, problems in results if problems]


def describe(violations, limit=5):
    return "\n".join(f"  writes 0..{count - 1} and {list(extra)}: {'; '.join(problems)}"
                     for (count, extra), problems in violations[:limit]) + f"\n  (seed {SEED})"


# ----------------------------------------------------------------------------------------
# The manual's recovery table: for where a run stopped, what the files hold. A value is the
# content, MISSING, USELESS (missing, empty, partial or of any bytes: a failed disk write may
# leave a new file of the right size that holds something else) or OLDER_OR_MISSING.

MISSING = None
USELESS = "missing, empty or partial, useless"
OLDER_OR_MISSING = "the older backup or missing"
RECOVERY_TABLE = [
    # from,       to,          DURADUD.DAT, DURADUD.NEW,     DURADUD.OLD
    ("0000:0000", "0006:FFFF", LEGACY, MISSING, OLDER_BACKUP),
    ("0007:0000", "000B:FFFF", LEGACY, USELESS, OLDER_BACKUP),
    ("000C:0000", "000D:FFFF", LEGACY, NEW, OLDER_OR_MISSING),
    ("000E:0000", "000E:0001", MISSING, NEW, LEGACY),
    ("000E:0002", "FFFF:FFFF", NEW, MISSING, LEGACY),
]


def in_table_state(files, location=None):
    """Whether files are in the state the table gives for location (for any, without)."""
    return table_row(files, location) is not None


def table_row(files, location=None):
    """The first row of the table whose state files are in (among the rows for location)."""

    def fits(expected, content):
        if expected == USELESS:
            return True
        if expected == OLDER_OR_MISSING:
            return content in (None, OLDER_BACKUP)
        return content == expected

    if files is None or set(files) - {DAT, NEW_FILE, OLD}:
        return None
    for row, (first, last, dat, new, old) in enumerate(RECOVERY_TABLE):
        if location is None or first <= location <= last:
            if all(fits(e, files.get(n)) for e, n in ((dat, DAT), (new, NEW_FILE), (old, OLD))):
                return row
    return None


# ----------------------------------------------------------------------------------------
# The tests.


class PowerCut(unittest.TestCase):
    def test_a_power_cut_at_any_block_write_leaves_the_data_whole(self):
        for (name, (way, steps)) in itertools.product(FILE_SYSTEMS, WAYS_TO_RUN):
            with self.subTest(name + way):
                fs = FileSystem.made(name)
                recording = record(fs, steps)
                self.assertEqual(recording.outcome.status, 0, recording.outcome.stderr)
                self.assertEqual(recording.files, {DAT: NEW, OLD: LEGACY})
                checked, violations = check_recording(fs, recording)
                print(f"{name}{way}: {checked} crash states, {len(violations)} violations", file=sys.stderr)
                self.assertEqual(violations, [], describe(violations))
                self.assertGreater(checked, 10)

    def test_the_check_finds_the_faults_of_unsafe_file_steps(self):
        for name in FILE_SYSTEMS:
            fs = FileSystem.made(name)
            for flaw in UNSAFE_FLAWS:
                with self.subTest(name, flaw=flaw):
                    checked, violations = check_recording(fs, record(fs, unsafe_steps(flaw)))
                    kinds = sorted({problem for _, problems in violations for problem in problems})
                    print(f"{name}, {flaw}: {checked} crash states, {len(violations)} violations: {kinds}",
                          file=sys.stderr)
                    self.assertNotEqual(violations, [])


def side_by_side(work, items):
    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        return list(pool.map(work, items))


PROGRAM_FLUSHES = ("000B:0001", "000E:0002")  # forcing DURADUD.NEW, then the directory, to the disk


class FailingDisk(unittest.TestCase):
    def test_a_failed_flush_or_write_is_reported_and_never_shown_complete(self):
        """Each flush of a run, and each write, fails in a run of its own. The file system
        passes the failure on to the program's flush, which reports it; the files are as the
        table says, and so they are once the disk is mounted again, where a new run upgrades
        them. Only a write
        that the file system takes back (btrfs keeps two copies of its metadata) may let the
        run finish, and then the upgrade is on the disk. A run may flush less than the first
        (ext4's sync adds a flush only where its commit has sent none yet): a fault numbered
        past its last one comes after the steps, which then upgrade as on a good disk."""
        for (name, (way, steps)) in itertools.product(FILE_SYSTEMS, WAYS_TO_RUN):
            fs = FileSystem.made(name)
            run = record(fs, steps)
            faults = [("flush", n) for n in range(1, run.count(logging_disk.FLUSH) + 1)]
            faults += [("write", n) for n in range(1, run.count(logging_disk.WRITE) + 1)]
            outcomes = side_by_side(
                lambda fault: (fault, record(fs, steps, fault, run_again=the_program)), faults)
            summary = {}
            for (kind, n), failed in outcomes:
                with self.subTest(name + way, fault=f"{kind} {n}"):
                    outcome = failed.outcome
                    self.assertTrue(failed.fault_met())
                    self.assertTrue(in_table_state(failed.files_again), failed.files_again)
                    if failed.rerun:  # from the state the disk kept, a new run upgrades
                        self.assertEqual(failed.rerun[0].status, 0, failed.rerun[0].stdout)
                        self.assertEqual(failed.rerun[1], {DAT: NEW, OLD: LEGACY})
                    if not failed.fault_met(by_the_steps=True):
                        self.assertEqual((outcome.status, outcome.stdout), (0, b""))
                        self.assertIn(COMPLETE, outcome.stderr)
                        self.assertEqual((failed.files, failed.files_again), ({DAT: NEW, OLD: LEGACY},) * 2)
                        summary["fault after the steps"] = summary.get("fault after the steps", 0) + 1
                        continue
                    if outcome.status == 0 and kind == "write":
                        self.assertIn(COMPLETE, outcome.stderr)
                        self.assertEqual(failed.files_again, {DAT: NEW, OLD: LEGACY})
                        summary["completed, upgrade on the disk"] = summary.get("completed, upgrade on the disk", 0) + 1
                        continue
                    number, location = outcome.report() or (None, None)
                    self.assertEqual((outcome.status, number), (162, 162), outcome.stdout)
                    self.assertIn(location, PROGRAM_FLUSHES)
                    self.assertNotIn(COMPLETE.rstrip(), outcome.stderr)
                    if failed.files is not None:  # xfs shuts down: nothing reads any more
                        self.assertTrue(in_table_state(failed.files, location), failed.files)
                    key = f"162 at {location}"
                    summary[key] = summary.get(key, 0) + 1
            print(f"{name}{way}: {len(faults)} failing flushes and writes: {summary}", file=sys.stderr)


def filled_to_the_last_byte(steps):
    """steps, on a file system that a file beside the data directory has filled."""

    def fill_then(directory, mark_complete):
        descriptor = os.open(os.path.join(directory, "..", "filler"), os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            room = os.statvfs(directory).f_bavail * os.statvfs(directory).f_bsize
            while room >= BLOCK:  # most of it at once, without writing it
                try:
                    os.posix_fallocate(descriptor, os.lseek(descriptor, 0, os.SEEK_END), room)
                except OSError:
                    room //= 2
            for piece in (BLOCK, 512, 1):
                with contextlib.suppress(OSError):
                    while os.write(descriptor, b"\xff" * piece):
                        pass
        finally:
            os.close(descriptor)
        command("sync", "-f", directory)
        return steps(directory, mark_complete)

    return fill_then


class FullOrReadOnlyDisk(unittest.TestCase):
    def test_a_full_disk_gives_101_with_the_files_as_the_table_says(self):
        for name in FILE_SYSTEMS:
            with self.subTest(name):
                run = record(FileSystem.made(name), filled_to_the_last_byte(the_program))
                number, location = run.outcome.report() or (None, None)
                self.assertEqual((run.outcome.status, number), (101, 101), run.outcome.stdout)
                self.assertNotIn(COMPLETE.rstrip(), run.outcome.stderr)
                self.assertTrue(in_table_state(run.files, location), run.files)
                self.assertTrue(in_table_state(run.files_again, location), run.files_again)
                print(f"{name}, full: 101 at {location}", file=sys.stderr)

    def test_a_tmpfs_without_room_for_the_record_or_a_file_gives_101(self):
        # a tmpfs shrunk to just what the fixtures take
        for room, location in [("size", "000A:0001"), ("nr_inodes", "0007:0001")]:
            with self.subTest(room), contextlib.ExitStack() as stack:
                point = stack.enter_context(mounted("tmpfs", tempfile.mkdtemp(dir=SCRATCH), "tmpfs",
                                                    ["size=1m", "nr_inodes=64"]))
                for entry, content in FIXTURES.items():
                    with open(os.path.join(point, entry), "wb") as f:
                        f.write(content)
                usage = os.statvfs(point)
                used = {"size": (usage.f_blocks - usage.f_bfree) * usage.f_bsize,
                        "nr_inodes": usage.f_files - usage.f_ffree}
                command("mount", "-o", f"remount,{room}={used[room]}", point)
                outcome = the_program(point)
                self.assertEqual((outcome.status, outcome.report()), (101, (101, location)), outcome.stdout)
                self.assertNotIn(COMPLETE.rstrip(), outcome.stderr)
                self.assertTrue(in_table_state(snapshot(point), location))

    def test_a_read_only_mount_is_no_usable_data_file_and_nothing_is_written(self):
        for name in FILE_SYSTEMS:
            with self.subTest(name):
                run = record(FileSystem.made(name), the_program, read_only=True)
                self.assertEqual((run.outcome.stdout, run.outcome.status), (b"", 1))
                self.assertEqual(run.outcome.stderr, PROMPT + b"Y" + NOT_HERE)
                self.assertIn(b"cannot open DURADUD.DAT for reading and writing: Read-only file system",
                              run.outcome.note)
                self.assertEqual(run.files, FIXTURES)
                self.assertEqual(run.count(logging_disk.WRITE), 0, "the disk was written")


class Fat(unittest.TestCase):
    """FAT, the home such DOS data often has, through FUSE (fusefat): no rename without
    replacing, no hard links, no owners."""

    @classmethod
    def setUpClass(cls):
        cls.image = os.path.join(SCRATCH, "fat.base")
        command("mkfs.vfat", "-C", cls.image, "1024")
        with fat_mounted(cls.image) as point:
            for entry, content in FIXTURES.items():
                with open(os.path.join(point, entry), "wb") as f:
                    f.write(content)
                # Written long before the upgrade, as an operator's data is: fusefat stamps a
                # file it renames with the time of the rename.
                os.utime(os.path.join(point, entry), (1577872800, 1577872800))

    @contextlib.contextmanager
    def fresh_copy(self):
        work = tempfile.mkdtemp(dir=SCRATCH)
        try:
            image = os.path.join(work, "image")
            shutil.copyfile(self.image, image)
            with fat_mounted(image) as point:
                yield point
        finally:
            shutil.rmtree(work, ignore_errors=True)

    def test_a_whole_run_upgrades(self):
        with self.fresh_copy() as point:
            outcome = the_program(point)
            self.assertEqual((outcome.stderr, outcome.stdout, outcome.status), (PROMPT + b"Y" + COMPLETE, b"", 0))
            self.assertEqual(snapshot(point), {DAT: NEW, OLD: LEGACY})

    def test_a_kill_at_any_call_leaves_a_state_of_the_table(self):
        with self.fresh_copy() as point:
            calls = test_support.traced_calls(point)
        names = [call[: call.index("(")] for call in calls]
        key_read = next(i for i, call in enumerate(calls) if call.startswith('read(0, "y", 1)'))

        def kill_at(index):
            name = names[index]
            occurrence = names[: index + 1].count(name)
            kill = ("/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", f"-einject={name}:signal=KILL:when={occurrence}")
            with self.fresh_copy() as point:
                outcome = the_program(point, prefix=kill)
                return f"{name} #{occurrence}", outcome.status, snapshot(point)

        rows = set()
        for call, status, files in side_by_side(kill_at, range(key_read + 1, len(names))):
            with self.subTest(call=call):
                self.assertNotEqual(status, 0, "the kill did not happen")
                self.assertTrue(in_table_state(files), {n: len(c) for n, c in files.items()})
                rows.add(table_row(files))
        print(f"fat: {len(names) - key_read - 1} kills, rows of the table: {sorted(rows)}", file=sys.stderr)
        self.assertEqual(rows, set(range(len(RECOVERY_TABLE))), "the kills missed a stage of the run")


@contextlib.contextmanager
def fat_mounted(image):
    point = image + ".mnt"
    with fuse_process(["fusefat", "-f", "-o", "rw+", image, point], point):
        yield point


if __name__ == "__main__":
    test_support.main()
