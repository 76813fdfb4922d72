"""What the program's tests share: the texts of the screen, and ways to run the built program as
an operator or a script would. The sample data files come from records/sample_records.py.

A test file runs as: python3 FILE PATH-TO-duradud-upgrade [unittest arguments]
"""

import atexit
import concurrent.futures
import fcntl
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "records"))
from sample_records import DATA_SIZE, LEGACY_SIZE, counted, legacy_file, upgraded  # noqa: E402,F401

PROGRAM = None

# From its fork to its exec, a child process holds a copy of every descriptor of the test, the
# files that other threads have open included. A data file so held is open in a second process,
# and the program rightly refuses it as in use (32). Tests run side by side in threads, so no
# process starts while a thread has a file of a run open.
FILES_OR_START = threading.RLock()


class _StartedUnderTheLock(subprocess.Popen):
    """subprocess.Popen, under FILES_OR_START: every process a test starts, subprocess.run's
    too, is started so, since a script a thread has just written is busy ("Text file busy")
    while a process forked meanwhile holds it open to write."""

    def __init__(self, *arguments, **options):
        with FILES_OR_START:
            super().__init__(*arguments, **options)


subprocess.Popen = _StartedUnderTheLock


def start(arguments, **options):
    """subprocess.Popen, which returns once the child has made its exec."""
    with FILES_OR_START:
        return subprocess.Popen(arguments, **options)


def write_files(directory, files):
    """Writes each name: content of files into directory."""
    with FILES_OR_START:
        for name, content in files.items():
            with open(os.path.join(directory, name), "wb") as f:
                f.write(content)


# The exit status of a test file that left out a part (a test or a subtest skipped) and failed in
# none: ctest reports it as skipped, never as passed (SKIP_RETURN_CODE in CMakeLists.txt).
SKIPPED = 77


