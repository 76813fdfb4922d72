"""The way back, duradud-upgrade --undo, held at every system call after the key while a
neighbour in the directory deletes DURADUD.UPG where it is a second name (a tidy-up of
duplicates), moves it aside, links DURADUD.DAT under another name (a backup tool's copy) or
plants a file of its own at whichever of the way back's names is free; from a
fresh upgraded directory on each kind of file system and from each state a stopped way back
leaves. No record and no planted file is ever lost; "Undo Complete." is said only of the legacy
file as DURADUD.DAT and the upgraded one as DURADUD.UPG; and where --status then says the way
back goes on, it does. (undo_held_test.py holds it while the application saves.)

Usage: undo_neighbour_test.py PATH-TO-duradud-show PATH-TO-duradud-upgrade [unittest arguments]
"""

import os
import re
import sys
import unittest
from concurrent.futures import ThreadPoolExecutor

import held_run_test as held
import judge_property_test as judge
import test_support
from judge_property_test import files_with_links
from undo_test import (CHANGED, LEGACY, OWNER, PATHS, STOPPED_STATES, UNDO, UNDO_PROMPT, UNDONE, DataDirectory,
                       ended_with, missing, run_undo, state_by_the_design, way_back_said)

PLANTED = b"a neighbour's file\n"


def delete_the_kept_second_name(d):
    kept = d.file("DURADUD.UPG")
    if os.path.exists(kept) and os.stat(kept).st_nlink > 1:
        os.remove(kept)


def plant_at_a_free_name(d):
    for name in ("DURADUD.UPG", "DURADUD.DAT"):
        try:
            descriptor = os.open(d.file(name), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        except FileExistsError:
            continue
        os.write(descriptor, PLANTED)
        os.close(descriptor)
        return


def move_the_kept_name_aside(d):
    # as the operator does with what stands at DURADUD.UPG, --status's mv -n
    if os.path.lexists(d.file("DURADUD.UPG")) and not os.path.lexists(d.file("DURADUD.KEP")):
        os.rename(d.file("DURADUD.UPG"), d.file("DURADUD.KEP"))


def link_the_data_file_elsewhere(d):
    # as a backup tool that keeps its copies as hard links does
    if os.path.lexists(d.file("DURADUD.DAT")):
        os.link(d.file("DURADUD.DAT"), d.file("SNAPSHOT.DAT"))


ACTS = {"DURADUD.UPG deleted where it is a second name": delete_the_kept_second_name,
        "a file planted at a free name": plant_at_a_free_name,
        "DURADUD.UPG moved aside": move_the_kept_name_aside,
        "DURADUD.DAT linked by a backup tool": link_the_data_file_elsewhere}


def held_points(path, stopped):
    """The calls of one way back of the owner's on a terminal (on a file system as path names
    it, from the state stopped if given), from the key read on, as (name, occurrence), but the
    exit; and the last of them at the files."""
    d = DataDirectory(CHANGED, OWNER, stopped)
    try:
        run = held.HeldRun(d, OWNER, rules=PATHS[path], arguments=UNDO)
        screen, status, _ = run.finish()
        calls = run.calls()
        if (screen, status) != (UNDO_PROMPT + b"Y" + UNDONE, 0):
            raise AssertionError(f"the way back ended with {status}: {screen!r}")
    finally:
        d.close()
    names = [re.match(r"\w+", call).group() for call in calls]
    key_read = next(i for i, call in enumerate(calls) if re.match(r'read\(\d+, "y", 1\)', call))
    points = [(names[i], names[: i + 1].count(names[i])) for i in range(key_read, len(names) - 1)]
    return points, points[held.last_look(calls, "Undo Complete") - key_read]


def held_while(act, path, stopped, point, late):
    """The owner's way back held right after point while the neighbour does act; then let go
    on. late: after the run's last look at the files, where what the neighbour does comes
    after the way back. Gives the case's name, what went wrong, and whether the run was held."""
    d = DataDirectory(CHANGED, OWNER, stopped)
    try:
        held_at, (screen, status, _) = held.held_and_let_go(
            held.HeldRun(d, OWNER, point, rules=PATHS[path], arguments=UNDO), lambda: ACTS[act](d))
        files, links = files_with_links(d.path)
        name = (f"{path}{', from ' + stopped if stopped else ''}, held at {point[0]} #{point[1]}, {act}: "
                f"{judge.described(files, links)}")
        if held_at is None:
            return name, [], False  # the run ended before the call: nothing was held
        kept = {"the legacy record": LEGACY, "the upgraded record": d.data}
        kept.update({"the planted file": PLANTED} if PLANTED in files.values() else {})
        faults = [f"the way back ended with {status}: " + missing(d.path, kept)] if missing(d.path, kept) else []
        if not late and screen.endswith(UNDONE) and {n: files.get(n) for n in ("DURADUD.DAT", "DURADUD.UPG", "DURADUD.OLD")} != {
                "DURADUD.DAT": LEGACY, "DURADUD.UPG": d.data, "DURADUD.OLD": None}:
            faults.append("Undo Complete., but the files are not the legacy file and the upgraded one")
        said = d.status()
        if way_back_said(said)[1] is None and state_by_the_design(d.path) not in (None, "ready"):
            result = run_undo(d.path, rules=PATHS[path])
            if (result.screen, result.status) != (UNDO_PROMPT + b"Y" + UNDONE, 0) or missing(d.path, kept):
                faults.append(f"--status says {said.state}, and the way back again ended with "
                              f"{ended_with(result)}: {judge.described(files_with_links(d.path)[0])}")
        return name, faults, True
    finally:
        d.close()


@unittest.skipUnless(os.geteuid() == 0, "the owner's run needs root")
class NeighbourWhileGoingBack(unittest.TestCase):
    def test_a_neighbours_delete_or_plant_at_any_call_never_costs_a_file(self):
        # Where names cannot be exchanged, DURADUD.UPG is made a second name first; so it is in
        # the stopped states that keep one.
        settings = [(path, None) for path in PATHS] + [("hard link", stopped) for stopped in STOPPED_STATES]
        cases = []
        for path, stopped in settings:
            points, last = held_points(path, stopped)
            cases += [(act, path, stopped, point, index >= points.index(last))
                      for index, point in enumerate(points) for act in ACTS]
        with ThreadPoolExecutor(max_workers=min(12, os.cpu_count() or 1)) as pool:
            results = list(pool.map(lambda case: held_while(*case), cases))
        self.assertGreater(sum(was_held for _, _, was_held in results), len(results) * 0.8, "too few holds")
        for name, faults, _ in sorted(results):
            with self.subTest(name):
                self.assertEqual(faults, [])


if __name__ == "__main__":
    judge.SHOW = test_support.runnable_by_everyone(os.path.abspath(sys.argv.pop(1)))
    test_support.main()
