"""duradud-show --status on the states a directory can be in: staged from the record tables, and
left for real by a run killed at each of its system calls, with and without an application's
save after the kill. The commands it gives are then run, and must finish the upgrade.

Usage: status_test.py PATH-TO-duradud-show PATH-TO-duradud-upgrade [unittest arguments]
"""

import json
import os
import re
import shutil
import stat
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


def status(directory, *arguments, cwd=None, prefix=()):
    # As the installed program is run, found on the PATH: the commands name the other one so.
    if prefix:
        command = [*prefix, "/bin/bash", "-c", 'exec -a duradud-show "$0" "$@"', SHOW, "--status", *arguments]
        result = subprocess.run(command, cwd=cwd or directory, capture_output=True, timeout=20)
    else:
        result = subprocess.run(["duradud-show", "--status", *arguments], executable=SHOW,
                                cwd=cwd or directory, capture_output=True, timeout=20)
    return result.returncode, result.stdout.decode(), result.stderr.decode()


def status_json(directory, prefix=()):
    code, out, err = status(directory, "--json", prefix=prefix)
    return code, json.loads(out), err


AS_NOBODY = ("/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups")
NOBODY = 65534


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


def recovery_rows():
    """The "Stopped at" cells of the manual's recovery table, as plain text."""
    with open(os.path.join(HERE, "..", "docs", "manual.md"), encoding="utf-8") as f:
        section = f.read().split("\n## Recovery by hand\n", 1)[1].split("\n## ", 1)[0]
    return {line.split("|")[1].strip().replace("`", "") for line in section.splitlines() if line.startswith("| ")}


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
            ({"DURADUD.DAT": LEGACY, "duradud.dat": LEGACY}, [], {}, "blocked", None, 1, ["ls -ln"]),
            ({"real.dat": LEGACY}, [], {"symlink": ("real.dat", "DURADUD.DAT")}, "blocked", None, 1, []),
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

    def test_the_way_back_is_told_and_its_command_goes_back(self):
        changed = NEW[:6227] + b"\x05CHGED\x00" + NEW[6234:]  # added text 1, as the application may
        exact_line = ("way back: keeps the upgraded file as DURADUD.UPG, and DURADUD.OLD becomes DURADUD.DAT: "
                      "nothing was saved since the upgrade (DURADUD.DAT is exactly the upgrade of DURADUD.OLD)")
        saved_line = ("way back: keeps the upgraded file as DURADUD.UPG, and DURADUD.OLD becomes DURADUD.DAT: "
                      "the application saved since the upgrade (DURADUD.DAT is not exactly the upgrade of "
                      "DURADUD.OLD): the way back keeps that save as DURADUD.UPG")
        undo = ["duradud-upgrade --undo"]
        cases = [
            # name, files, hard links (existing, new name), the name written a second later,
            #   (state, status, commands), (undo's run, stop, dat_is_upgrade_of_old, undo's commands),
            #   the text's way back line, or None for none
            ("upgraded, nothing saved since", {"DURADUD.DAT": NEW, "DURADUD.OLD": LEGACY}, [], None,
             ("upgraded", 0, ["duradud-show --verify"]), ("go-back", None, True, undo), exact_line),
            ("upgraded, the application saved since", {"DURADUD.OLD": LEGACY, "DURADUD.DAT": changed}, [],
             "DURADUD.DAT", ("upgraded", 0, []), ("go-back", None, False, undo), saved_line),
            # What a stopped way back leaves: --undo finishes it, a plain run refuses it.
            ("killed once DURADUD.UPG was linked", {"DURADUD.DAT": NEW, "DURADUD.OLD": LEGACY},
             [("DURADUD.DAT", "DURADUD.UPG")], None,
             ("undo-linked", 0, undo), ("finish-going-back", None, True, undo), None),
            ("killed between the renames, without links", {"DURADUD.UPG": NEW, "DURADUD.OLD": LEGACY}, [], None,
             ("undo-name-free", 0, undo), ("finish-going-back", None, False, undo), None),
            ("killed once the names were exchanged", {"DURADUD.DAT": LEGACY, "DURADUD.OLD": NEW}, [], None,
             ("undo-exchanged", 0, undo), ("finish-going-back", None, False, undo), None),
            ("killed once the names were exchanged, a second name left", {"DURADUD.DAT": LEGACY, "DURADUD.OLD": NEW},
             [("DURADUD.OLD", "DURADUD.UPG")], None,
             ("undo-exchanged", 0, undo), ("finish-going-back", None, False, undo), None),
            # The way back refuses, and says why, before it changes anything.
            # What removes the cause keeps every file: an earlier way back's file, which may hold
            # a save, under another name; a partial new file, which holds none, deleted.
            ("an earlier way back's DURADUD.UPG", {"DURADUD.DAT": NEW, "DURADUD.OLD": LEGACY, "DURADUD.UPG": changed},
             [], None, ("upgraded", 0, ["duradud-show --verify"]),
             ("stop", "0011:0005", True, ["mv -n DURADUD.UPG DURADUD.UPG.KEEP", *undo]),
             "way back: stops with error 5 at 0011:0005, before it changes anything: DURADUD.UPG is there "
             "already: the way back keeps the upgraded file by that name, and never replaces a file"),
            ("a FIFO named DURADUD.UPG", {"DURADUD.DAT": NEW, "DURADUD.OLD": LEGACY, "DURADUD.UPG": b""},
             [], None, ("upgraded", 0, ["duradud-show --verify"]), ("stop", "0011:0005", True, ["ls -ld DURADUD.UPG"]),
             "way back: stops with error 5 at 0011:0005, before it changes anything: DURADUD.UPG is there "
             "already: the way back keeps the upgraded file by that name, and never replaces a file"),
            ("a partial DURADUD.NEW left over", {"DURADUD.DAT": NEW, "DURADUD.OLD": LEGACY, "DURADUD.NEW": NEW[:100]},
             [], None, ("upgraded", 0, ["duradud-show --verify"]),
             ("stop", "0011:0004", True, ["rm DURADUD.NEW", *undo]),
             "way back: stops with error 5 at 0011:0004, before it changes anything: DURADUD.NEW is there, and "
             "may hold a save of its own"),
            ("no backup to go back to", {"DURADUD.DAT": NEW + b"grown"}, [], None,
             ("upgraded", 0, []), ("stop", "0011:0002", False, []),
             "way back: stops with error 5 at 0011:0002, before it changes anything: DURADUD.OLD is missing, "
             "or holds no legacy record"),
            ("a legacy data file", {"DURADUD.DAT": LEGACY}, [], None,
             ("ready", 0, ["duradud-upgrade"]), ("stop", "0011:0001", False, []), None),
        ]
        for name, files, links, later, expected, way_back, line in cases:
            with self.subTest(name):
                for entry in os.listdir(self.directory):
                    os.remove(self.path(entry))
                self.stage(files, links)
                if name.startswith("a FIFO"):
                    os.remove(self.path("DURADUD.UPG"))
                    os.mkfifo(self.path("DURADUD.UPG"))
                if later:
                    then = os.stat(self.path("DURADUD.OLD"))
                    os.utime(self.path(later), ns=(then.st_atime_ns, then.st_mtime_ns + 1_000_000_000))
                before = entries(self.directory)  # a FIFO is never opened
                code, shown, err = status_json(self.directory)
                self.assertEqual((shown["state"], code, shown["commands"], err), (*expected, ""))
                if expected[0].startswith("undo-"):
                    # Its row of the manual's recovery table, as the manual names it.
                    self.assertIn(shown["recovery_row"], recovery_rows())
                told = shown["undo"]
                self.assertEqual((told["run"], told["stop"], told["dat_is_upgrade_of_old"], told["commands"]),
                                 way_back)
                self.assertEqual((told["possible"], told["exit_status"]),
                                 (way_back[1] is None, 5 if way_back[1] else 0))
                _, text, _ = status(self.directory)
                self.assertEqual([t for t in text.splitlines() if t.startswith("way back: ")], [line] if line else [])
                if expected[0] == "upgraded" and way_back[3]:
                    # Given beside the next step, as a choice: the last block the text prints.
                    self.assertTrue(text.endswith("".join(f"\n  {c}" for c in way_back[3]) + "\n"), text)
                self.assertEqual(entries(self.directory), before, "a file was changed")
                if not any(command in undo for command in way_back[3]):
                    continue
                before = snapshot(self.directory)
                upgraded_file = next(before[n] for n in ("DURADUD.DAT", "DURADUD.UPG", "DURADUD.OLD")
                                     if n in before and holds_upgraded(before[n]))
                for command in way_back[3]:
                    if command in undo:
                        result = run_without_terminal(self.directory, arguments=["--undo"])
                        self.assertEqual(result.returncode, 0, result.stderr)
                    else:
                        subprocess.run(command, shell=True, cwd=self.directory, check=True)
                # The legacy file back, the upgraded one kept, whatever the application saved in it.
                aside = {"DURADUD.UPG.KEEP": changed} if "mv -n" in way_back[3][0] else {}
                self.assertEqual(snapshot(self.directory), {"DURADUD.DAT": LEGACY, "DURADUD.UPG": upgraded_file, **aside})
                code, shown, _ = status_json(self.directory)
                self.assertEqual((code, shown["state"], shown["undo"]["stop"], shown["commands"]),
                                 (0, "ready", "0011:0001", ["duradud-upgrade"]))
                self.assertTrue(shown["next"].startswith("gone back, with the upgraded file kept as DURADUD.UPG"))
                exact = upgraded_file == NEW
                self.assertEqual((shown["kept"]["holds"], shown["upg_is_upgrade_of_dat"]), ("upgraded", exact))
                self.assertEqual("nothing is lost by deleting it" in shown["kept"]["note"], exact, shown["kept"])

    def test_the_way_back_on_the_screen(self):
        # As the operator sees it on a terminal: every byte, the terminal's own line ends.
        self.stage({"DURADUD.DAT": NEW, "DURADUD.OLD": LEGACY})
        master, slave = os.openpty()
        shown = subprocess.Popen(["duradud-show", "--status"], executable=SHOW, cwd=self.directory,
                                 stdin=slave, stdout=slave, stderr=slave, start_new_session=True)
        os.close(slave)
        screen = b""
        try:
            while piece := os.read(master, 4096):
                screen += piece
        except OSError:  # the terminal's last user has gone
            pass
        os.close(master)
        self.assertEqual(shown.wait(timeout=20), 0)
        self.assertEqual(screen, (
            "state: upgraded: DURADUD.DAT holds an upgraded record, which is never upgraded again\r\n"
            "recovery table: 000F or a break after the answer\r\n"
            "DURADUD.DAT: an upgraded record, 6247 bytes, the exact upgrade of DURADUD.OLD\r\n"
            "DURADUD.NEW: none\r\n"
            "DURADUD.OLD: a legacy record, 6260 bytes\r\n"
            "way back: keeps the upgraded file as DURADUD.UPG, and DURADUD.OLD becomes DURADUD.DAT: "
            "nothing was saved since the upgrade (DURADUD.DAT is exactly the upgrade of DURADUD.OLD)\r\n"
            "nothing is left to do; to check that it is exactly the upgrade of DURADUD.OLD:\r\n"
            "  duradud-show --verify\r\n"
            "to go back to the legacy file (after the Y; DURADUD.DAT is kept as DURADUD.UPG):\r\n"
            "  duradud-upgrade --undo\r\n").encode())

    def test_a_cause_that_stops_a_stopped_way_back_is_removed_by_its_commands(self):
        # A read-only legacy file would be a read-only data file once it took the name back.
        self.stage({"DURADUD.DAT": NEW, "DURADUD.OLD": LEGACY}, links=[("DURADUD.DAT", "DURADUD.UPG")])
        os.chmod(self.path("DURADUD.OLD"), 0o444)
        code, shown, _ = status_json(self.directory)
        self.assertEqual((code, shown["state"], shown["files_state"], shown["commands"]),
                         (1, "blocked", "undo-linked", ["chmod u+w DURADUD.OLD", "duradud-upgrade --undo"]))
        self.assertEqual((shown["undo"]["stop"], shown["undo"]["cause"]), ("0011:0006", "read-only"))
        result = run_without_terminal(self.directory, arguments=["--undo"])
        self.assertEqual((result.returncode, result.stdout), (5, test_support.report(5, "0011:0006")))
        subprocess.run(shown["commands"][0], shell=True, cwd=self.directory, check=True)
        self.assertEqual(run_without_terminal(self.directory, arguments=["--undo"]).returncode, 0)
        self.assertEqual(snapshot(self.directory), {"DURADUD.DAT": LEGACY, "DURADUD.UPG": NEW})

    def test_a_plain_run_refuses_what_a_stopped_way_back_left(self):
        self.stage({"DURADUD.DAT": NEW, "DURADUD.OLD": LEGACY}, links=[("DURADUD.DAT", "DURADUD.UPG")])
        before = snapshot(self.directory)
        _, shown, _ = status_json(self.directory)
        self.assertEqual((shown["run"], shown["stop"], shown["exit_status_of_run"]), ("stop", "0005:0004", 5))
        result = run_without_terminal(self.directory)
        self.assertEqual((result.returncode, result.stdout), (5, test_support.report(5, "0005:0004")))
        self.assertEqual(snapshot(self.directory), before)
        self.assertTrue(one_file(self.directory, "DURADUD.DAT", "DURADUD.UPG"))

    def test_the_json_members_are_the_table_of_keys(self):
        with open(os.path.join(HERE, "status.h")) as f:
            keys = re.findall(r'^    \{"(\w+)",', f.read(), re.M)
        self.stage({"DURADUD.DAT": LEGACY})
        self.assertEqual(list(status_json(self.directory)[1]), keys)
        with open(os.path.join(HERE, "..", "core", "judge.h")) as f:
            table = f.read()
        names = re.findall(r'^    \{State::\w+, "([a-z-]+)"', table, re.M)
        self.assertIn("save-in-backup", names)
        self.assertEqual(len(names), len(set(names)))

    def test_the_recovery_table_tells_every_location(self):
        # Wherever a run or a way back stops, the recovery table has a row that says what the
        # files are and what to do: the table of steps against the rows' locations.
        import held_run_test
        import program_test
        explained = held_run_test.explained_locations()
        locations = [f"{step:04X}:{operation:04X}" for _, (step, operation), _ in program_test.step_rows()]
        self.assertIn("0012:0009", locations)
        self.assertEqual([location for location in locations if not explained(location)], [])

    def test_a_directory_that_cannot_be_entered(self):
        self.assertEqual(status(self.directory, "nowhere"),
                         (1, "", "duradud-show: nowhere: No such file or directory\n"))
        result = subprocess.run([SHOW, "--status", "--verify"], capture_output=True, timeout=20)
        self.assertEqual((result.returncode, result.stdout), (2, b""))


