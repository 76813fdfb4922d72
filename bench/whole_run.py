"""Times whole runs of the installed utility without a terminal (the key from standard input)
beside a minimal C program that makes only the system calls the file steps need, and prints
for each the median wall time, the system calls after start-up and the peak memory; then the
heap allocations of the utility beside those of an empty C++ program.

Usage: python3 bench/whole_run.py [PATH-TO-duradud-upgrade] [--runs N] [--beside PATH]...
(the default is duradud-upgrade on PATH, as installed; each --beside times another build of
it, an earlier commit's, say, interleaved with the others, and gives its ratio too)
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "upgrade"))
sys.path.insert(0, os.path.join(HERE, "..", "records"))
from sample_records import legacy_file  # noqa: E402
from test_support import traced_calls  # noqa: E402


def fresh_directory(root, sample, backup):
    directory = tempfile.mkdtemp(dir=root)
    with open(os.path.join(directory, "DURADUD.DAT"), "wb") as f:
        f.write(sample)
    with open(os.path.join(directory, "DURADUD.OLD"), "wb") as f:
        f.write(backup)
    return directory


def timed_run(program, directory):
    """One run's wall seconds."""
    read_end, write_end = os.pipe()
    os.write(write_end, b"y")
    os.close(write_end)
    null = os.open(os.devnull, os.O_WRONLY)
    # posix_spawn takes no working directory; this process changes its own around the spawn.
    here = os.getcwd()
    os.chdir(directory)
    start = time.perf_counter()
    try:
        pid = os.posix_spawn(program, [program], os.environ,
                             file_actions=[(os.POSIX_SPAWN_DUP2, read_end, 0),
                                           (os.POSIX_SPAWN_DUP2, null, 1),
                                           (os.POSIX_SPAWN_DUP2, null, 2)],
                             setsid=True)
        _, status = os.waitpid(pid, 0)
        elapsed = time.perf_counter() - start
    finally:
        os.chdir(here)
    os.close(read_end)
    os.close(null)
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{program} failed in {directory}")
    return elapsed


def peak_memory(program, directory):
    """Peak resident memory in KiB, as GNU time measures it (a spawn from this process would
    count this process's own memory)."""
    result = subprocess.run(["/usr/bin/time", "-f", "%M", program], cwd=directory, input=b"y",
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
    return int(result.stderr.split()[-1])


def calls_after_start_up(program, directory, first_call):
    """The names of the system calls from the first that matches first_call (the first the
    program's own code makes) to the end; and of those between the key's read and the line that
    says the upgrade is complete (none for a program that reads no key)."""
    calls = traced_calls(directory, program=program)
    start = next(i for i, call in enumerate(calls) if re.match(first_call, call))
    names = [call[: call.index("(")] for call in calls]
    key = next((i for i, call in enumerate(calls) if call.startswith('read(0, "y"')), None)
    if key is None:
        return names[start:], []
    end = next(i for i, call in enumerate(calls) if "Updating Complete" in call)
    return names[start:], names[key + 1:end]


def heap_allocations(program, directory):
    result = subprocess.run(["valgrind", program], cwd=directory, input=b"y", capture_output=True,
                            start_new_session=True)
    found = re.search(rb"total heap usage: ([\d,]+) allocs", result.stderr)
    return int(found.group(1).replace(b",", b""))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("utility", nargs="?", default=shutil.which("duradud-upgrade"))
    parser.add_argument("--runs", type=int, default=300)
    parser.add_argument("--beside", action="append", default=[])
    arguments = parser.parse_args()
    if not arguments.utility:
        raise SystemExit("no duradud-upgrade on PATH: install it, or name it")
    utility = os.path.abspath(arguments.utility)

    root = tempfile.mkdtemp(prefix="duradud-bench-")
    try:
        minimal = os.path.join(root, "minimal_run")
        subprocess.run(["cc", "-O2", "-o", minimal, os.path.join(HERE, "minimal_run.c")], check=True)
        empty = os.path.join(root, "empty")
        subprocess.run(["c++", "-O2", "-x", "c++", "-o", empty, "-"], input=b"int main() {}\n", check=True)

        sample, backup = legacy_file(), b"an earlier backup"
        programs = {"duradud-upgrade": utility, "minimal": minimal}
        for other in arguments.beside:
            programs[other] = os.path.abspath(other)
        times = {name: [] for name in programs}
        for _ in range(arguments.runs):
            for name, program in programs.items():  # interleaved, so drift hits both alike
                directory = fresh_directory(root, sample, backup)
                times[name].append(timed_run(program, directory))
                shutil.rmtree(directory)
        memory = {name: peak_memory(program, fresh_directory(root, sample, backup))
                  for name, program in programs.items()}

        # Start-up (the loader, the C and C++ libraries) ends where each program's own code
        # makes its first call.
        first_calls = {name: r"pipe2\(" for name in programs}
        first_calls["minimal"] = r'openat\(AT_FDCWD, "DURADUD.DAT"'
        calls, from_the_key = {}, {}
        for name, program in programs.items():
            directory = fresh_directory(root, sample, backup)
            calls[name], from_the_key[name] = calls_after_start_up(program, directory,
                                                                   first_calls[name])

        print(f"{arguments.runs} runs each, median wall time:")
        medians = {name: statistics.median(values) for name, values in times.items()}
        for name in programs:
            print(f"  {name:16} {medians[name] * 1e3:8.3f} ms   peak memory {memory[name]:6d} KiB")
        for name in programs:
            if name != "minimal":
                print(f"  ratio            {medians[name] / medians['minimal']:8.2f}   {name}")
        print("system calls after start-up:")
        for name in programs:
            counts = {}
            for call in calls[name]:
                counts[call] = counts.get(call, 0) + 1
            listing = ", ".join(f"{call} {count}" for call, count in sorted(counts.items()))
            print(f"  {name:16} {len(calls[name]):3d}: {listing}")
        print("system calls from the key to \"Updating Complete.\" (the key's echo included):")
        for name in programs:
            if name != "minimal":
                print(f"  {name:16} {len(from_the_key[name]):3d}")
        directory = fresh_directory(root, sample, backup)
        print("heap allocations (valgrind), whole process:")
        print(f"  duradud-upgrade  {heap_allocations(utility, directory)}")
        print(f"  empty C++ main   {heap_allocations(empty, directory)}")
    finally:
        shutil.rmtree(root)


if __name__ == "__main__":
    main()