def main():
    """Takes the program's path from the command line, then runs the calling file's tests."""
    global PROGRAM
    PROGRAM = runnable_by_everyone(os.path.abspath(sys.argv.pop(1)))
    result = unittest.main(module="__main__", exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    if result.skipped:
        print(f"{len(result.skipped)} skipped, so this test is reported as skipped:", file=sys.stderr)
        for test, reason in result.skipped:
            print(f"  {test}: {reason}", file=sys.stderr)
        sys.exit(SKIPPED)


def runnable_by_everyone(program):
    """program, or a copy of it that every user may run: some tests run it as another user, and
    a build tree may lie under a home that no one else may enter."""
    folder = os.path.dirname(program)
    while os.stat(folder).st_mode & 0o001:
        if folder == "/":
            return program
        folder = os.path.dirname(folder)
    copies = tempfile.mkdtemp(prefix="duradud-program-")
    os.chmod(copies, 0o755)
    atexit.register(shutil.rmtree, copies, True)
    copy = os.path.join(copies, os.path.basename(program))
    shutil.copy2(program, copy)
    os.chmod(copy, 0o755)
    return copy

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
# What a run on a terminal writes last where it would end with the cursor past a line's start
# (after a declined answer, or "Run this in the same dir as DURADUD.DAT"), so that the shell's
# prompt starts a line of its own.
ENDED = b"\r\n"


def report(number, location):
    return b"Runtime error %03d at %s.\r\n" % (number, location.encode())


# ----------------------------------------------------------------------------------------
# Running the program.


# The plain line on standard error that ends a failed run, after the terminal is as it was
# (notes.h): a test of the screen or of standard error sees what comes before it, and a test of
# the note itself sees the note. It is the last thing written, starts a line (a console may wrap
# it), and ends by pointing to duradud-show --status. Without a terminal the dialogue on
# standard error leaves its line open, and the note's own line end before it is the note's.
NOTE_START = b"duradud-upgrade: "
NOTE_ENDS = (b"; duradud-show --status tells what to do",  # on Windows, duradud-show.exe
             b"; duradud-show.exe --status tells what to do")


def split_note(output, after_open_line=False):
    """output without the note a failed run ends with, and the note (b"" where there is none)."""
    start = output.rfind(NOTE_START)
    unwrapped = output[start:].replace(b"\r\n", b"")
    if (start < 0 or (start > 0 and output[start - 1:start] != b"\n")
            or not any(end in unwrapped for end in NOTE_ENDS)):
        return output, b""
    if after_open_line and output[:start].endswith(b"\r\n"):
        start -= 2
    return output[:start], output[start:]


class Run:
    def __init__(self, screen, status, stdout, leftover_input, mode_before, mode_after):
        self.screen, self.note = split_note(screen)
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


def type_keys(master, keys, gap=0.15):
    """Types keys at once, or, given a list of pieces, with a pause of gap seconds between them,
    as a slow remote link delivers the bytes of one key, or as a person types."""
    for index, piece in enumerate([keys] if isinstance(keys, bytes) else keys):
        if index and gap >= 0.001:
            time.sleep(gap)
        elif index:  # too short for sleep, which takes a tenth of a millisecond at least
            until = time.perf_counter() + gap
            while time.perf_counter() < until:
                pass
        os.write(master, piece)


def run_child_on_terminal(slave, directory, stdout_file, prefix, arguments, exec_made):
    """In a child just forked: the program, on the terminal behind slave as its controlling one.
    What keeps it from starting goes to the parent through exec_made."""
    try:
        os.setsid()
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
        os.dup2(slave, 0)
        os.dup2(slave, 1)
        os.dup2(slave, 2)
        if stdout_file:
            os.dup2(os.open(stdout_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644), 1)
        os.chdir(directory)
        os.execv(prefix[0] if prefix else PROGRAM, [*prefix, PROGRAM, *arguments])
    except BaseException as error:
        os.write(exec_made, repr(error).encode())
    finally:
        os._exit(127)


def run_on_terminal(
    directory, keys=b"y", *, type_ahead=False, stdout_file=None, prefix=(), signal_at_prompt=None,
    hang_up_at_prompt=False, prompt_end=b"Continue? (Y/N) : ", arguments=(), key_gap=0.15,
    timeout=20, settings=None,
):
    """Runs the program, given arguments, on a new pseudo-terminal, its controlling terminal,
    and types keys once the screen ends with prompt_end (or at once, with type_ahead), after
    sending the signal_at_prompt (one, or a tuple of them). settings, if given, changes the
    terminal's settings (as termios.tcgetattr gives them) before the program starts."""
    master, slave = os.openpty()
    if settings:
        termios.tcsetattr(slave, termios.TCSANOW, settings(termios.tcgetattr(slave)))
    if type_ahead:
        # So that a key typed before the program takes the terminal is not echoed by it.
        mode = termios.tcgetattr(slave)
        mode[3] &= ~termios.ECHO
        termios.tcsetattr(slave, termios.TCSANOW, mode)
    mode_before = termios.tcgetattr(slave)
    if type_ahead:
        os.write(master, keys)
    with FILES_OR_START:
        # The child closes its copy of exec_made, which it inherits, at its exec.
        exec_awaited, exec_made = os.pipe()
        pid = os.fork()
        if pid == 0:
            run_child_on_terminal(slave, directory, stdout_file, prefix, arguments, exec_made)
        os.close(exec_made)
        not_started = os.read(exec_awaited, 4096)
        os.close(exec_awaited)
    if not_started:
        os.waitpid(pid, 0)
        os.close(master)
        os.close(slave)
        raise AssertionError("the program did not start: " + not_started.decode())


    screen = bytearray()
    typed = type_ahead
    echo_waited = None
    deadline = time.monotonic() + timeout
    status = None
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master] if master is not None else [], [], [], 0.02)
        if ready:
            screen += os.read(master, 65536)
            continue
        if status is not None:
            break  # the program has ended and its output is drained
        done, raw_status = os.waitpid(pid, os.WNOHANG)
        if done:
            status = os.waitstatus_to_exitcode(raw_status)
        elif not typed and screen.endswith(prompt_end):
            # Wine's console takes the terminal out of its echo only once the program reads a
            # key: one typed before that is echoed by the terminal itself ("yY"). The keys go
            # once the terminal no longer echoes, or after a few seconds (a program that leaves
            # the echo on shows it on the screen).
            echo_waited = echo_waited or time.monotonic() + 5
            if (keys is not None and termios.tcgetattr(slave)[3] & termios.ECHO
                    and time.monotonic() < echo_waited):
                continue
            typed = True
            if hang_up_at_prompt:
                os.close(master)  # the terminal goes away, as when its window is closed
                master = None
            else:
                for number in signal_at_prompt if isinstance(signal_at_prompt, tuple) else [signal_at_prompt]:
                    if number:
                        os.kill(pid, number)
                if keys is not None:
                    type_keys(master, keys, key_gap)
    if status is None:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        raise AssertionError("the program did not end; the screen shows %r" % bytes(screen))
    if master is None:
        os.close(slave)
        return Run(bytes(screen), status, None, None, None, None)
    leftover = pending_input(slave)
    mode_after = termios.tcgetattr(slave)
    os.close(master)
    os.close(slave)
    stdout = None
    if stdout_file:
        with open(stdout_file, "rb") as f:
            stdout = f.read()
    return Run(bytes(screen), status, stdout, leftover, mode_before, mode_after)


def run_without_terminal(directory, stdin=b"y", prefix=(), program=None, arguments=(), **options):
    """Runs the program, given arguments, as a script or cron would: no controlling terminal,
    stdin a pipe. options go to subprocess.Popen (umask, preexec_fn, ...)."""
    arguments = [*prefix, program or PROGRAM, *arguments]
    with start(arguments, cwd=directory, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
               stderr=subprocess.PIPE, start_new_session=True, **options) as process:
        try:
            stdout, stderr = process.communicate(stdin, timeout=60)
        except subprocess.TimeoutExpired:
            process.kill()
            raise
    stderr, note = split_note(stderr, after_open_line=True)
    completed = subprocess.CompletedProcess(arguments, process.returncode, stdout, stderr)
    completed.note = note
    return completed