def entries(directory):
    """Every entry of directory: a regular file's contents, or the kind of anything else (a FIFO
    is never opened), with its mode."""
    found = {}
    for name in sorted(os.listdir(directory)):
        status = os.lstat(os.path.join(directory, name))
        if stat.S_ISREG(status.st_mode):
            with open(os.path.join(directory, name), "rb") as f:
                found[name] = (f.read(), status.st_mode, status.st_uid)
        else:
            found[name] = (stat.S_IFMT(status.st_mode), status.st_mode, status.st_uid)
    return found


def run_as(directory, user):
    """The upgrade, answered y, as root or as nobody: its status and what it reported."""
    result = run_without_terminal(directory, prefix=AS_NOBODY if user == "nobody" else ())
    return result.returncode, result.stdout


def chmod(mode):
    return lambda path: os.chmod(path, mode)


def mkdir(path):
    os.remove(path)
    os.mkdir(path)


def mkfifo(path):
    os.remove(path)
    os.mkfifo(path)


def chown(user):
    return lambda path: os.chown(path, user, user)


def newer_than(other):
    """Makes a file's modification time a second later than other's."""
    def change(path):
        then = os.stat(os.path.join(os.path.dirname(path), other))
        os.utime(path, ns=(then.st_atime_ns, then.st_mtime_ns + 1_000_000_000))
    return change


