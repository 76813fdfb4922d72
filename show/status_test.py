"""duradud-show --status on the states a directory can be in: staged from the record tables, and
left for real by a run killed at each of its system calls, with and without an application's
save after the kill. The commands it gives are then run, and must finish the upgrade.

Usage: status_test.py PATH-TO-duradud-show PATH-TO-duradud-upgrade [unittest arguments]
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "upgrade"))
sys.path.insert(0, os.path.join(HERE, "..", "records"))
import test_support  # noqa: E402
from sample_records import legacy_file, upgraded  # noqa: E402
from test_support import run_without_terminal, snapshot, traced_from_the_prompt, write_files  # noqa: E402

SHOW = None
LEGACY = legacy_file()
NEW = upgraded(LEGACY)
SAVED = legacy_file(seed=2)  # what the application saves after the kill
BETWEEN = "killed between 000D:0002 and 000E:0001"
FINISH = "to finish it (after the Y, the run puts DURADUD.NEW in place)"
FINISH_EXCHANGED = "to finish it (after the Y, the run deletes the name DURADUD.NEW)"


def status(directory, *arguments, cwd=None):
    # As the installed program is run, found on the PATH: the commands name the other one so.
    result = subprocess.run(["duradud-show", "--status", *arguments], executable=SHOW,
                            cwd=cwd or directory, capture_output=True, timeout=20)
    return result.returncode, result.stdout.decode(), result.stderr.decode()


def status_json(directory):
    code, out, err = status(directory, "--json")
    return code, json.loads(out), err


def one_file(directory, a, b):
    return os.path.samefile(os.path.join(directory, a), os.path.join(directory, b))


def holds_upgraded(data):
    # The six fixed bytes the record table gives every version 2.4 record.
    return len(data) >= 6247 and (data[37], data[39], data[40], data[44], data[45], data[46]) == (0x41, 0x43, 0, 0, 0, 1)


def expected_state(directory):
    """The state, told from the files as the recovery table describes them."""
    files = snapshot(directory)
    data, fresh, backup = (files.get(name) for name in ("DURADUD.DAT", "DURADUD.NEW", "DURADUD.OLD"))
    if fresh is not None and backup is not None and fresh == upgraded(backup) and len(backup) == 6260:
        if data is None:
            return "name-free"
        if one_file(directory, "DURADUD.DAT", "DURADUD.OLD"):
            return "backup-made"
        if data != backup:
            return "saved-since"
    if fresh is not None and backup is not None and one_file(directory, "DURADUD.NEW", "DURADUD.OLD"):
        # killed once the names were exchanged: the new file's name is left on the legacy file
        if data is not None and len(backup) == 6260 and data == upgraded(backup):
            return "exchanged"
        return "shared-names"
    if data is not None and backup is not None and one_file(directory, "DURADUD.DAT", "DURADUD.OLD"):
        return "backup-is-data-file"
    if data is None:
        return "no-data-file"
    return "upgraded" if holds_upgraded(data) else "ready"


class Staged(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="duradud-")
        self.addCleanup(shutil.rmtree, self.directory)

    def path(self, name):
        return os.path.join(self.directory, name)

    def stage(self, files, links=()):
        write_files(self.directory, files)
        for existing, name in links:
            os.link(self.path(existing), self.path(name))

    def test_the_text_names_the_row_the_evidence_and_the_command(self):
        self.stage({"DURADUD.DAT": LEGACY, "DURADUD.NEW": NEW}, links=[("DURADUD.DAT", "DURADUD.OLD")])
        self.assertEqual(status(self.directory), (0, (
            "state: backup-made: stopped between making the backup and putting the new file in place\n"
            f"recovery table: {BETWEEN}\n"
            "DURADUD.DAT: a legacy record, 6260 bytes, one file with DURADUD.OLD\n"
            "DURADUD.NEW: an upgraded record, 6247 bytes, the exact upgrade of DURADUD.OLD\n"
            "DURADUD.OLD: a legacy record, 6260 bytes, one file with DURADUD.DAT\n"
            f"{FINISH}:\n"
            "  duradud-upgrade\n"), ""))
        # Given the directory, the commands start by changing into it, quoted for the shell.
        inner = self.path("data $dir")
        os.mkdir(inner)
        for name in os.listdir(self.directory):
            if name != "data $dir":
                os.rename(self.path(name), os.path.join(inner, name))
        code, out, _ = status(self.directory, "data $dir")
        self.assertEqual((code, out.splitlines()[-2:]), (0, ["  cd 'data $dir'", "  duradud-upgrade"]))
        self.assertTrue(one_file(inner, "DURADUD.DAT", "DURADUD.OLD"), "the names moved as they were")

    def test_each_state_is_named_with_what_to_do(self):
        other = legacy_file(seed=3)
        cases = [
            # files, hard links (existing, new name), modes, state, row, exit status, commands
            ({}, [], {}, "no-data-file", None, 1, []),
            ({"DURADUD.DAT": LEGACY}, [], {}, "ready", None, 0, ["duradud-upgrade"]),
            # What a run stopped before the backup leaves: a run replaces the new file and
            # deletes the older backup.
            ({"DURADUD.DAT": LEGACY, "DURADUD.NEW": NEW[:100], "DURADUD.OLD": other}, [], {},
             "ready", None, 0, ["duradud-upgrade"]),
            ({"DURADUD.DAT": NEW, "DURADUD.OLD": LEGACY}, [], {}, "upgraded",
             "000F or a break after the answer", 0, ["duradud-show --verify"]),
            ({"DURADUD.DAT": NEW + b"grown"}, [], {}, "upgraded", None, 0, []),
            ({"DURADUD.DAT": LEGACY[:6000]}, [], {}, "not-a-record", None, 1, ["duradud-show DURADUD.DAT"]),
            ({"DURADUD.DAT": LEGACY, "DURADUD.NEW": NEW}, [("DURADUD.DAT", "DURADUD.OLD")], {},
             "backup-made", BETWEEN, 0, ["duradud-upgrade"]),
            ({"DURADUD.NEW": NEW, "DURADUD.OLD": LEGACY}, [], {}, "name-free", BETWEEN, 0, ["duradud-upgrade"]),
            # The application saved its data under the free name, or renamed a save over the
            # second name: only the operator can tell which record is the newer.
            ({"DURADUD.DAT": SAVED, "DURADUD.NEW": NEW, "DURADUD.OLD": LEGACY}, [], {}, "saved-since",
             "0005:0002", 1, ["duradud-show DURADUD.DAT", "duradud-show DURADUD.OLD"]),
            # It saved into the data file in place, which the backup is a name of.
            ({"DURADUD.DAT": SAVED, "DURADUD.NEW": NEW}, [("DURADUD.DAT", "DURADUD.OLD")], {},
             "backup-is-data-file", None, 1, ["rm DURADUD.OLD", "duradud-upgrade"]),
            ({"DURADUD.DAT": LEGACY}, [("DURADUD.DAT", "DURADUD.NEW")], {}, "shared-names", None, 1,
             ["rm DURADUD.NEW"]),
            # What a run refuses whatever the files hold: never "ready".
            ({"DURADUD.DAT": LEGACY, "duradud.dat": LEGACY}, [], {}, "twin-names", None, 1, ["ls -ln"]),
            ({"real.dat": LEGACY}, [], {"symlink": ("real.dat", "DURADUD.DAT")}, "linked-data-file", None, 1, []),
            # A neighbour's pair, open to everyone, is never taken for what a run left.
            ({"DURADUD.DAT": other, "DURADUD.NEW": NEW, "DURADUD.OLD": LEGACY}, [],
             {"DURADUD.DAT": 0o600, "DURADUD.NEW": 0o666, "DURADUD.OLD": 0o666}, "foreign-files", "0005:0003", 1,
             ["ls -ln DURADUD.DAT DURADUD.NEW DURADUD.OLD"]),
        ]
        for files, links, modes, state, row, code, commands in cases:
            with self.subTest(state=state, files=sorted(files)):
                for name in os.listdir(self.directory):
                    os.remove(self.path(name))
                self.stage(files, links)
                for name, mode in modes.items():
                    if name == "symlink":
                        os.symlink(mode[0], self.path(mode[1]))
                    else:
                        os.chmod(self.path(name), mode)
                before = snapshot(self.directory)
                found_code, shown, err = status_json(self.directory)
                self.assertEqual((found_code, shown["state"], shown["recovery_row"], shown["commands"], err),
                                 (code, state, row, commands, ""))
                self.assertEqual(shown["operator_must_act"], code != 0)
                self.assertEqual(snapshot(self.directory), before, "a file was changed")
                text_code, text, _ = status(self.directory)
                self.assertEqual((text_code, text.splitlines()[0].split(":")[1].strip()), (code, state))

    def test_a_directory_that_cannot_be_entered(self):
        self.assertEqual(status(self.directory, "nowhere"),
                         (1, "", "duradud-show: nowhere: No such file or directory\n"))
        result = subprocess.run([SHOW, "--status", "--verify"], capture_output=True, timeout=20)
        self.assertEqual((result.returncode, result.stdout), (2, b""))


class KillSweep(unittest.TestCase):
    """A run killed at each of its calls, on each way of making the backup; then an application
    that saves, in place or by renaming a new file over the data file's name, or none. Each
    state is named as the files say, and where --status gives the commands that finish it,
    running them and then what it says next ends upgraded."""

    def test_every_state_a_kill_leaves_is_named_and_its_commands_finish_it(self):
        no_links = "-einject=linkat:error=EPERM"
        seen = set()
        for path_rules, injected in (((), set()), ((no_links,), {"linkat"})):
            directory = tempfile.mkdtemp(prefix="duradud-")
            self.addCleanup(shutil.rmtree, directory)
            write_files(directory, {"DURADUD.DAT": LEGACY})
            code, calls = traced_from_the_prompt(directory, *path_rules)
            self.assertEqual(code, 0, calls)
            names = [call[: call.index("(")] for call in calls]
            key_read = next(i for i, call in enumerate(calls) if call.startswith('read(0, "y"'))
            kills = [(names[i], names[: i + 1].count(names[i])) for i in range(key_read + 1, len(names))
                     if names[i] not in injected]
            cases = [(kill, save) for kill in kills for save in ("none", "in place", "renamed over")]
            with ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 1)) as pool:
                for (kill, save), result in zip(cases, pool.map(lambda case: self.kill_save_and_finish(
                        path_rules, *case), cases)):
                    with self.subTest(rules=path_rules, call=kill, save=save):
                        expected, named, finished = result
                        self.assertEqual(named, expected)
                        seen.add(named)
                        if finished is not None:
                            self.assertEqual(finished, "upgraded")
        self.assertTrue({"ready", "backup-made", "name-free", "upgraded", "saved-since",
                         "backup-is-data-file", "exchanged"} <= seen, seen)

    def kill_save_and_finish(self, path_rules, kill, save):
        name, occurrence = kill
        directory = tempfile.mkdtemp(prefix="duradud-")
        try:
            write_files(directory, {"DURADUD.DAT": LEGACY})
            killed, _ = traced_from_the_prompt(directory, *path_rules,
                                               f"-einject={name}:signal=KILL:when={occurrence}")
            data = os.path.join(directory, "DURADUD.DAT")
            if save == "in place" and os.path.exists(data):
                with open(data, "r+b") as f:
                    content = upgraded(SAVED) if holds_upgraded(f.read()) else SAVED
                    f.seek(0)
                    f.write(content)
            elif save == "renamed over":
                content = SAVED
                if os.path.exists(data):
                    with open(data, "rb") as f:
                        content = upgraded(SAVED) if holds_upgraded(f.read()) else SAVED
                write_files(directory, {"saving.tmp": content})
                os.rename(os.path.join(directory, "saving.tmp"), data)
            expected = expected_state(directory)
            code, shown, _ = status_json(directory)
            finished = None
            if shown["next"] in (FINISH, FINISH_EXCHANGED, "to upgrade it", "to drop the stale backup's name (the data stays in "
                                                  "DURADUD.DAT), then upgrade"):
                for command in shown["commands"]:
                    if command == "duradud-upgrade":
                        run_without_terminal(directory)
                    else:
                        subprocess.run(command, shell=True, cwd=directory, check=True)
                finished = status_json(directory)[1]["state"]
            return expected, shown["state"], finished
        finally:
            shutil.rmtree(directory)


if __name__ == "__main__":
    SHOW = os.path.abspath(sys.argv.pop(1))
    test_support.main()