def traced_calls(directory, *strace_options, program=None, **options):
    """The system calls of one successful run without a terminal, as strace writes them (one
    a line, without the process number)."""
    with tempfile.TemporaryDirectory() as log_directory:
        log = os.path.join(log_directory, "calls")
        trace = ("/usr/bin/strace", "-f", "-o", log, *strace_options)
        result = run_without_terminal(directory, prefix=trace, program=program, **options)
        if result.returncode != 0:
            raise AssertionError(f"the traced run ended with {result.returncode}: {result.stderr!r}")
        with open(log) as f:
            return [re.sub(r"^\d+ +", "", line) for line in f if re.match(r"^\d+ +\w+\(", line)]


def traced_from_the_prompt(directory, *strace_options, key=b"y", arguments=()):
    """Runs the program, given arguments, without a terminal and attaches strace to it once it
    waits at the prompt, so that its calls, and the occurrences an injection counts, start at
    the key read whatever the start-up made (a sanitizer's start-up makes a varying number).
    Gives the exit status and the calls from the key read on, as strace writes them."""
    with tempfile.TemporaryDirectory() as log_directory:
        log = os.path.join(log_directory, "calls")
        process = start([PROGRAM, *arguments], cwd=directory, stdin=subprocess.PIPE,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                   start_new_session=True)
        shown = b""
        while not shown.endswith(b"Continue? (Y/N) : "):
            piece = os.read(process.stderr.fileno(), 4096)
            if not piece:
                raise AssertionError("the dialogue ended before the prompt: %r" % shown)
            shown += piece
        tracer = start(["/usr/bin/strace", "-o", log, *strace_options,
                                   "-p", str(process.pid)],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE)
        # strace says so once it sees every call the program makes.
        while b"attached" not in tracer.stderr.readline():
            if tracer.poll() is not None:
                raise AssertionError("strace did not attach")
        process.stdin.write(key)
        process.stdin.close()
        process.stderr.read()
        status = process.wait(timeout=60)
        tracer.wait(timeout=60)
        tracer.stderr.close()
        process.stderr.close()
        with open(log) as f:
            calls = [line for line in f if re.match(r"^\w+\(", line)]
        return status, calls


def strace_prefix(directory, name, *rules):
    """Runs the program under strace with rules for the calls on the file name: on a
    descriptor, strace knows the file by its real path; in a call that takes a name, by the
    name as the program spells it. strace's own notes go nowhere (on a terminal, the program
    itself writes nothing to standard error)."""
    real = os.path.realpath(os.path.join(directory, name))
    strace = ("/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-P", real, "-P", name)
    return ("/bin/sh", "-c", 'exec "$@" 2>/dev/null', "sh", *strace, *(f"-e{r}" for r in rules))


def shell_environment(folder):
    """The environment of a shell that runs printed commands as an operator types them: the
    programs' folder first on the PATH, and nothing else of the test's but a sanitizer's options
    (its leak check cannot run under strace, which a command's program may be run under)."""
    environment = {"PATH": f"{folder}:/usr/bin:/bin", "LANG": "C.UTF-8"}
    if "ASAN_OPTIONS" in os.environ:
        environment["ASAN_OPTIONS"] = os.environ["ASAN_OPTIONS"]
    return environment


def in_parallel(function, cases):
    """function of each case, in threads: the runs spend their time waiting on the program."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=32) as pool:
        return list(pool.map(function, cases))


def snapshot(directory):
    """Every entry of directory: file contents, or the kind of anything else."""
    entries = {}
    with FILES_OR_START:
        for name in sorted(os.listdir(directory)):
            path = os.path.join(directory, name)
            if os.path.isdir(path):
                entries[name] = "directory"
            else:
                with open(path, "rb") as f:
                    entries[name] = f.read()
    return entries


class ProgramTest(unittest.TestCase):
    # What a run on a terminal writes last after a message that ends mid-line, in the tests
    # that the Windows build shares.
    final_line_end = ENDED

    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="duradud-")
        self.addCleanup(shutil.rmtree, self.directory)
        self.legacy = legacy_file()

    def path(self, name):
        return os.path.join(self.directory, name)

    def put(self, name, content, mode=0o644):
        write_files(self.directory, {name: content})
        os.chmod(self.path(name), mode)

    def run_program(self, keys=b"y", **options):
        result = run_on_terminal(self.directory, keys, **options)
        self.assertEqual(result.mode_after, result.mode_before, "terminal settings not restored")
        return result

    def strace(self, name, *rules):
        return strace_prefix(self.directory, name, *rules)

    def assert_upgraded(self, legacy, files=None):
        self.assertEqual(
            files if files is not None else snapshot(self.directory),
            {"DURADUD.DAT": upgraded(legacy[:LEGACY_SIZE]), "DURADUD.OLD": legacy},
        )