@unittest.skipUnless(os.geteuid() == 0, "other users' files need root")
class TheRunAsJudged(unittest.TestCase):
    """Each cause in the directory that stops a run: --status names the state, the cause, where
    the run stops and with what status, and the command that removes the cause; the run, as the
    same user, then stops exactly there, changing nothing. A remedy, run as given, leaves a
    directory that a run upgrades."""

    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="duradud-")
        self.addCleanup(shutil.rmtree, self.directory)

    def stage(self, files, changes, directory_mode, user):
        write_files(self.directory, files)
        if user == "nobody":
            os.chown(os.path.join(self.directory, "DURADUD.DAT"), NOBODY, NOBODY)
        for name, change in changes:
            change(os.path.join(self.directory, name))
        os.chmod(self.directory, directory_mode)

    def test_each_cause_is_named_where_the_run_stops(self):
        changed = NEW[:6227] + b"\x05CHGED\x00" + NEW[6234:]  # added text 1, as the application may
        plain = {"DURADUD.DAT": LEGACY}
        cases = [
            # name, files, changes, directory mode, user,
            #   (state, cause, stop, status of the run, commands), status of --status, remedied
            ("a read-only data file", plain, [("DURADUD.DAT", chmod(0o444))], 0o700, "root",
             ("blocked", "read-only", None, 1, ["chmod u+w DURADUD.DAT", "duradud-upgrade"]), 1, True),
            ("a read-only older backup", {**plain, "DURADUD.OLD": SAVED}, [("DURADUD.OLD", chmod(0o444))],
             0o700, "root",
             ("blocked", "old-read-only", "000C:0002", 5, ["chmod u+w DURADUD.OLD", "duradud-upgrade"]), 1, True),
            ("a read-only leftover new file", {**plain, "DURADUD.NEW": NEW[:100]},
             [("DURADUD.NEW", chmod(0o444))], 0o700, "root",
             ("blocked", "new-read-only", "0007:0001", 5, ["chmod u+w DURADUD.NEW", "duradud-upgrade"]), 1, True),
            ("a directory named DURADUD.NEW", {**plain, "DURADUD.NEW": b""}, [("DURADUD.NEW", mkdir)],
             0o700, "root", ("blocked", "new-not-a-file", "0007:0001", 5, ["ls -ld DURADUD.NEW"]), 1, False),
            ("a FIFO named DURADUD.OLD", {**plain, "DURADUD.OLD": b""}, [("DURADUD.OLD", mkfifo)],
             0o700, "root", ("blocked", "old-not-a-file", "000D:0002", 5, ["ls -ld DURADUD.OLD"]), 1, False),
            ("a directory the user may not write", plain, [], 0o755, "nobody",
             ("blocked", "directory-not-writable", "0007:0001", 5, ["ls -ld ."]), 1, False),
            ("another user's data file the user may only read", plain,
             [("DURADUD.DAT", chown(0)), ("DURADUD.DAT", chmod(0o644))], 0o777, "nobody",
             ("blocked", "not-writable", None, 1, ["ls -ln DURADUD.DAT"]), 1, False),
            ("another user's older backup in a sticky directory", {**plain, "DURADUD.OLD": SAVED},
             [("DURADUD.OLD", chmod(0o666))], 0o1777, "nobody",
             ("blocked", "old-kept", "000C:0002", 5, ["ls -ln DURADUD.OLD"]), 1, False),
            ("another user's leftover new file in a sticky directory", {**plain, "DURADUD.NEW": b"x"},
             [], 0o1777, "nobody", ("blocked", "new-kept", "0007:0001", 5, ["ls -ln DURADUD.NEW"]), 1, False),
            # The stopped run's files beside a twin: a run takes on neither spelling.
            ("a stopped run's files beside a twin",
             {"DURADUD.DAT": LEGACY, "DURADUD.NEW": NEW, "duradud.dat": SAVED},
             [("DURADUD.OLD", lambda path: os.link(path[:-3] + "DAT", path))], 0o700, "root",
             ("blocked", "twin-names", "0006:0005", 5, ["ls -ln"]), 1, False),
            # A length byte beyond its field: no record of either layout, which no run upgrades.
            ("a text's length byte beyond its field", {"DURADUD.DAT": LEGACY[:82] + b"\xc8" + LEGACY[83:]},
             [], 0o700, "root",
             ("not-a-record", "overlong-text", "0008:0003", 100, ["duradud-show DURADUD.DAT"]), 1, False),
            # Upgraded: a run refuses it, which is no cause for the operator to act.
            ("an upgraded data file", {"DURADUD.DAT": NEW, "DURADUD.OLD": LEGACY}, [], 0o700, "root",
             ("upgraded", "upgraded", "0008:0001", 100, ["duradud-show --verify"]), 0, False),
            ("an upgraded data file the application grew", {"DURADUD.DAT": NEW + b"grown" * 20}, [], 0o700,
             "root", ("upgraded", "upgraded", "0008:0002", 100, []), 0, False),
            ("an upgraded data file the application changed since",
             {"DURADUD.OLD": LEGACY, "DURADUD.DAT": changed}, [("DURADUD.DAT", newer_than("DURADUD.OLD"))], 0o700, "root",
             ("upgraded", "upgraded", "0008:0001", 100, []), 0, False),
            # Another name may hold the newest save: never "upgraded", never "may be deleted".
            ("a legacy record in DURADUD.NEW beside the upgrade",
             {"DURADUD.DAT": NEW, "DURADUD.OLD": LEGACY, "DURADUD.NEW": SAVED}, [], 0o700, "root",
             ("save-in-new", "upgraded", "0008:0001", 100, ["duradud-show DURADUD.NEW", "duradud-show DURADUD.OLD"]),
             1, False),
            ("a backup written after the upgrade",
             {"DURADUD.DAT": NEW, "DURADUD.OLD": SAVED}, [("DURADUD.OLD", newer_than("DURADUD.DAT"))], 0o700, "root",
             ("save-in-backup", "upgraded", "0008:0001", 100, ["duradud-show DURADUD.DAT", "duradud-show DURADUD.OLD"]),
             1, False),
        ]
        for name, files, changes, directory_mode, user, expected, code, remedied in cases:
            with self.subTest(name):
                os.chmod(self.directory, 0o700)
                shutil.rmtree(self.directory)
                os.mkdir(self.directory)
                self.stage(files, changes, directory_mode, user)
                prefix = AS_NOBODY if user == "nobody" else ()
                before = entries(self.directory)
                found_code, shown, err = status_json(self.directory, prefix=prefix)
                self.assertEqual((shown["state"], shown["cause"], shown["stop"], shown["exit_status_of_run"],
                                  shown["commands"]), expected)
                self.assertEqual((found_code, err, shown["operator_must_act"]), (code, "", code == 1))
                notes = [file["note"] or "" for file in shown["files"]]
                self.assertFalse(expected[0].startswith("save-") and any("may be deleted" in n for n in notes), notes)
                _, text, _ = status(self.directory, prefix=prefix)
                if code == 1 and expected[2] is not None:
                    self.assertIn(f"a run: stops with error {expected[3]} at {expected[2]}, before it changes "
                                  "anything: ", text)
                status_of_run, reported = run_as(self.directory, user)
                self.assertEqual(status_of_run, expected[3])
                if expected[2] is not None:
                    self.assertEqual(reported, test_support.report(expected[3], expected[2]))
                self.assertEqual(entries(self.directory), before, "a stopping run changed a file")
                if remedied:
                    for command in shown["commands"]:
                        if command == "duradud-upgrade":
                            self.assertEqual(run_as(self.directory, user)[0], 0)
                        else:
                            subprocess.run(command, shell=True, cwd=self.directory, check=True)
                    self.assertEqual(status_json(self.directory, prefix=prefix)[1]["state"], "upgraded")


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
    SHOW = test_support.runnable_by_everyone(os.path.abspath(sys.argv.pop(1)))
    test_support.main()
